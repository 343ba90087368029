"""What the command does before it runs anything: --version, --help, a refused argument
and the shell's completion requests import none of the libraries a report needs, so
that each answers at once (a completion asks the command at every Tab). Each case runs
in a fresh interpreter, whose modules are then listed."""

from __future__ import annotations

import datetime as dt
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from reports import cli
from reports.core import read_period
from reports.dependencies import _get_interval_date

# What a report run needs, and what a parse must not pay for.
HEAVY = (
    "pandas",
    "numpy",
    "pyarrow",
    "sqlalchemy",
    "psycopg",
    "matplotlib",
    "starlette",
    "reports.orvesta",
    "reports.tintora",
)

BIN = Path(sys.executable).parent

# Runs the command in-process once per argument list, after each noting its exit
# status and which of HEAVY are loaded so far; writes them as JSON to the file argv[1].
_EACH = """\
import contextlib, io, json, sys
from reports import cli
heavy, runs = json.loads(sys.argv[2]), []
for argv in json.loads(sys.argv[3]):
    with contextlib.redirect_stdout(io.StringIO()) as out:
        with contextlib.redirect_stderr(io.StringIO()) as err:
            status = cli.main(argv)
    loaded = [name for name in heavy if name in sys.modules]
    runs.append([argv, status, loaded, out.getvalue(), err.getvalue()])
with open(sys.argv[1], "w") as file:
    json.dump(runs, file)
"""


def _subcommands() -> list[str]:
    parser = cli.build_parser()
    (commands,) = [a for a in parser._actions if a.dest == "command"]
    return list(commands.choices)


def test_version_help_and_refused_arguments_import_no_report_library(tmp_path):
    helps = [["--help"]] + [[name, "--help"] for name in _subcommands()]
    refused = [
        ["afid"],
        ["affid", "--period", "last_week"],
        ["affid", "--start", "2026-13-01"],
        ["affid", "--group-by"],
        ["mtd", "--unknown-option"],
        ["values", "affid", "cc_type", "--limit", "0"],
        ["check", "--confidence", "7"],
        ["serve", "--scale", "0"],
        [],
    ]
    cases = [["--version"], *helps, *refused]
    found = tmp_path / "runs.json"
    done = subprocess.run(
        [sys.executable, "-c", _EACH, str(found), json.dumps(HEAVY), json.dumps(cases)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    runs = json.loads(found.read_text())
    assert [run[0] for run in runs] == cases
    for argv, status, loaded, out, err in runs:
        assert loaded == [], f"reports {' '.join(argv)} imported {loaded}"
        if argv in helps or argv == ["--version"]:
            assert (status, err) == (0, ""), argv
            assert out.strip(), argv
        else:
            assert status == 2, argv
            assert err.count("\n") == 1 and ": error: " in err, (argv, err)


def _imported(importtime: str) -> set[str]:
    """The modules that ``python -X importtime`` reported, even when the process ended
    with os._exit (as a completion does)."""
    names = set()
    for line in importtime.splitlines():
        if line.startswith("import time:") and "|" in line:
            names.add(line.rsplit("|", 1)[1].strip())
    return names


@pytest.mark.parametrize(
    ("line", "shell", "offered"),
    [
        ("reports af", "bash", "affid"),
        ("reports affid --group-by cr", "bash", "crm_id"),
        # zsh shows each option's help beside it: the help texts are read too.
        ("reports affid --per", "zsh", "--period"),
        ("reports approval --period last_", "bash", "last_7_days"),
        ("reports colors ", "bash", "approval_bands"),
        ("reports run ", "bash", "morning"),
    ],
)
def test_completion_requests_import_no_report_library(tmp_path, line, shell, offered):
    pytest.importorskip("argcomplete")
    if not (BIN / "reports").exists():
        pytest.skip("the reports command is not installed beside this Python")
    (tmp_path / "reports.toml").write_text('[morning]\nreport = "approval"\n')
    answer = tmp_path / "completions"
    env = dict(
        os.environ,
        _ARGCOMPLETE="1",
        _ARGCOMPLETE_SHELL=shell,
        _ARGCOMPLETE_STDOUT_FILENAME=str(answer),
        COMP_LINE=line,
        COMP_POINT=str(len(line)),
        XDG_CONFIG_HOME=str(tmp_path / "config"),
    )
    done = subprocess.run(
        [sys.executable, "-X", "importtime", str(BIN / "reports")],
        env=env,
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    offers = [item.split(":", 1)[0].strip() for item in answer.read_text().split("\v")]
    assert offered in offers
    imported = _imported(done.stderr)
    assert "reports.cli" in imported  # the report of imports is there to be read
    assert imported.isdisjoint(HEAVY), sorted(imported & set(HEAVY))


def test_named_periods_are_the_reference_helper_modules():
    """The command reads named periods without importing the helper module (it brings
    numpy and SQLAlchemy); their dates must stay the ones it gives."""
    calendar = ("today", "yesterday", "month_to_date", "last_month", "year_to_date")
    day = dt.date(2023, 12, 1)
    while day <= dt.date(2025, 3, 31):  # year ends, a leap day, every month's first and last
        for name in calendar:
            assert read_period(name, day) == _get_interval_date(name, day), (name, day)
        day += dt.timedelta(days=1)


def test_checked_reports_are_those_a_color_rule_marks_with_providers_written_out():
    """The check's report list reads the provider columns' templates, so that its --help
    needs no module; it must stay the list the written-out columns give."""
    from reports.cli.arguments import checked_reports
    from reports.core.evidence.bands import RULES

    marked = [
        name
        for name, report in cli.REPORTS.items()
        if any(rule.applies(c) for c in report.known_result_columns() for rule in RULES)
    ]
    assert marked and checked_reports() == marked
