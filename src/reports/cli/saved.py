"""``reports run NAME [options]``: a saved report run as the command line it stands for,
and ``reports run --list``."""

from __future__ import annotations

import argparse
import shlex
from collections.abc import Callable
from pathlib import Path

from ..core import REPORTS
from ..render.output import format_table
from ..render.progress import Progress
from .commands import run_report
from .completion import names_completer, saved_report_names
from .errors import UsageError, nearest_hint
from .presets import (
    FILE_NAME,
    Preset,
    find_file,
    read_presets,
    report_options,
    searched_paths,
    with_overrides,
)
from .result_output import write_stdout

__all__ = ["add_parser", "load_saved_reports", "run_saved"]

#: The least a saved reports file holds, shown where there is none.
_EXAMPLE = '[morning]\nreport = "approval"\nperiod = "yesterday"'


def _none_found() -> str:
    """Where the file was looked for, and what to write in it."""
    looked = " and ".join(str(path) for path in searched_paths())
    example = "".join(f"\n    {line}" for line in _EXAMPLE.splitlines())
    return (
        f"no saved reports: looked for {looked} (or name a file with --presets FILE); "
        f"write one such as{example}\n  then: reports run morning"
    )


def add_parser(commands, build_parser: Callable[[], argparse.ArgumentParser]) -> None:
    """Add the ``run`` subcommand to the command's subparsers; ``build_parser`` makes the
    command's parser, which reads a saved report's options."""
    run = commands.add_parser(
        "run",
        help=f"run a saved report of {FILE_NAME}, or list them",
        description=f"Runs a report saved by name with its options in {FILE_NAME} (in this "
        "folder, else in $XDG_CONFIG_HOME/reports/, or the file of --presets). Options "
        "after NAME are the report's own and replace the saved values of the same option.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=f"""\
a {FILE_NAME}: one table per saved report; its keys are the report's options
without the dashes, a list for an option given more than once, true for a switch:

  [morning]
  report = "approval"
  description = "yesterday's approval of the beta processor"
  period = "yesterday"
  filter = ["processor=proc_beta", "cc_type=visa"]

  reports run morning --format markdown
  reports run --list""",
    )
    name = run.add_argument("name", nargs="?", metavar="NAME", help="the saved report")
    name.completer = saved_report_names
    run.add_argument("--list", action="store_true", help="list the saved reports")
    run.add_argument("--presets", metavar="FILE", help="the saved reports file to read")
    overrides = run.add_argument(
        "overrides", nargs=argparse.REMAINDER, metavar="OPTIONS", help="the report's options"
    )
    overrides.completer = names_completer(())  # not the files of the working folder
    run.set_defaults(build_parser=build_parser)


def load_saved_reports(
    given: str | None, build_parser: Callable[[], argparse.ArgumentParser]
) -> tuple[Path | None, dict[str, Preset]]:
    """The saved reports file in use (--presets ``given``, or the one found) and its
    reports, checked against the options of the command's parser; (None, {}) when there
    is none."""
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
    given, overrides = _split_presets_option(list(args.overrides))
    path, presets = load_saved_reports(
        given if given is not None else args.presets, args.build_parser
    )
    if path is None:
        raise UsageError(_none_found())
    if args.list:
        if args.name is not None:
            raise UsageError("--list takes no NAME")
        write_stdout(_listing(presets) if presets else f"(no saved reports in {path})\n")
        return
    if args.name is None:
        raise UsageError(f"name a saved report of {path} ('reports run --list' shows them)")
    preset = presets.get(args.name)
    if preset is None:
        raise UsageError(
            f"no saved report {args.name!r} in {path} "
            f"({nearest_hint(args.name, presets)}'reports run --list' shows them)"
        )
    parser = args.build_parser()
    try:  # the saved options alone first, so that a refusal names the file
        parser.parse_known_args([preset.report, *preset.argv()])
    except UsageError as exc:
        raise UsageError(f"{path}, [{preset.name}]: {exc}", "reports run") from None
    parsed, extras = parser.parse_known_args(with_overrides(preset, overrides))
    if extras:
        raise UsageError(f"unrecognized arguments: {' '.join(extras)}")
    run_report(parsed, progress)
