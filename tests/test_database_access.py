"""The database layer owns database access, read from the sources themselves: the catalog
is read in one module, the front ends make no engine of their own, and no layer reaches
for another's private names."""

from __future__ import annotations

import ast
from pathlib import Path

SOURCES = Path(__file__).resolve().parents[1] / "src" / "reports"


def _sources() -> dict[str, str]:
    found = {
        path.relative_to(SOURCES).as_posix(): path.read_text(encoding="utf-8")
        for path in SOURCES.rglob("*.py")
    }
    assert len(found) > 30, "the sources were not found"
    return found


def test_the_catalog_is_read_in_one_module():
    readers = [name for name, text in _sources().items() if "information_schema" in text]
    assert readers == ["database/catalog_reads.py"]


def test_the_front_ends_make_no_engine_of_their_own():
    makers = [
        name
        for name, text in _sources().items()
        if name.startswith(("cli/", "web/")) and "create_engine(" in text
    ]
    assert makers == []


def _private_imports_across_folders(name: str, text: str) -> list[str]:
    """``from reports.x... import _name`` in module ``name`` (a path under reports/)
    where x is another top folder than the module's own."""
    own = name.split("/")[0]
    package = ["reports", *name.split("/")[:-1]]
    found = []
    for node in ast.walk(ast.parse(text)):
        if not isinstance(node, ast.ImportFrom):
            continue
        if node.level:
            base = package[: len(package) - (node.level - 1)]
            target = [*base, *(node.module.split(".") if node.module else [])]
        else:
            target = (node.module or "").split(".")
        if target[:1] != ["reports"] or len(target) < 2 or target[1] == own:
            continue
        found += [
            f"{name} imports {alias.name} from {'.'.join(target)}"
            for alias in node.names
            if alias.name.startswith("_") and not alias.name.startswith("__")
        ]
    return found


def test_no_private_name_is_imported_from_another_folder():
    crossing = [
        found
        for name, text in _sources().items()
        for found in _private_imports_across_folders(name, text)
    ]
    assert crossing == []
    # The search sees one where there is one, or the assertion above proves nothing.
    assert _private_imports_across_folders(
        "render/x.py", "def f():\n    from ..database.pg import _PORT, EmbeddedPostgres\n"
    ) == ["render/x.py imports _PORT from reports.database.pg"]
