"""The package's folders are its layers and imports run downward only, without a circle:
read from the import statements of the sources themselves."""

from __future__ import annotations

import ast
from pathlib import Path

import pytest

SOURCES = Path(__file__).resolve().parents[1] / "src" / "reports"


def _module_name(path: Path) -> str:
    parts = ["reports", *path.relative_to(SOURCES).with_suffix("").parts]
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def _imports(path: Path, name: str, known: set[str]) -> set[str]:
    """The reports.* modules that module ``name`` (in ``path``) imports, wherever in it."""
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found: set[str] = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            targets = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = package
            for _ in range(node.level - 1):
                base = base.rpartition(".")[0]
            stem = (f"{base}.{node.module}" if node.module else base) if node.level else node.module
            # "from . import x" may name a module x of the package.
            targets = [stem, *(f"{stem}.{alias.name}" for alias in node.names)]
        else:
            continue
        found.update(target for target in targets if target in known)
    return found - {name}


@pytest.fixture(scope="module")
def graph() -> dict[str, set[str]]:
    paths = {_module_name(path): path for path in SOURCES.rglob("*.py")}
    return {name: _imports(path, name, set(paths)) for name, path in paths.items()}


def _cycle(graph: dict[str, set[str]]) -> list[str] | None:
    """A circle of imports, or None (depth-first search, three colors)."""
    state: dict[str, int] = {}
    stack: list[str] = []

    def visit(name: str) -> list[str] | None:
        state[name] = 1
        stack.append(name)
        for other in sorted(graph[name]):
            if state.get(other) == 1:
                return stack[stack.index(other) :] + [other]
            if other not in state and (found := visit(other)):
                return found
        stack.pop()
        state[name] = 2
        return None

    for name in sorted(graph):
        if name not in state and (found := visit(name)):
            return found
    return None


def test_no_import_circle(graph):
    assert len(graph) > 30, "the sources were not found"
    assert _cycle(graph) is None, " -> ".join(_cycle(graph) or [])


def test_a_circle_is_found():
    # The search itself must see one, or the test above proves nothing.
    assert _cycle({"a": {"b"}, "b": {"c"}, "c": {"a"}}) == ["a", "b", "c", "a"]


# Bottom up. A module may import its own layer and those below it; the two front ends of a
# layer (the web host, the helper checker) never import each other.
LAYERS: list[tuple[str, ...]] = [
    (
        "reports",
        "reports._version",
        "reports.dependencies",
        "reports.helper_contract",
        "reports.warehouse",
    ),
    ("reports.database",),
    ("reports.core",),
    ("reports.render",),
    ("reports.web", "reports.helpercheck"),
    ("reports.cli",),
    ("reports.__main__",),
]


def _place(name: str) -> tuple[int, str]:
    """(layer, the folder or module of it that holds ``name``), the longest match winning."""
    best = (-1, "")
    for rank, tops in enumerate(LAYERS):
        for top in tops:
            if (name == top or name.startswith(top + ".")) and len(top) > len(best[1]):
                best = (rank, top)
    return best


def _against_layers(graph: dict[str, set[str]]) -> list[str]:
    wrong = []
    for name, imported in sorted(graph.items()):
        rank, top = _place(name)
        for other in sorted(imported):
            other_rank, other_top = _place(other)
            if other_rank > rank or (other_rank == rank and other_top != top and rank > 0):
                wrong.append(f"{name} imports {other}")
    return wrong


def test_every_module_has_a_layer(graph):
    assert [name for name in graph if _place(name)[0] < 0] == []


def test_imports_run_down_the_layers(graph):
    assert _against_layers(graph) == []


def test_an_import_against_the_layers_is_found():
    graph = {
        "reports.core.evidence.thresholds": {"reports.web.colors"},
        "reports.helpercheck.whole_check": {"reports.cli.errors"},
        "reports.web.app": {"reports.helpercheck.whole_check", "reports.render.output"},
        "reports.database.pg": set(),
    }
    assert _against_layers(graph) == [
        "reports.core.evidence.thresholds imports reports.web.colors",
        "reports.helpercheck.whole_check imports reports.cli.errors",
        "reports.web.app imports reports.helpercheck.whole_check",
    ]
