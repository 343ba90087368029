"""``--chart FILE``: the report's chart written to a PNG or SVG file, checked before any
database work and written whole, as --csv files are."""

from __future__ import annotations

from pathlib import Path

from ..core import CheckedRequest, Report, ResultError
from ..core.evidence.denominators import blank_no_data
from ..render.charts import SUFFIXES, chart_image, have_matplotlib
from ..render.output import write_file
from .errors import CommandError, UsageError
from .output_files import csv_target

__all__ = ["check_chart", "draw_chart", "write_chart"]


def check_chart(path: str, report: Report) -> None:
    """Refuse, before any database work, a chart that cannot be drawn or written."""
    if Path(path).suffix.lower() not in SUFFIXES:
        raise UsageError(f"--chart {path}: name a .png or .svg file")
    csv_target(path, option="--chart")
    if not have_matplotlib():
        raise UsageError(
            "--chart needs matplotlib: pip install 'orvesta-reports[charts]' in a clone (or pip "
            "install matplotlib)"
        )


def draw_chart(path: str, checked: CheckedRequest, frame) -> None:
    """Draw the chart of ``checked``'s result ``frame`` into ``path``."""
    frame = blank_no_data(checked.report.name, frame)
    try:
        data = chart_image(
            checked.report,
            frame,
            checked.labels,
            checked.kwargs["reporting_query"],
            Path(path).suffix.lower()[1:],
        )
    except ResultError as exc:
        raise CommandError(f"--chart: {exc}") from None
    write_chart(path, data)


def write_chart(path: str, data: bytes) -> None:
    """Write a drawn chart into ``path``, whole or not at all."""
    target = csv_target(path, option="--chart")
    try:
        if target.in_place:
            with open(target.path, "wb") as fh:
                fh.write(data)
        else:
            write_file(target.path, data, mode=target.mode, owner=target.owner)
    except OSError as exc:
        raise CommandError(f"cannot write {path}: {exc.strerror or exc}") from None
