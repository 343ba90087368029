"""``reports check-helpers`` on the reference helper module and a safe one written
otherwise, on a naive one (by path, as a package module with relative imports and by
dotted name) and on modules that break the contract of names and calls."""

from __future__ import annotations

import importlib.util
from pathlib import Path

import pytest

from reports import cli
from reports.helpercheck.attacks import ATTACKS, SAME

NAIVE = Path(__file__).with_name("naive_dependencies.py")
QUOTING = Path(__file__).with_name("quoting_dependencies.py")

# What the naive module resists by its make-up: it joins ordering columns with
# str.join, which takes a str subclass's characters, not its text; and it keeps only
# grouping and ordering column names, never filter names or ordering directions.
NAIVE_RESISTS = {
    "ordering, str subclass as an ordering column",
    "ordering, str subclass as an ordering column, then the honest name",
    "filter name, str subclass as the filter name, then the honest name",
    "ordering, str subclass as the direction of an ordering pair, then the honest name",
}


@pytest.fixture
def check(capsys):
    def check(*argv: str) -> tuple[int, list[str], str]:
        status = cli.main(["check-helpers", *argv])
        out, err = capsys.readouterr()
        return status, out.splitlines(), err

    return check


def naive_module():
    spec = importlib.util.spec_from_file_location("naive_twin", NAIVE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def expected_for_naive() -> set[str]:
    """Every attack but those the naive module writes as it writes the honest twin: a
    scalar whose own text is its plain value's text, and what it resists by design."""
    naive = naive_module()
    expected = set()
    for attack in ATTACKS:
        if attack.target == "filter value" and attack.check == SAME:
            (value,) = attack.hostile("x").filters.values()
            (plain,) = attack.honest().filters.values()
            if naive.get_filters({"c": value}) == naive.get_filters({"c": plain}):
                continue
        expected.add(f"{attack.target}, {attack.label}")
    return expected - NAIVE_RESISTS


@pytest.mark.parametrize("module", ["reports.dependencies", str(QUOTING)])
def test_safe_modules_pass_clean(check, module):
    status, lines, err = check(module)
    assert (status, lines) == (0, [])
    assert f"{len(ATTACKS)} attacks, 0 findings" in err


def findings_by_attack(lines: list[str]) -> set[str]:
    found = [line.split(": ", 1)[0] for line in lines]
    assert len(found) == len(set(found)), "one line per finding"
    return set(found)


def test_naive_module_is_caught_on_every_attack_it_lets_through(check):
    status, lines, err = check(str(NAIVE))
    assert status == 3
    assert findings_by_attack(lines) == expected_for_naive()
    assert (
        err.splitlines()[-1]
        == f"reports check-helpers: error: {len(lines)} findings (listed above)"
    )
    by_attack = dict(line.split(": ", 1) for line in lines)
    assert by_attack["filter value, string value holding a quote"].startswith(
        "reaches the SQL as more than a literal"
    )
    assert by_attack["filter value, string value holding a percent sign"].startswith(
        "the driver refuses the query"
    )
    poisoned = by_attack["grouping, str subclass as a grouping column, then the honest name"]
    assert (
        poisoned.startswith("a later honest call gets the caller's text") and "nextval" in poisoned
    )


@pytest.fixture
def host_package(tmp_path):
    """A host package whose helper module takes its functions from a sibling module by
    a relative import, as a host splits its helpers."""
    package = tmp_path / "hostapp"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "_helpers.py").write_text(NAIVE.read_text())
    names = "now, today, _get_interval_date, get_cast, get_order_by, get_filters, format_group_by"
    (package / "dependencies.py").write_text(f"from ._helpers import {names}  # noqa: F401\n")
    return package


def test_module_by_path_of_a_package_module_and_by_dotted_name(check, host_package, monkeypatch):
    status, lines, _ = check(str(host_package / "dependencies.py"))
    assert status == 3 and findings_by_attack(lines) == expected_for_naive()
    monkeypatch.syspath_prepend(str(host_package.parent))
    status, lines, _ = check("hostapp.dependencies")
    assert status == 3 and findings_by_attack(lines) == expected_for_naive()


# (what is changed in the naive module, the finding's beginning)
BROKEN = [
    ('def get_cast(value):\n    return "::text"\n', "", "get_cast: missing"),
    ("def get_filters(filters, qualifier=\"\", translate=None, prefix=None):",
     "def get_filters(filters, qualifier=\"\"):",
     "get_filters: cannot be called as get_filters(filters, translate={...}, prefix='WHERE')"),
    ("    return [_name(name) for name in group_by]",
     "    return tuple(_name(name) for name in group_by)",
     "format_group_by(['crm_id']): returns ('crm_id',), not a list of str"),
    ('    return f"{prefix or \'AND\'} {\' AND \'.join(conditions)}"',
     '    return f"{prefix or \'\'} {\' AND \'.join(conditions)}"',
     "get_filters({'crm_id': 1}): does not begin with AND"),
]  # fmt: skip


@pytest.mark.parametrize("old, new, finding", BROKEN, ids=lambda value: value[:20])
def test_module_off_the_contract(check, tmp_path, old, new, finding):
    source = NAIVE.read_text()
    assert old in source
    (tmp_path / "broken.py").write_text(source.replace(old, new))
    status, lines, _ = check(str(tmp_path / "broken.py"))
    assert status == 3
    assert [line for line in lines if line.startswith(finding)], lines


def test_modules_that_cannot_be_imported(check, tmp_path):
    (tmp_path / "raising.py").write_text("raise RuntimeError('no configuration')\n")
    status, lines, err = check(str(tmp_path / "raising.py"))
    assert (status, lines) == (1, [])
    assert err.splitlines() == [
        "reports check-helpers: error: importing raising failed: RuntimeError: no configuration"
    ]
    status, _, err = check(str(tmp_path / "absent.py"))
    assert status == 2 and "no module file" in err
    status, _, err = check("hostapp_absent.dependencies")
    assert status == 2 and "no module named 'hostapp_absent.dependencies'" in err
