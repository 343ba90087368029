"""reports completion SHELL: the scripts load in their shells, and bash, asking the
installed command as it does at each Tab, completes report names, options, saved
reports and the columns of each report's table."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from reports import cli
from reports.cli.columns import source_columns

pytest.importorskip("argcomplete")
BIN = Path(sys.executable).parent
if not (BIN / "reports").exists():
    pytest.skip("the reports command is not installed beside this Python", allow_module_level=True)

# Sets up what bash hands a completion function, calls it, prints one candidate a line.
_ASK = """\
source <(reports completion bash)
COMP_LINE=$1; COMP_POINT=${#COMP_LINE}
read -ra COMP_WORDS <<< "$COMP_LINE"
[[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
complete -p reports >/dev/null || exit 3
$(complete -p reports | sed -E 's/.* -F ([^ ]+) .*/\\1/') reports
printf '%s\\n' "${COMPREPLY[@]}"
"""


@pytest.fixture
def environment(tmp_path):
    env = dict(os.environ, PATH=f"{BIN}{os.pathsep}{os.environ['PATH']}")
    env["XDG_CONFIG_HOME"] = str(tmp_path / "config")
    env.pop(cli.ENV_URL, None)
    return env


@pytest.fixture
def complete(environment, tmp_path):
    """The candidates bash offers for the command line ``line`` (the cursor at its end)."""

    def complete(line: str) -> list[str]:
        done = subprocess.run(
            ["bash", "-c", _ASK, "ask", line],
            env=environment,
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert done.returncode == 0, done.stderr
        return [item.strip() for item in done.stdout.splitlines() if item.strip()]

    return complete


@pytest.mark.parametrize("shell", ["bash", "zsh", "fish"])
def test_script_loads_in_its_shell(environment, shell):
    done = subprocess.run(
        [str(BIN / "reports"), "completion", shell], env=environment, capture_output=True,
        text=True, timeout=120,
    )  # fmt: skip
    assert (done.returncode, done.stderr) == (0, "")
    assert "reports" in done.stdout and "_ARGCOMPLETE" in done.stdout
    if shutil.which(shell) is None:
        pytest.skip(f"{shell} is not installed")
    checked = subprocess.run([shell, "-n"], input=done.stdout, capture_output=True, text=True)
    assert checked.returncode == 0, checked.stderr


def test_report_names_and_options(complete):
    assert complete("reports af") == ["affid"]
    assert set(complete("reports ")) >= {*cli.REPORTS, "run", "completion", "columns"}
    assert complete("reports affid --inc") == ["--include-test-cards"]
    assert complete("reports approval --period last_") == [
        "last_7_days", "last_30_days", "last_month",
    ]  # fmt: skip
    assert complete("reports completion ") == ["bash", "zsh", "fish"]
    # The approval report filters its result columns.
    assert complete("reports approval --filter c") == ["corporation_name=", "corp=", "cc_type="]


@pytest.mark.parametrize("name", [n for n, r in cli.REPORTS.items() if r.source])
def test_grouping_and_filter_columns_are_those_of_the_reports_table(complete, db, name):
    """The names come from the schema shipped with the package: they must be the
    columns the database has."""
    report = cli.REPORTS[name]
    columns = list(source_columns(db.engine, report.source))
    assert columns
    if report.group_by:
        assert complete(f"reports {name} --group-by ") == columns
        first = columns[0]
        chosen = complete(f"reports {name} --group-by {first},")
        assert chosen == [f"{first},{c}" for c in columns[1:]]
    assert complete(f"reports {name} --filter ") == [f"{c}=" for c in columns]


def test_saved_report_names_come_from_the_file_run_reads(complete, tmp_path):
    (tmp_path / "reports.toml").write_text(
        '[morning]\nreport = "approval"\n["top ten"]\nreport = "affid"\n'
    )
    assert complete("reports run ") == ["morning", "top\\ ten"]
    assert complete("reports run mo") == ["morning"]
    (tmp_path / "reports.toml").write_text("[broken\n")
    assert complete("reports run ") == []
