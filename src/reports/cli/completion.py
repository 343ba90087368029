"""Shell completion with argcomplete (the optional extra ``completion``).

argcomplete rather than a generator of static scripts: it completes bash, zsh and fish
alike, and asks the command itself at each Tab, so that the names it offers (grouping
and filter columns of the report's table, saved reports, color tables) come from the
command's own knowledge. ``reports completion SHELL`` prints the shell's script; the
shell then runs ``reports`` with argcomplete's environment, and ``main`` hands the
parser to argcomplete before anything else happens.

Column names come from the sample warehouse's schema that ships with the package: a
completion never connects to a database.
"""

from __future__ import annotations

import functools
import os
import re
import sys
from importlib import resources

from ..core import Report
from .defaults import COLOR_SCHEMA
from .errors import UsageError

__all__ = [
    "SHELLS",
    "ColumnCompleter",
    "add_parser",
    "color_table_names",
    "complete_if_asked",
    "completion_script",
    "names_completer",
    "run_completion",
    "saved_report_names",
    "schema_columns",
]

SHELLS = ("bash", "zsh", "fish")
_NAME = re.compile(r"[a-z_][a-z0-9_]*")
_NOT_COLUMNS = {"primary", "unique", "check", "constraint", "foreign", "exclude"}


@functools.cache
def _schema_text() -> str:
    return (resources.files("reports") / "warehouse" / "schema.sql").read_text(encoding="utf-8")


def schema_columns(table: str) -> list[str]:
    """The columns of ``table`` (schema.name) as the sample warehouse defines them."""
    found = re.search(rf"CREATE TABLE {re.escape(table)} \((.*?)\n\);", _schema_text(), re.S)
    if found is None:
        return []
    columns = []
    for line in found[1].splitlines():
        word = line.split(maxsplit=1)[0] if line.strip() else ""
        if _NAME.fullmatch(word) and word not in _NOT_COLUMNS:
            columns.append(word)
    return columns


def _color_tables() -> list[str]:
    return re.findall(rf"CREATE TABLE {COLOR_SCHEMA}\.(\w+) \(", _schema_text())


class ColumnCompleter:
    """Completes --group-by lists (``crm_id,af`` -> ``crm_id,affid``) or, with
    ``assign``, --filter's COLUMN= part, from the report's table."""

    def __init__(self, report: Report, *, assign: bool = False):
        self.report = report
        self.assign = assign

    def columns(self) -> list[str]:
        if self.report.source:
            return schema_columns(self.report.source)
        return list(self.report.filter_names)

    def __call__(self, prefix: str, **_) -> list[str]:
        if self.assign:
            if "=" in prefix:
                return []
            return [f"{c}=" for c in self.columns() if c.startswith(prefix)]
        head, _comma, last = prefix.rpartition(",")
        chosen = set(head.split(",")) if head else set()
        lead = head + "," if head else ""
        return [lead + c for c in self.columns() if c.startswith(last) and c not in chosen]


def saved_report_names(prefix: str, parsed_args=None, **_) -> list[str]:
    """Names of the saved reports in the file ``reports run`` would read; none when it
    cannot be read."""
    from .presets import find_file

    if sys.version_info >= (3, 11):
        import tomllib
    else:
        import tomli as tomllib
    try:
        path = find_file(getattr(parsed_args, "presets", None))
        data = tomllib.loads(path.read_text(encoding="utf-8")) if path else {}
    except (UsageError, OSError, UnicodeDecodeError, tomllib.TOMLDecodeError):
        return []
    return [
        name for name, table in data.items() if isinstance(table, dict) and name.startswith(prefix)
    ]


def color_table_names(prefix: str, **_) -> list[str]:
    return [name for name in _color_tables() if name.startswith(prefix)]


def names_completer(names):
    """Completes one of ``names``, for an option that also takes other values."""
    return lambda prefix, **_: [name for name in names if name.startswith(prefix)]


def complete_if_asked(parser) -> None:
    """When the shell asks for completions, answer them and end the process; else
    return at once (nothing is imported)."""
    if "_ARGCOMPLETE" not in os.environ:
        return
    try:
        import argcomplete
    except ImportError:
        return
    # Options are offered once a word starts with "-", so that names stand out.
    argcomplete.autocomplete(parser, always_complete_options=False)


def completion_script(shell: str) -> str:
    """The script that makes ``shell`` complete the command."""
    try:
        import argcomplete
    except ImportError:
        raise UsageError(
            "completion needs argcomplete: pip install 'orvesta-reports[completion]'"
        ) from None
    return argcomplete.shellcode(["reports"], shell=shell)


def add_parser(commands) -> None:
    """Add the ``completion`` subcommand to the command's subparsers."""
    completion = commands.add_parser(
        "completion",
        help="print the shell script that completes this command",
        description="Prints the script that makes SHELL complete reports, its options, "
        "report and saved report names and grouping and filter columns; needs argcomplete "
        "(pip install 'orvesta-reports[completion]'). For example, in ~/.bashrc: "
        'eval "$(reports completion bash)"; for fish: reports completion fish | source.',
    )
    completion.add_argument("shell", metavar="SHELL", choices=SHELLS, help=", ".join(SHELLS))


def run_completion(args, progress) -> None:
    from .stdout import write_stdout

    write_stdout(completion_script(args.shell))
