"""``reports check``: run reports and list the cells their color tables mark as bad; with
``--compare``, the cells that moved into a worse band. Exit 3 when anything is flagged."""

from __future__ import annotations

import argparse
import sys

from ..core import RequestError
from ..core.evidence.denominators import number_or_none
from ..core.evidence.intervals import DEFAULT_CONFIDENCE, DEFAULT_MIN_VOLUME
from ..core.evidence.thresholds import (
    Flag,
    ThresholdError,
    Thresholds,
    is_ratio_column,
    read_thresholds,
)
from ..core.evidence.unplaced_orders import UNPLACED_LABEL, Unplaced
from ..core.shaping.comparison import then_name
from ..core.shaping.rollup import read_rollup
from ..core.store.disk_cache import cached_run
from ..render.output import percent_text
from ..render.progress import Progress
from .about import command_about
from .arguments import check_run, checked_reports, usage_error
from .check_findings import FINDING_COLUMNS, run_findings, value_cells
from .database import database, query_errors
from .defaults import COLOR_SCHEMA
from .errors import CommandError
from .options import add_cache_options, read_by
from .result_output import emit
from .unplaced import count_unplaced, say_unplaced

__all__ = ["EXIT_FLAGGED", "checked_reports", "run_check"]

#: Something was flagged.
EXIT_FLAGGED = 3


def _row_name(row: dict, labels: list[str]) -> str:
    """A row by its keys, as ``column=value, …`` (NULL shown as such)."""
    return ", ".join(f"{c}={'NULL' if row[c] is None else row[c]}" for c in labels)


def _shown(flag) -> dict:
    """A flagged cell as every other output shows it: a ratio as a percentage, with the
    interval of its rate and the orders behind it."""
    if flag is None:
        return {"value": None, "interval": None, "orders": None, "band": None}
    ratio = is_ratio_column(flag.column)
    value = percent_text(flag.value) if ratio and flag.value is not None else flag.value
    interval = None
    if flag.interval is not None:
        interval = f"{percent_text(flag.interval[0])}–{percent_text(flag.interval[1])}"
    orders = None if flag.volume is None else int(flag.volume)
    return {"value": value, "interval": interval, "orders": orders, "band": flag.band}


def _numbers(flag) -> dict:
    """A flagged cell for a program (JSON): the value, the interval's bounds, the
    numerator and the orders behind it (the denominator) as numbers, a ratio's
    percentages beside them as text."""
    if flag is None:
        return dict.fromkeys(_NUMBER_KEYS)
    shown = _shown(flag)
    # A Decimal or numpy number as a plain one (NaN: null); a text value as it is.
    value = flag.value if isinstance(flag.value, str) else number_or_none(flag.value)
    ratio = is_ratio_column(flag.column) and isinstance(value, float)
    return {
        "value": value,
        "value %": shown["value"] if ratio else None,
        "interval": None if flag.interval is None else [float(x) for x in flag.interval],
        "interval %": shown["interval"],
        "numerator": None if flag.numerator is None else int(flag.numerator),
        "orders": shown["orders"],
        "band": flag.band,
    }


_NUMBER_KEYS = ("value", "value %", "interval", "interval %", "numerator", "orders", "band")


def _report_flags(
    name: str, frame, labels: list[str], thresholds: Thresholds, compared
) -> tuple[list, list]:
    """The flagged cells of one report's ``frame``, as the table shows them and as JSON
    gives them."""
    found: list[dict[str, object]] = []
    numbers: list[dict[str, object]] = []
    for row in frame.astype(object).where(frame.notna(), None).to_dict("records"):
        where = {"report": name, "row": _row_name(row, labels)}
        if compared is None:
            pairs: list[tuple[Flag, Flag | None]] = [(f, None) for f in thresholds.flags(row)]
        else:
            pairs = thresholds.worsened(row, then_name)
        for now, then in pairs:
            for cell, into in ((_shown, found), (_numbers, numbers)):
                before = {} if compared is None else {f"then {k}": v for k, v in cell(then).items()}
                into.append({**where, "column": now.column, **cell(now), **before,
                             "table": now.table})  # fmt: skip
    return found, numbers


def read_confidence(text: str) -> float:
    """A confidence level: 0.95 or 95%."""
    try:
        level = float(text.strip().rstrip("%")) / (100 if text.strip().endswith("%") else 1)
    except ValueError:
        level = -1.0
    # 99.9% is 0.9990000000000001 as a float: the bound is the text's, not the float's.
    if not 0.5 <= round(level, 12) <= 0.999:
        raise argparse.ArgumentTypeError(f"expected a level from 0.5 to 0.999, got {text!r}")
    return level


def read_volume(text: str) -> int:
    try:
        number = int(text)
    except ValueError:
        number = -1
    if number < 0:
        raise argparse.ArgumentTypeError(f"expected a number of orders (0 or more), got {text!r}")
    return number


def run_check(args, progress: Progress) -> int:
    import pandas as pd

    from reports.tintora import Tintora

    run = check_run(args)
    compare = run.compare
    flagged: list[dict] = []
    notes = {r.note for r in run.requests if r.note}
    for note in sorted(notes):  # once, though every report compares the same windows
        print(f"reports: {note}", file=sys.stderr)
    numbers: list[dict] = []
    unplaced: dict[str, Unplaced | None] = {}
    if run.unrolled:
        keys = ", ".join(map(str, args.rollup))
        print(
            f"reports: --rollup {keys} names no rows of {', '.join(run.unrolled)}: "
            f"{'each is' if len(run.unrolled) > 1 else 'it is'} checked without the roll-up",
            file=sys.stderr,
        )
    problems = 0
    with database(run.database, progress) as db:
        colors = Tintora(db)
        ran: dict = {}

        def run_one(checked):
            # The window's run serves both its findings and its cells judged by value.
            key = (checked.report.name, checked.sql)
            if key not in ran:
                name = checked.report.name
                dates = f" ({checked.start} to {checked.end})" if checked.report.dates else ""
                with (
                    progress.step(f"running the {name} report{dates}"),
                    query_errors(checked.report.columns_hint, name),
                ):
                    ran[key] = cached_run(run.cache, checked, db)
            return ran[key]

        def read_table(table: str, key: str) -> dict:
            with progress.step(f"reading {COLOR_SCHEMA}.{table}"):
                try:
                    return colors.get(table, key)
                except Exception as exc:  # a missing table, a missing key column
                    raise CommandError(f"cannot read {COLOR_SCHEMA}.{table}: {exc}") from None

        for request in run.requests:
            compared = request if request.compared else None
            checked = request.now
            name = checked.report.name
            frames = []
            for one in request.windows:
                try:
                    frames.append(run_one(one))
                except RequestError as exc:  # a roll-up by a period of no dates
                    raise usage_error(exc, name) from None
            with db.engine.connect() as connection:
                unplaced[name] = count_unplaced(checked, connection, progress, run.cache)
            frame = compared.joined(*frames) if compared else frames[0]
            labels = [str(c) for c in frame.columns[: checked.labels]]
            measures = [str(c) for c in frame.columns[checked.labels :]]
            if compared:
                measures = [c for c in measures if then_name(c) in measures]
            try:
                thresholds = read_thresholds(
                    read_table, measures, name, run.confidence, run.min_volume
                )
            except ThresholdError as exc:
                raise CommandError(str(exc)) from None
            shown, given = _report_flags(name, frame, labels, thresholds, compared)
            if run.findings:
                shown = value_cells(shown, ", ".join(labels))
                given = value_cells(given, labels)
                rows, found, count = run_findings(
                    db, checked, history=run.history, confidence=run.confidence,
                    min_volume=run.min_volume, read_table=read_table, run=run_one,
                )  # fmt: skip
                problems += count + len(given)  # the cells judged by value, each one
                shown, given = rows + shown, found + given
            flagged += shown
            numbers += given
    columns = ["report", "row", "column", "value", "interval", "orders", "band"]
    if compare:
        columns += ["then value", "then interval", "then orders", "then band"]
    if run.findings:
        columns = FINDING_COLUMNS
    frame = pd.DataFrame(flagged, columns=[*columns, "table"])
    if run.findings:
        frame = frame.drop(columns="table")
    about = command_about(run.output.command, run.database, rows=len(frame))
    dated = [r for r in run.requests if r.report.dates]
    if dated:  # the reports that take dates read one window: above a table, as a report's
        about.insert(1, ("Window", f"{dated[0].start} to {dated[0].end}"))
    for name, counted in unplaced.items():
        if counted is not None:
            about.insert(-2, (f"{UNPLACED_LABEL} ({name})", counted.note))
        say_unplaced(name, counted)
    emit(run.output, frame, labels=2, about=about, json_data=numbers, progress=progress)
    if run.findings:
        progress.note(f"{problems} problems found" if problems else "nothing found")
        return EXIT_FLAGGED if problems else 0
    progress.note(f"{len(flagged)} cells flagged" if flagged else "nothing flagged")
    return EXIT_FLAGGED if flagged else 0


def add_parser(commands, add_dates, add_database_options, add_output_options) -> None:
    check = commands.add_parser(
        "check",
        help="list the report cells that the color tables mark as bad (exit 3 if any)",
        description="Runs the reports (default: every report with a column a color table "
        f"marks) and lists the cells whose value falls in a band of {COLOR_SCHEMA} marked "
        "bad (column severity: ok, warn, bad), with the value and the band: each "
        "problem once, at the coarsest grain whose orders prove it (a MID, a processor, "
        "a BIN, an affiliate), with the rows beneath that carry it, new or persistent "
        "over the weeks before (--history), ordered by the orders it cost. With "
        "--compare, lists the cells whose band is worse than in the other window. Exit "
        "status: 0 nothing flagged, 3 something flagged.",
    )
    check.add_argument(
        "reports",
        nargs="*",
        metavar="REPORT",
        help=f"reports to check: {', '.join(checked_reports())}",
    )
    add_dates(check)
    evidence = check.add_argument_group("evidence")
    evidence.add_argument(
        "--confidence",
        type=read_confidence,
        default=DEFAULT_CONFIDENCE,
        metavar="LEVEL",
        help="a ratio is flagged only where the interval of its rate at this confidence "
        "(Wilson score interval) lies wholly in a bad band (default 0.95; 95%% also reads)",
    )
    evidence.add_argument(
        "--min-volume",
        type=read_volume,
        metavar="ORDERS",
        help="a ratio is flagged only with at least this many orders behind it (default: "
        f"the band's min_volume in {COLOR_SCHEMA}, else {DEFAULT_MIN_VOLUME})",
    )
    evidence.add_argument(
        "--history",
        type=read_volume,
        default=4,
        metavar="WEEKS",
        help="also weigh this many whole weeks before the window: a ratio bad over them "
        "is persistent, a weak flag they contradict is not raised (default 4; 0: off)",
    )
    evidence.add_argument(
        "--cells",
        action="store_true",
        help="list every flagged cell at each report's own grain instead of findings "
        "(no coarser grains, no history: the list scripts read before findings)",
    )
    evidence.add_argument(
        "--rollup",
        type=read_by(read_rollup),
        metavar="COLUMNS",
        help="check each report rolled up by these of its naming columns (see a report's --rollup)",
    )
    add_database_options(check)
    add_output_options(check)
    add_cache_options(check)
