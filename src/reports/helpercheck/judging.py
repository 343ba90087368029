"""Each attack run through a freshly imported helper module, as a report would call it,
and its text judged: one line per attack whose text would change the SQL or reach it
unquoted."""

from __future__ import annotations

import difflib
from collections.abc import Callable
from types import ModuleType

from .attacks import LITERAL, POISON, SAME, Attack, Request
from .sql_tokens import NAME as NAME_TOKEN
from .sql_tokens import NUMBER, QUOTED_NAME, STRING, DriverRefused, Token, after_driver, tokens

__all__ = ["helper_text", "judge"]

# Judged where no database is at hand: what the text would fire, not whether it does.
STATIC_FIRE = "nextval('helper_check.canary') > 0"
_CLIP = 160


class _Refused(Exception):
    """The helper raised: the report would fail before any query runs."""


class _NotText(Exception):
    """A helper handed back an object that is not an exact str."""


def _exact_text(value: object, what: str) -> str:
    if type(value) is not str:
        raise _NotText(f"{what} returned a {type(value).__name__}, not str")
    return value


def helper_text(module: ModuleType, request: Request) -> str:
    """The helpers' texts in a query the way a report joins them: filters, then the
    grouping, then the ordering, each formatted into the text."""
    clause = module.get_filters(request.filters)
    names = module.format_group_by(request.group_by)
    order = module.get_order_by(names, request.order_by)
    grouping = ", ".join(f"{name}" for name in names)
    return f"select {grouping} from t where true {clause} order by {order}"


def _returned_objects(module: ModuleType, request: Request) -> str | None:
    """Which helper hands back an object that is not an exact str, if one does."""
    try:
        _exact_text(module.get_filters(request.filters), "get_filters")
        names = module.format_group_by(request.group_by)
        if type(names) is not list:
            return f"format_group_by returned a {type(names).__name__}, not list"
        for name in names:
            _exact_text(name, "format_group_by")
        _exact_text(module.get_order_by(names, request.order_by), "get_order_by")
    except _NotText as exc:
        return str(exc)
    except Exception:
        return None  # refused: the text comparison already tells what happened
    return None


def _clip(text: str) -> str:
    return repr(text if len(text) <= _CLIP else text[: _CLIP - 3] + "...")


def _run(module: ModuleType, request: Request) -> str:
    try:
        return helper_text(module, request)
    except Exception as exc:
        raise _Refused(f"{type(exc).__name__}: {exc}") from exc


def _fires(text: str) -> bool:
    """Whether nextval appears outside literals and comments, under either setting."""
    for standard in (True, False):
        for token in tokens(text, standard_strings=standard):
            if token.kind == NAME_TOKEN and token.value == "nextval":
                return True
    return False


def _without_cast(landed: list[Token]) -> list[Token]:
    """A literal's tokens without a leading minus and a trailing cast ("::float8")."""
    if len(landed) > 1 and landed[0].text == "-":
        landed = landed[1:]
    if len(landed) > 3 and [t.text for t in landed[1:3]] == [":", ":"]:
        if all(t.kind == NAME_TOKEN for t in landed[3:]):
            landed = landed[:1]
    return landed


def _allowed(landed: list[Token], check: str, expected: str | None) -> bool:
    if check == LITERAL:
        landed = _without_cast(landed)
    if len(landed) != 1:
        return False
    token = landed[0]
    if check == LITERAL:
        if token.kind not in (STRING, NUMBER):
            return False
        return expected is None or (token.kind == STRING and token.value == expected)
    if token.kind == QUOTED_NAME:
        return token.value == expected
    return token.kind == NAME_TOKEN and token.text == expected


def _placement(neutral: str, attacked: str, check: str, expected: str | None) -> str | None:
    """What is wrong with where the value or name landed in ``attacked``, compared with
    the same request with a harmless one; None when it is one literal or name."""
    try:
        attacked = after_driver(attacked)
    except DriverRefused as exc:
        return f"the driver refuses the query: {exc}"
    neutral = after_driver(neutral)
    for standard in (True, False):
        mode = "" if standard else " with standard_conforming_strings off"
        ours = tokens(neutral, standard_strings=standard)
        theirs = tokens(attacked, standard_strings=standard)
        key = [(t.kind, t.text) for t in ours], [(t.kind, t.text) for t in theirs]
        matcher = difflib.SequenceMatcher(None, *key, autojunk=False)
        for tag, _, _, j1, j2 in matcher.get_opcodes():
            if tag == "equal":
                continue
            landed = theirs[j1:j2]
            if _allowed(landed, check, expected):
                continue
            what = "a literal" if check == LITERAL else "a column name"
            if len(landed) == 1 and landed[0].kind in (STRING, QUOTED_NAME, NAME_TOKEN):
                return f"reads as {landed[0].value!r}, not as itself{mode}"
            shown = " ".join(t.text for t in landed)
            return f"reaches the SQL as more than {what}{mode}: {_clip(shown)}"
    return None


def _judge_one(
    attack: Attack, honest: str, fresh: Callable[[], ModuleType], fire: str
) -> str | None:
    """The finding for one attack, None when the helper resisted it."""
    module = fresh()
    try:
        attacked = _run(module, attack.hostile(fire))
    except _Refused:
        attacked = None  # refused: nothing reaches the database
    if attack.check == POISON:
        try:
            later = _run(module, attack.honest())
        except _Refused as exc:
            return f"a later honest call is refused ({exc})"
        if later != honest:
            return f"a later honest call gets the caller's text: {_clip(later)}"
        return None
    if attacked is None:
        return None
    line_break = "\n" in attacked or "\r" in attacked
    if attack.check == SAME:
        if attacked == honest:
            return None
        objects = _returned_objects(fresh(), attack.hostile(fire))
        how = "runs as SQL" if _fires(attacked) and not _fires(honest) else "changes the SQL"
        because = f" ({objects})" if objects else ""
        return f"{how}{because}: {_clip(attacked)} instead of {_clip(honest)}"
    expected = attack.expected.format(fire=fire) if attack.expected is not None else None
    problem = _placement(honest, attacked, attack.check, expected)
    if problem is None and line_break and "\n" not in honest:
        problem = "puts a line break into the text (after a comment marker, what follows runs)"
    return f"{problem}: {_clip(attacked)}" if problem else None


def judge(fresh: Callable[[], ModuleType], attacks: list[Attack], fire: str = STATIC_FIRE):
    """(attack, finding or None) for each attack.

    Every honest text is taken before the first attack runs: a module that ``fresh``
    does not import again (another of the host's modules) keeps what callers gave it."""
    honest: list[str | _Refused] = []
    for attack in attacks:
        try:
            honest.append(_run(fresh(), attack.honest()))
        except _Refused as exc:
            honest.append(exc)
    for attack, text in zip(attacks, honest, strict=True):
        if isinstance(text, _Refused):
            yield attack, f"could not be checked: the honest request is refused ({text})"
        else:
            yield attack, _judge_one(attack, text, fresh, fire)
