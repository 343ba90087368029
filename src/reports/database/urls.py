"""A database URL's text as the command reads it and shows it, and the passwords kept
out of every line the command or the web host prints.

SQLAlchemy and libpq end ``user:password`` at its first ``@``, so a raw ``@`` in a
password turns the rest of the password into a host name: looked up on the name server,
and shown in every message about it. Here the user part ends at the last ``@`` before
the path, and those ``@`` are percent-encoded before SQLAlchemy reads the URL.

Whatever shape a URL has (a password in the address, a ``?password=`` parameter, a
libpq ``key=value`` string, several hosts), ``shown_url`` puts ``***`` in place of the
password; ``scrubbed`` does the same for every password this process was given, in any
text (the database's own messages included).
"""

from __future__ import annotations

import re
import threading
from urllib.parse import unquote, unquote_plus

__all__ = ["normalised_url", "postgresql_scheme", "remember_passwords", "scrubbed", "shown_url"]

HIDDEN = "***"

# Shorter texts would turn up in messages by chance, not because a password leaked.
_SHORTEST_SCRUBBED = 4

_QUERY_PASSWORD = re.compile(r"([?&](?:ssl)?password=)([^&#]*)", re.IGNORECASE)
_KEYWORD_PASSWORD = re.compile(r"(\b(?:ssl)?password\s*=\s*)('(?:[^'\\]|\\.)*'|\S*)", re.IGNORECASE)

# libpq, psql and most hosting providers write postgres://; SQLAlchemy knows only the
# dialect's own name.
_POSTGRES_SCHEME = re.compile(r"\Apostgres(\+[\w.]+)?://", re.IGNORECASE)

_passwords: set[str] = set()
_lock = threading.Lock()


def _userinfo_end(rest: str) -> int:
    """Index of the ``@`` that ends the user part of ``rest`` (a URL after ``//``), or -1:
    the last ``@`` before the path or the query that follow the first ``@``."""
    first = rest.find("@")
    if first < 0:
        return -1
    stop = len(rest)
    for mark in "/?#":
        found = rest.find(mark, first)
        if found >= 0:
            stop = min(stop, found)
    return rest.rfind("@", 0, stop)


def _split(text: str) -> tuple[str, str, str] | None:
    """``(scheme://, user part, rest from its @)`` of a URL with a user part, else None."""
    scheme, sep, rest = text.partition("://")
    if not sep:
        return None
    end = _userinfo_end(rest)
    if end < 0:
        return None
    return scheme + sep, rest[:end], rest[end:]


def normalised_url(text: str) -> str:
    """``text`` with every raw ``@`` of its user part percent-encoded, so that the whole
    password reaches the server and no part of it is taken for a host."""
    parts = _split(text)
    if parts is None:
        return text
    head, userinfo, rest = parts
    return head + userinfo.replace("@", "%40") + rest


def postgresql_scheme(text: str) -> str:
    """``text`` with a ``postgres://`` (or ``postgres+DRIVER://``) scheme written as
    SQLAlchemy reads it, ``postgresql://``; any other text unchanged."""
    return _POSTGRES_SCHEME.sub(lambda m: f"postgresql{m[1] or ''}://", text, count=1)


def _keyword_value(text: str) -> str:
    if len(text) >= 2 and text[0] == text[-1] == "'":
        return re.sub(r"\\(.)", r"\1", text[1:-1])
    return text


def _found_passwords(text: str) -> list[str]:
    found: list[str] = []
    parts = _split(text)
    if parts is not None:
        _, colon, password = parts[1].partition(":")
        if colon:
            found += [password, unquote(password)]
    if "://" in text:
        for _, value in _QUERY_PASSWORD.findall(text):
            found += [value, unquote_plus(value)]
    else:
        for _, value in _KEYWORD_PASSWORD.findall(text):
            found += [value, _keyword_value(value)]
    return found


def remember_passwords(text: str) -> None:
    """Keep every password ``text`` (a URL or a key=value string) holds, so that
    ``scrubbed`` hides it wherever it turns up."""
    with _lock:
        _passwords.update(p for p in _found_passwords(text) if len(p) >= _SHORTEST_SCRUBBED)


def scrubbed(text: str) -> str:
    """``text`` with every remembered password replaced by ``***``."""
    with _lock:
        passwords = sorted(_passwords, key=len, reverse=True)
    for password in passwords:
        text = text.replace(password, HIDDEN)
    return text


def shown_url(text: str) -> str:
    """``text`` (a URL or a key=value string) as a message may show it: ``***`` for
    every password in it."""
    if "://" not in text:
        return _KEYWORD_PASSWORD.sub(lambda m: m[1] + HIDDEN, text)
    parts = _split(text)
    if parts is not None:
        head, userinfo, rest = parts
        user, colon, _ = userinfo.partition(":")
        text = head + (user + ":" + HIDDEN if colon else userinfo) + rest
    return _QUERY_PASSWORD.sub(lambda m: m[1] + HIDDEN, text)
