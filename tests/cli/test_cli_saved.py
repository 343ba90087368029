"""Saved reports: a reports.toml found where the command looks for it runs as the command
line it stands for, options given after the name replace the saved ones, and a mistake
in the file is refused with the file, the line and the nearest valid name."""

from __future__ import annotations

import json
import sys
import textwrap

import pytest

SAVED = textwrap.dedent(
    """\
    # the team's reports
    [morning]
    report = "approval"
    description = "approval of the beta processor"
    period = "365"
    filter = ["processor=proc_beta", "cc_type=visa"]

    ["top affiliates"]
    report = "affid"
    group-by = ["crm_id", "affid"]
    order-by = '"gm %" desc'
    limit = 3
    include-test-cards = true
    start = {start}
    end = {end}
    """
)


@pytest.fixture
def saved_file(tmp_path, period, monkeypatch):
    """reports.toml in the working folder, with no user config folder to fall back on."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "no-config"))
    path = tmp_path / "reports.toml"
    path.write_text(SAVED.format(start=period["start_date"], end=period["end_date"]))
    return path


def _json(result):
    assert result.status == 0, result.err
    rows = json.loads(result.out)
    assert rows, "a comparison over no rows proves nothing"
    return rows


def test_saved_report_runs_as_its_command_line(run, db, saved_file, period):
    saved = _json(run("run", "morning", "--json", "--db", db.url))
    typed = ["approval", "--period", "365", "--filter", "processor=proc_beta"]
    assert saved == _json(run(*typed, "--filter", "cc_type=visa", "--json", "--db", db.url))
    assert {row["processor"] for row in saved} == {"proc_beta"}
    assert {row["cc_type"] for row in saved} == {"visa"}

    dates = ["--start", str(period["start_date"]), "--end", str(period["end_date"])]
    top = _json(run("run", "top affiliates", "--json", "--db", db.url))
    typed = ["affid", "--group-by", "crm_id,affid", "--order-by", '"gm %" desc', "--limit", "3"]
    assert top == _json(run(*typed, "--include-test-cards", *dates, "--json", "--db", db.url))
    assert len(top) == 3


def test_options_after_the_name_replace_the_saved_ones(run, db, saved_file):
    # --period replaces the saved --start and --end; --limit and --group-by theirs.
    given = ["--period", "last_30_days", "--limit", "1", "--group-by", "affid"]
    replaced = _json(run("run", "top affiliates", *given, "--json", "--db", db.url))
    typed = ["affid", *given, "--order-by", '"gm %" desc', "--include-test-cards"]
    assert replaced == _json(run(*typed, "--json", "--db", db.url))
    assert list(replaced[0])[0] == "affid" and len(replaced) == 1
    # Nothing runs for --sql: the saved options reach the query text.
    sql = run("run", "morning", "--sql")
    assert sql.status == 0 and "'proc_beta'" in sql.out and "'visa'" in sql.out


def test_list_shows_each_saved_report_with_its_options(run, saved_file):
    result = run("run", "--list")
    assert result.status == 0, result.err
    header, rule, *lines = result.out.splitlines()
    assert header.split() == ["name", "report", "options", "description"]
    assert lines[0].split()[:3] == ["morning", "approval", "--period=365"]
    assert "approval of the beta processor" in lines[0]
    assert lines[1].startswith("top affiliates  affid") and "--include-test-cards" in lines[1]
    unknown = run("run", "mornin")
    assert unknown.status == 2 and "no saved report 'mornin'" in unknown.err
    assert "did you mean morning?" in unknown.err


def test_file_is_found_here_then_in_the_config_folder_or_named(run, tmp_path, monkeypatch):
    here, config, named = tmp_path / "here", tmp_path / "config", tmp_path / "named.toml"
    (config / "reports").mkdir(parents=True)
    here.mkdir()
    for path, name in ((config / "reports" / "reports.toml", "mine"), (named, "named")):
        path.write_text(f'[{name}]\nreport = "mtd"\n')
    monkeypatch.chdir(here)
    monkeypatch.setenv("XDG_CONFIG_HOME", str(config))
    assert run("run", "--list").out.splitlines()[2].split()[0] == "mine"
    (here / "reports.toml").write_text('[local]\nreport = "bin"\n')
    assert run("run", "--list").out.splitlines()[2].split()[0] == "local"
    assert run("run", "--presets", str(named), "--list").out.splitlines()[2].split()[0] == "named"
    missing = run("run", "--presets", str(tmp_path / "gone.toml"), "mine")
    assert (missing.status, missing.err) == (
        2,
        f"reports run: error: --presets {tmp_path / 'gone.toml'}: no such file\n",
    )
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "empty"))
    (here / "reports.toml").unlink()
    # Where the file was looked for, and a file to start from that runs as it is.
    none = run("run", "--list").err
    assert (
        f"looked for {here / 'reports.toml'} and {tmp_path / 'empty/reports/reports.toml'}" in none
    )
    example = "\n".join(line.strip() for line in none.splitlines()[1:4])
    (here / "reports.toml").write_text(example + "\n")
    assert run("run", "--list").out.splitlines()[2].split()[:2] == ["morning", "approval"]


_AFFID = '[a]\nreport = "affid"\n'
_DEEP = "line 3: not valid TOML: nested too deeply"
_UNKNOWN_Y = "unknown option 'y' of the affid report in [a]"


@pytest.mark.parametrize(
    ("text", "message"),
    [
        (
            '[a]\nreport = "affid"\n\n# grouping\ngroup_by = "crm_id"\n',
            "line 5: unknown option 'group_by' of the affid report in [a] "
            "(did you mean 'group-by'?)",
        ),
        (
            '[a]\nreport = "approval"\ngroup-by = "x"\n',
            "line 3: unknown option 'group-by' of the approval report in [a]",
        ),
        ('[a]\nreport = "afid"\n', "line 2: [a] names no known report 'afid' (did you mean"),
        ("[a]\nperiod = 7\n", "line 1: [a] names no report"),
        ('[a]\nreport = "affid"\ninclude-test-cards = 1\n', "line 3: include-test-cards is"),
        ('[a]\nreport = "affid"\nlimit = [1, 2]\n', "line 3: limit takes one value, not a list"),
        ('limit = 3\n', "line 1: 'limit' is not a saved report"),
        ('[a]\nreport = "affid"\nlimit =\n', "not valid TOML: "),
        ('[a]\nreport = "affid"\nperiod = "fortnight"\n', "[a]: argument --period: unknown period"),
        (_AFFID + "x = " + "[" * 5000 + "]" * 5000 + "\n", _DEEP),
        (_AFFID + "x = " + "{y=" * 5000 + "1" + "}" * 5000 + "\n", _DEEP),
        # Dotted keys nest without recursion in the standard library's parser (3.11 on):
        # read, then refused as an option the report does not take.
        (_AFFID + "y." * 5000 + "z = 1\n", _DEEP if sys.version_info < (3, 11) else _UNKNOWN_Y),
    ],
)  # fmt: skip
def test_mistakes_in_the_file_are_refused_with_file_and_line(run, tmp_path, text, message):
    path = tmp_path / "saved.toml"
    path.write_text(text)
    result = run("run", "--presets", str(path), "a")
    assert result.status == 2
    assert result.err.startswith(f"reports run: error: {path}")
    assert message in result.err and result.err.count("\n") == 1
