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
