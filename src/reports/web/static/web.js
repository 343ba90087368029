// Grouping chips, and a period that excludes dates. Sorting is done by the server.
// Plain script, no library: the pages work without it, only less handily.
"use strict";

document.addEventListener("DOMContentLoaded", () => {
  const group = document.getElementById("group_by");
  for (const chip of document.querySelectorAll("button.chip")) {
    chip.addEventListener("click", () => {
      const names = group.value.split(",").map((s) => s.trim()).filter(Boolean);
      if (names.length === 0 && group.placeholder) names.push(...group.placeholder.split(","));
      if (!names.includes(chip.dataset.add)) names.push(chip.dataset.add);
      group.value = names.join(",");
    });
  }
  // A filter box offers its column's most common values in the form's date range,
  // asked for once per box and range, when the box is first used.
  for (const input of document.querySelectorAll("input[data-values]")) {
    let asked = null;
    input.addEventListener("focus", async () => {
      const url = new URL(input.dataset.values, window.location.href);
      for (const name of ["period", "start", "end"]) {
        const field = document.getElementById(name);
        if (field && field.value) url.searchParams.set(name, field.value);
      }
      if (asked === url.href) return;
      asked = url.href;
      const response = await fetch(url);
      if (!response.ok) return;
      const list = document.getElementById(input.getAttribute("list"));
      list.replaceChildren(...(await response.json()).map((item) => {
        const option = document.createElement("option");
        option.value = item.value;
        option.label = `${item.rows.toLocaleString()} rows`;
        return option;
      }));
    });
  }
  const period = document.getElementById("period");
  const dates = [document.getElementById("start"), document.getElementById("end")];
  if (period) {
    period.addEventListener("change", () => {
      if (period.value) for (const input of dates) input.value = "";
    });
    for (const input of dates) {
      input.addEventListener("change", () => { if (input.value) period.value = ""; });
    }
  }
});
