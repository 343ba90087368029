"""PostgreSQL query text as the server reads it: the driver's percent pass first, then
the tokens, so that a check can tell a quoted value from text that runs as SQL.

Only what decides where a value or a name ends is modelled: string constants (plain,
E'...', dollar-quoted, and plain ones under standard_conforming_strings off, where a
backslash escapes), quoted identifiers, comments, numbers, words and operator signs.
"""

from __future__ import annotations

import re
from dataclasses import dataclass

__all__ = ["DriverRefused", "Token", "after_driver", "tokens"]

STRING, NAME, QUOTED_NAME, NUMBER, COMMENT, SIGN = (
    "string",
    "name",
    "quoted name",
    "number",
    "comment",
    "sign",
)


class DriverRefused(ValueError):
    """The text holds a percent sign the driver cannot substitute: the query fails."""


@dataclass(frozen=True)
class Token:
    kind: str
    text: str  # as written
    value: str  # a string's or a quoted name's content; a word in lower case


def after_driver(text: str) -> str:
    """The text psycopg2 sends for a query run with an empty parameter mapping, as
    pandas and SQLAlchemy run the reports' text: "%%" becomes "%", and any other percent
    sign makes the call fail."""
    if "%" not in text:
        return text
    parts = text.split("%%")
    for part in parts:
        if "%" in part:
            at = part.index("%")
            raise DriverRefused(f"a lone percent sign before {part[at : at + 12]!r}")
    return "%".join(parts)


_WORD = re.compile(r"[A-Za-z_\u0080-\U0010ffff][A-Za-z0-9_$\u0080-\U0010ffff]*")
_NUMBER = re.compile(r"(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?")
_DOLLAR = re.compile(r"\$([A-Za-z_][A-Za-z0-9_]*)?\$")
_SIGNS = "+-*/<>=~!@#%^&|`?"
_ESCAPES = {"b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t"}
_CODE = re.compile(r"x[0-9A-Fa-f]{1,2}|[0-7]{1,3}|u[0-9A-Fa-f]{4}|U[0-9A-Fa-f]{8}")


def _quoted(text: str, start: int, backslashes: bool) -> tuple[int, str]:
    """The end and the content of the constant whose opening quote is at ``start``."""
    content = []
    at = start + 1
    while at < len(text):
        char = text[at]
        if char == "'":
            if text.startswith("''", at):
                content.append("'")
                at += 2
                continue
            return at + 1, "".join(content)
        if char == "\\" and backslashes and at + 1 < len(text):
            code = _CODE.match(text, at + 1)
            if code is not None:
                digits = code.group()
                base = 8 if digits[0].isdigit() else 16
                content.append(chr(int(digits.lstrip("xuU"), base) % 0x110000))
                at = code.end()
            else:
                content.append(_ESCAPES.get(text[at + 1], text[at + 1]))
                at += 2
            continue
        content.append(char)
        at += 1
    return len(text), "".join(content)  # unterminated: the server refuses the query


def _block_comment_end(text: str, start: int) -> int:
    depth, at = 0, start
    while at < len(text):
        if text.startswith("/*", at):
            depth, at = depth + 1, at + 2
        elif text.startswith("*/", at):
            depth, at = depth - 1, at + 2
            if depth == 0:
                return at
        else:
            at += 1
    return len(text)


def tokens(text: str, *, standard_strings: bool = True) -> list[Token]:
    """The tokens of ``text``, whitespace left out; ``standard_strings`` is the server's
    standard_conforming_strings."""
    found: list[Token] = []
    at = 0
    while at < len(text):
        char = text[at]
        start = at
        if char.isspace():
            at += 1
            continue
        if text.startswith("--", at):
            end = text.find("\n", at)
            at = len(text) if end < 0 else end
            found.append(Token(COMMENT, text[start:at], text[start:at]))
        elif text.startswith("/*", at):
            at = _block_comment_end(text, at)
            found.append(Token(COMMENT, text[start:at], text[start:at]))
        elif char == "'":
            at, content = _quoted(text, at, backslashes=not standard_strings)
            found.append(Token(STRING, text[start:at], content))
        elif char in "eE" and text.startswith("'", at + 1):
            at, content = _quoted(text, at + 1, backslashes=True)
            found.append(Token(STRING, text[start:at], content))
        elif char == '"':
            end = at + 1
            while True:
                end = text.find('"', end)
                if end < 0 or not text.startswith('""', end):
                    break
                end += 2
            at = len(text) if end < 0 else end + 1
            found.append(
                Token(QUOTED_NAME, text[start:at], text[start + 1 : at - 1].replace('""', '"'))
            )
        elif (dollar := _DOLLAR.match(text, at)) is not None:
            tag = dollar.group()
            end = text.find(tag, dollar.end())
            at = len(text) if end < 0 else end + len(tag)
            found.append(Token(STRING, text[start:at], text[dollar.end() : max(end, dollar.end())]))
        elif (number := _NUMBER.match(text, at)) is not None:
            at = number.end()
            found.append(Token(NUMBER, number.group(), number.group()))
        elif (word := _WORD.match(text, at)) is not None:
            at = word.end()
            found.append(Token(NAME, word.group(), word.group().lower()))
        elif char in _SIGNS:
            while at < len(text) and text[at] in _SIGNS and not text.startswith(("--", "/*"), at):
                at += 1
            found.append(Token(SIGN, text[start:at], text[start:at]))
        else:
            at += 1
            found.append(Token(SIGN, char, char))
    return found
