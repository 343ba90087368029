"""What starting the web host takes before its web stack is imported: the defaults of
its bounds and the check of a token. Imports nothing of Starlette or uvicorn, so that
the command can build its options without them."""

from __future__ import annotations

import secrets

__all__ = [
    "DEFAULT_CACHE_MAX_AGE",
    "DEFAULT_HEADER_TIMEOUT",
    "DEFAULT_MAX_CONNECTIONS",
    "DEFAULT_QUEUED_REPORTS",
    "DEFAULT_RUNNING_REPORTS",
    "token_problem",
]

#: Seconds a client has to send a request's headers.
DEFAULT_HEADER_TIMEOUT = 5.0
#: Open connections served at a time; more are answered 503 and closed.
DEFAULT_MAX_CONNECTIONS = 100
#: Reports run at a time; fewer than the engine's pool holds (5 + 10 overflow), so that a
#: report never waits for a connection.
DEFAULT_RUNNING_REPORTS = 4
#: Reports waiting for a turn; more are answered 503 at once.
DEFAULT_QUEUED_REPORTS = 8
#: Seconds a kept page, result or download is reused at most: what the data version does
#: not track (the clock, unlogged tables, foreign data) is at most this old on a page.
DEFAULT_CACHE_MAX_AGE = 300.0


def token_problem(token: str) -> str | None:
    """Why ``token`` cannot be used, or None."""
    if not token.strip():
        return "the token is empty"
    # Headers and cookies carry Latin-1 at most, and a browser sends a cookie's or a
    # header's surrounding spaces differently than they were given: visible ASCII only.
    if not all("!" <= character <= "~" for character in token):
        return (
            "the token may hold only letters, digits and ASCII signs, no spaces or other "
            f"characters (for example: {secrets.token_urlsafe(16)})"
        )
    return None
