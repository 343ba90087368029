"""A comparison's chart: the report's headline figure per group for both windows, the
bars of each group side by side (now dark, then light), for the groups with most volume
now."""

from __future__ import annotations

import io
import math

from ..core import ResultError
from ..core.shaping.comparison import then_name
from .charts import CHARTS, _formatter, _value_text, have_matplotlib

__all__ = ["comparison_chart_image"]

#: Groups drawn at most: two bars each.
MAX_GROUPS = 12


def _groups(frame, columns: list[str]):
    return frame[columns].astype(str).agg(" / ".join, axis=1)


def comparison_chart_image(compared, frame, kind: str = "svg") -> bytes:
    """The chart of the joined rows ``frame`` of ``compared`` (a ComparedRequest), as
    ``kind`` ("png" or "svg"); ResultError when it cannot be drawn."""
    if not have_matplotlib():
        raise ResultError("charts need matplotlib: pip install 'orvesta-reports[charts]'")
    from matplotlib.figure import Figure

    report = compared.now.report
    chart = CHARTS[report.name]
    columns = list(chart.groups) or [name.strip('"') for name in compared.now.group_by]
    if compared.now.rollup:  # its bars are the groups it was rolled up by
        columns = [key.column for key in compared.now.rollup]
    series = chart.series[0]
    needed = [*columns, series.column, then_name(series.column)]
    missing = [c for c in needed if c not in frame]
    if missing:
        raise ResultError(f"the result has no column {missing[0]!r}")
    now = frame[series.column].astype(float)
    then = frame[then_name(series.column)].astype(float)
    keys = _groups(frame, columns)
    if series.kind == "ratio" and chart.weight is not None and chart.weight in frame:
        # Several rows of one group (cards, BIN categories): ratios weighted by volume.
        weight_now = frame[chart.weight].astype(float).fillna(0)
        weight_then = frame[then_name(chart.weight)].astype(float).fillna(0)
        now = (now * weight_now).groupby(keys, sort=False).sum(min_count=1) / weight_now.groupby(
            keys, sort=False
        ).sum().where(lambda w: w > 0)
        then = (then * weight_then).groupby(keys, sort=False).sum(
            min_count=1
        ) / weight_then.groupby(keys, sort=False).sum().where(lambda w: w > 0)
        volume = weight_now.groupby(keys, sort=False).sum()
    else:
        now = now.groupby(keys, sort=False).sum(min_count=1)
        then = then.groupby(keys, sort=False).sum(min_count=1)
        volume = now.abs().fillna(0)
    if now.empty:
        raise ResultError("no rows to draw")
    top = volume.sort_values(ascending=False, kind="stable").index[:MAX_GROUPS]
    names = list(top)[::-1]  # the first on top
    figure = Figure(figsize=(9, 1.6 + 0.5 * len(names)), layout="constrained")
    ax = figure.subplots()
    positions = list(range(len(names)))
    height = 0.38
    label_now = f"{compared.now.start} to {compared.now.end}"
    label_then = f"{compared.then.start} to {compared.then.end}"
    for offset, values, color, label, window in (
        (height / 2, now, "#4C72B0", label_now, "now"),
        (-height / 2, then, "#A9BCDB", label_then, "then"),
    ):
        numbers = [float(values.get(name, math.nan)) for name in names]
        drawn = [0.0 if math.isnan(v) else v for v in numbers]
        bars = ax.barh([p + offset for p in positions], drawn, height, color=color, label=label)
        for number, bar in enumerate(bars):  # named in an SVG file: one per group and window
            bar.set_gid(f"bar-{window}-{len(names) - number}")
        ax.bar_label(bars, [_value_text(v, series.kind) for v in numbers], padding=3, fontsize=8)
    ax.set_yticks(positions, names, fontsize=8)
    ax.xaxis.set_major_formatter(_formatter(series.kind))
    ax.margins(x=0.15)
    ax.grid(axis="x", alpha=0.3)
    ax.set_axisbelow(True)
    for side in ("top", "right"):
        ax.spines[side].set_visible(False)
    ax.set_ylabel(" / ".join(columns))
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.06), ncol=2, fontsize=8, frameon=False)
    figure.suptitle(f"{report.name}: {series.label} per {' / '.join(columns)}", fontsize=11)
    data = io.BytesIO()
    figure.savefig(data, format=kind, dpi=110)
    return data.getvalue()
