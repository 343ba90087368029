"""Saved reports: named reports with their options in a TOML file, turned into the
command's own options.

    [morning-approval]
    report = "approval"
    description = "yesterday's approval of the beta processor"
    period = "yesterday"
    filter = ["processor=proc_beta"]

Each table is one saved report: ``report`` names the report, ``description`` is shown by
``reports run --list``, and every other key is one of the report's long options without
its dashes, with a text, number or date as its value, a list for an option that may be
repeated, and true or false for a switch. Every value becomes ``--option=value``, so no
value is ever read as an option of its own.
"""

from __future__ import annotations

import argparse
import dataclasses
import datetime as dt
import difflib
import os
import re
import sys
from collections.abc import Iterable, Mapping, Sequence
from pathlib import Path

from .errors import UsageError

__all__ = [
    "FILE_NAME",
    "OptionKind",
    "Preset",
    "find_file",
    "parse_presets",
    "read_presets",
    "report_options",
    "searched_paths",
    "with_overrides",
]

FILE_NAME = "reports.toml"
#: Keys of a saved report that are not options.
_OWN_KEYS = ("report", "description")
#: Options of which one replaces the others when given on the command line.
_FAMILIES = (
    frozenset({"start", "end", "period"}),
    frozenset({"csv", "json", "format"}),
    frozenset({"expanded", "no-expanded"}),
)
_HEADER = re.compile(r"\s*\[\s*(?P<name>\"[^\"]*\"|'[^']*'|[^\]\s]+)\s*\]\s*(?:#.*)?")


@dataclasses.dataclass(frozen=True)
class OptionKind:
    #: A switch (true or false in the file).
    flag: bool = False
    #: May be given more than once (a list in the file).
    repeated: bool = False


@dataclasses.dataclass(frozen=True)
class Preset:
    name: str
    report: str
    #: (option without its dashes, value as the file gives it), in the file's order.
    options: tuple[tuple[str, object], ...]
    description: str = ""

    def argv(self) -> list[str]:
        """The report's own command-line options for this saved report."""
        argv = []
        for option, value in self.options:
            if value is True:
                argv.append(f"--{option}")
            elif value is not False:
                values = value if isinstance(value, list) else [value]
                argv.extend(f"--{option}={_text(v)}" for v in values)
        return argv


def _text(value) -> str:
    return value.isoformat() if isinstance(value, dt.date) else str(value)


def find_file(given: str | None, *, folder: Path | None = None, env=os.environ) -> Path | None:
    """The saved reports file: ``given`` (--presets), else reports.toml in the working
    folder, else in the user's config folder; None when there is none."""
    if given is not None:
        path = Path(given)
        if not given or not path.is_file():
            raise UsageError(f"--presets {given}: no such file")
        return path
    return next((path for path in searched_paths(folder, env) if path.is_file()), None)


def searched_paths(folder: Path | None = None, env=os.environ) -> list[Path]:
    """Where the saved reports file is looked for without --presets, in turn."""
    config = env.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")
    return [(folder or Path.cwd()) / FILE_NAME, Path(config) / "reports" / FILE_NAME]


def report_options(parser: argparse.ArgumentParser, report: str) -> dict[str, OptionKind]:
    """The long options of a report's subcommand (without dashes) and their kinds."""
    commands = next(a for a in parser._actions if isinstance(a, argparse._SubParsersAction))
    options = {}
    for action in commands.choices[report]._actions:
        for text in action.option_strings:
            if text.startswith("--") and text not in ("--help", "--debug"):
                options[text[2:]] = OptionKind(
                    flag=action.nargs == 0, repeated=isinstance(action, argparse._AppendAction)
                )
    return options


def _line_of(lines: Sequence[str], table: str, key: str | None = None) -> int:
    """The line number of ``key`` in ``[table]`` (of the table's header without a key);
    1 when it cannot be found, as for a table written inline."""
    inside, header = False, None
    named = re.escape(key or "")
    key_line = re.compile(rf"\s*(?:{named}|\"{named}\"|'{named}')\s*=")
    for number, line in enumerate(lines, start=1):
        match = _HEADER.fullmatch(line)
        if match:
            inside = match["name"].strip("\"'") == table
            if inside and header is None:
                header = number
        elif inside and key is not None and key_line.match(line):
            return number
    return header or 1


def _nearest(name: str, known: Iterable[str]) -> str:
    found = difflib.get_close_matches(name, list(known), n=1, cutoff=0.5)
    return f"did you mean {found[0]!r}?" if found else f"known: {', '.join(known)}"


def _checked_value(where: str, option: str, kind: OptionKind, value):
    if kind.flag:
        if not isinstance(value, bool):
            raise UsageError(f"{where}: {option} is a switch: write {option} = true")
        return value
    if isinstance(value, list):
        if not kind.repeated:
            raise UsageError(f"{where}: {option} takes one value, not a list")
        if not value:
            raise UsageError(f"{where}: {option} is an empty list")
        return [_checked_value(where, option, OptionKind(), v) for v in value]
    if isinstance(value, (bool, dict, dt.datetime, dt.time)):
        raise UsageError(f"{where}: {option} takes a text, a number or a date")
    return value


def _deepest_line(text: str) -> int:
    """The line where the brackets of ``text`` nest deepest (outside quotes), or else
    the one with the most dotted keys: where a file nested too deeply to read is."""
    depth = deepest = 0
    line = found = 1
    quote = ""
    for character in text:
        if character == "\n":
            line += 1
        elif quote:
            quote = "" if character == quote else quote
        elif character in "\"'":
            quote = character
        elif character in "[{":
            depth += 1
            if depth > deepest:
                deepest, found = depth, line
        elif character in "]}":
            depth -= 1
    if deepest > 2:
        return found
    lines = text.splitlines() or [""]
    return 1 + max(range(len(lines)), key=lambda number: lines[number].count("."))


def parse_presets(
    text: str, path: Path, options_of: Mapping[str, Mapping[str, OptionKind]]
) -> dict[str, Preset]:
    """The saved reports of file ``path`` holding ``text``, checked against the options
    of each report (``options_of``); UsageError naming the file and line otherwise."""
    if sys.version_info >= (3, 11):
        import tomllib
    else:
        import tomli as tomllib

    try:
        data = tomllib.loads(text)
    except tomllib.TOMLDecodeError as exc:
        raise UsageError(f"{path}: not valid TOML: {exc}") from None
    except RecursionError:  # the parser recurses once per level of nesting
        where = f"{path}, line {_deepest_line(text)}"
        raise UsageError(f"{where}: not valid TOML: nested too deeply") from None
    lines = text.splitlines()
    presets = {}
    for name, table in data.items():
        if not isinstance(table, dict):
            where = f"{path}, line {_line_of(lines, '', name)}"
            raise UsageError(
                f"{where}: {name!r} is not a saved report (write [{name}] and report = ...)"
            )
        report = table.get("report")
        if report not in options_of:
            where = f"{path}, line {_line_of(lines, name, 'report' if report else None)}"
            if report is None:
                raise UsageError(f"{where}: [{name}] names no report (report = one of "
                                 f"{', '.join(options_of)})")  # fmt: skip
            raise UsageError(
                f"{where}: [{name}] names no known report {report!r} "
                f"({_nearest(str(report), options_of)})"
            )
        description = table.get("description", "")
        if not isinstance(description, str):
            where = f"{path}, line {_line_of(lines, name, 'description')}"
            raise UsageError(f"{where}: description is a text")
        known = options_of[str(report)]
        options = []
        for option, value in table.items():
            if option in _OWN_KEYS:
                continue
            where = f"{path}, line {_line_of(lines, name, option)}"
            if option not in known:
                raise UsageError(
                    f"{where}: unknown option {option!r} of the {report} report in [{name}] "
                    f"({_nearest(option, known)})"
                )
            options.append((option, _checked_value(where, option, known[option], value)))
        presets[name] = Preset(name, str(report), tuple(options), description)
    return presets


def read_presets(
    path: Path, options_of: Mapping[str, Mapping[str, OptionKind]]
) -> dict[str, Preset]:
    """The saved reports of the file ``path``."""
    try:
        text = path.read_bytes().decode("utf-8")
    except UnicodeDecodeError:
        raise UsageError(f"{path}: not UTF-8 text") from None
    except OSError as exc:
        raise UsageError(f"{path}: {exc.strerror or exc}") from None
    return parse_presets(text, path, options_of)


def _given_options(overrides: Sequence[str]) -> set[str]:
    """The long options named on the command line, each with the ones it replaces."""
    named = {arg[2:].partition("=")[0] for arg in overrides if arg.startswith("--")}
    for family in _FAMILIES:
        if named & family:
            named |= family
    return named


def with_overrides(preset: Preset, overrides: Sequence[str]) -> list[str]:
    """The command line of ``preset`` with ``overrides`` after it: an option given there
    replaces the saved report's values of it (and --start, --end and --period replace
    one another, as do --csv, --json and --format)."""
    given = _given_options(overrides)
    kept = Preset(
        preset.name,
        preset.report,
        tuple((option, value) for option, value in preset.options if option not in given),
    )
    return [preset.report, *kept.argv(), *overrides]
