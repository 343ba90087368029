"""The web host's shape: create_app only wires module-level handlers to the state it
makes, and no handler hands a result to another through the request's state."""

from __future__ import annotations

import ast
import inspect
from pathlib import Path

import reports.web
from reports.web import app as app_module


def _functions_within(node: ast.AST) -> list[str]:
    kinds = (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)
    return [
        getattr(inner, "name", "lambda")
        for inner in ast.walk(node)
        if isinstance(inner, kinds) and inner is not node
    ]


def test_create_app_wires_module_level_handlers_in_a_few_lines():
    tree = ast.parse(inspect.getsource(app_module))
    (create,) = [n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == "create_app"]
    assert _functions_within(create) == []
    assert create.end_lineno - create.lineno + 1 < 60


def test_no_web_module_passes_values_through_the_request_state():
    found = []
    for path in sorted(Path(reports.web.__file__).parent.glob("*.py")):
        for node in ast.walk(ast.parse(path.read_text())):
            if (
                isinstance(node, ast.Attribute)
                and node.attr == "state"
                and isinstance(node.value, ast.Name)
                and node.value.id == "request"
            ):
                found.append(f"{path.name}:{node.lineno}")
    assert found == []
