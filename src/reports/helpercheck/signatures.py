"""The helper module against the contract of names and calls: the seven names present,
each callable as the reports call it, and what the reports rely on in the results."""

from __future__ import annotations

import inspect
from collections.abc import Callable
from types import ModuleType
from typing import Any

__all__ = ["HELPER_NAMES", "contract_findings"]

HELPER_NAMES = (
    "now",
    "today",
    "_get_interval_date",
    "get_cast",
    "get_order_by",
    "get_filters",
    "format_group_by",
)
_TRANSLATE = {"corp": "corporation_name", "is_cascade": "is_dead_mid_cascade"}

# name -> the calls the reports make, as (shown, positional arguments, keywords).
_CALLS: dict[str, list[tuple[str, tuple[Any, ...], dict[str, Any]]]] = {
    "now": [("now()", (), {})],
    "get_filters": [
        ("get_filters(filters)", ({},), {}),
        ("get_filters(filters, 'a.')", ({}, "a."), {}),
        (
            "get_filters(filters, translate={...}, prefix='WHERE')",
            ({},),
            {"translate": _TRANSLATE, "prefix": "WHERE"},
        ),
    ],
    "format_group_by": [("format_group_by(group_by)", (["crm_id"],), {})],
    "get_order_by": [("get_order_by(names, order_by)", (["crm_id"], False), {})],
}


def _binding_problem(function: Callable[..., Any], args: tuple[Any, ...], kwargs: dict) -> str:
    try:
        signature = inspect.signature(function)
    except (TypeError, ValueError):
        return ""  # a builtin without a signature: the calls below tell
    try:
        signature.bind(*args, **kwargs)
    except TypeError as exc:
        return str(exc)
    return ""


def _result_problems(module: ModuleType) -> list[str]:
    """What an honest call of each called helper returns that a report cannot use."""
    problems = []
    checks: list[tuple[str, Callable[[], Any], Callable[[Any], str]]] = [
        ("now()", module.now, _first_of_month_problem),
        ("get_filters({})", lambda: module.get_filters({}), _text_problem),
        (
            "get_filters({'crm_id': 1})",
            lambda: module.get_filters({"crm_id": 1}),
            lambda text: _text_problem(text) or _opening_problem(text, "AND"),
        ),
        (
            "get_filters({'corp': 'x'}, translate={...}, prefix='WHERE')",
            lambda: module.get_filters({"corp": "x"}, translate=dict(_TRANSLATE), prefix="WHERE"),
            lambda text: _text_problem(text) or _opening_problem(text, "WHERE"),
        ),
        ("format_group_by(['crm_id'])", lambda: module.format_group_by(["crm_id"]), _names_problem),
        (
            "get_order_by(format_group_by(['crm_id']), False)",
            lambda: module.get_order_by(module.format_group_by(["crm_id"]), False),
            lambda text: _text_problem(text) or ("" if text.strip() else "it is empty"),
        ),
    ]
    for shown, call, problem_of in checks:
        try:
            problem = problem_of(call())
        except Exception as exc:
            problem = f"raises {type(exc).__name__}: {exc}"
        if problem:
            problems.append(f"{shown}: {problem}")
    return problems


def _text_problem(value: object) -> str:
    return "" if type(value) is str else f"returns a {type(value).__name__}, not str"


def _opening_problem(text: str, word: str) -> str:
    if not text.strip() or text.split(None, 1)[0].upper() == word:
        return ""
    return f"does not begin with {word}: {text[:60]!r}"


def _names_problem(names: object) -> str:
    if type(names) is not list or not all(type(name) is str for name in names):
        return f"returns {names!r}, not a list of str"
    return "" if names else "returns an empty list"


def _first_of_month_problem(value: Any) -> str:
    try:
        value.replace(day=1).date()
    except Exception as exc:
        return f"its result has no replace(day=1).date() ({type(exc).__name__}: {exc})"
    return ""


def contract_findings(module: ModuleType) -> list[str]:
    """One line per name missing, per call the reports make that the helper cannot
    take, and per honest result a report cannot use."""
    findings = []
    for name in HELPER_NAMES:
        if not hasattr(module, name):
            findings.append(f"{name}: missing (importing the report module fails)")
        elif not callable(getattr(module, name)):
            findings.append(f"{name}: not callable")
    if findings:
        return findings
    for name, calls in _CALLS.items():
        for shown, args, kwargs in calls:
            problem = _binding_problem(getattr(module, name), args, kwargs)
            if problem:
                findings.append(f"{name}: cannot be called as {shown}: {problem}")
    return findings or _result_problems(module)
