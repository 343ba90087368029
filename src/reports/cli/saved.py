"""``reports run NAME [options]``: a saved report run as the command line it stands for,
and ``reports run --list``."""

from __future__ import annotations

import shlex
from pathlib import Path

from ..output import format_table
from ..progress import Progress
from .catalog import REPORTS
from .commands import run_report
from .emit import write_stdout
from .errors import UsageError
from .presets import FILE_NAME, Preset, find_file, read_presets, report_options, with_overrides

__all__ = ["load_saved_reports", "run_saved"]

_NONE_FOUND = (
    f"no saved reports: write {FILE_NAME} in this folder or in ~/.config/reports/, "
    "or name a file with --presets FILE"
)


def load_saved_reports(given: str | None) -> tuple[Path | None, dict[str, Preset]]:
    """The saved reports file in use (--presets ``given``, or the one found) and its
    reports, checked against the command's options; (None, {}) when there is none."""
    from .parser import build_parser

    path = find_file(given)
    if path is None:
        return None, {}
    parser = build_parser()
    options_of = {name: report_options(parser, name) for name in REPORTS}
    return path, read_presets(path, options_of)


def _split_presets_option(overrides: list[str]) -> tuple[str | None, list[str]]:
    """--presets FILE given after NAME, taken out of the report's options."""
    given, rest = None, []
    items = iter(overrides)
    for item in items:
        if item == "--presets":
            given = next(items, "")
        elif item.startswith("--presets="):
            given = item.partition("=")[2]
        else:
            rest.append(item)
    return given, rest


def _listing(presets: dict[str, Preset]) -> str:
    import pandas as pd

    frame = pd.DataFrame(
        [(p.name, p.report, shlex.join(p.argv()), p.description) for p in presets.values()],
        columns=["name", "report", "options", "description"],
    )
    return format_table(frame, label_columns=1)


def run_saved(args, progress: Progress) -> None:
    from .parser import build_parser

    given, overrides = _split_presets_option(list(args.overrides))
    path, presets = load_saved_reports(given if given is not None else args.presets)
    if path is None:
        raise UsageError(_NONE_FOUND)
    if args.list:
        if args.name is not None:
            raise UsageError("--list takes no NAME")
        write_stdout(_listing(presets) if presets else f"(no saved reports in {path})\n")
        return
    if args.name is None:
        raise UsageError(f"name a saved report of {path} ('reports run --list' shows them)")
    preset = presets.get(args.name)
    if preset is None:
        from .columns import nearest_hint

        raise UsageError(
            f"no saved report {args.name!r} in {path} "
            f"({nearest_hint(args.name, presets)}'reports run --list' shows them)"
        )
    parser = build_parser()
    try:  # the saved options alone first, so that a refusal names the file
        parser.parse_known_args([preset.report, *preset.argv()])
    except UsageError as exc:
        raise UsageError(f"{path}, [{preset.name}]: {exc}", "reports run") from None
    parsed, extras = parser.parse_known_args(with_overrides(preset, overrides))
    if extras:
        raise UsageError(f"unrecognized arguments: {' '.join(extras)}")
    run_report(parsed, progress)
