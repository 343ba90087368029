"""Sending a digest to a URL once it is printed: its JSON, with a ``text`` member of one
short line per finding (the form chat webhooks take). Each attempt is bounded by a
timeout, failed attempts are retried a few times with a growing pause, and the whole
send by a deadline; a send that fails is said in one line on stderr and changes
neither the output nor the exit status."""

from __future__ import annotations

import json
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
from collections.abc import Callable
from typing import Any

__all__ = ["ATTEMPTS", "TIMEOUT", "post_json", "post_target", "read_post_url"]

#: Seconds one attempt may take, attempts in all, and the first pause between them
#: (doubled after each).
TIMEOUT = 5.0
ATTEMPTS = 3
BACKOFF = 0.5
#: Seconds the whole send may take, pauses included.
DEADLINE = 20.0


def post_target(url: str) -> str:
    """The scheme, host and port of ``url``: what may be said of it (a webhook's path,
    and any user or password, are its secret)."""
    where = urllib.parse.urlsplit(url)
    port = f":{where.port}" if where.port else ""
    return f"{where.scheme}://{where.hostname}{port}"


def read_post_url(text: str) -> str:
    """An http or https URL with a host, as --post takes it."""
    try:
        where = urllib.parse.urlsplit(text.strip())
        where.port  # noqa: B018 - raises on a port that is not a number
    except ValueError as exc:
        raise ValueError(f"not a URL: {exc}") from None
    if where.scheme not in ("http", "https") or not where.hostname:
        raise ValueError("expected an http:// or https:// URL with a host")
    return text.strip()


def _attempt(url: str, body: bytes, timeout: float) -> None:
    request = urllib.request.Request(
        url, data=body, method="POST", headers={"Content-Type": "application/json"}
    )
    with urllib.request.urlopen(request, timeout=timeout) as response:
        response.read(1024)


def post_json(
    url: str,
    payload: dict[str, Any],
    *,
    timeout: float | None = None,
    attempts: int | None = None,
    backoff: float | None = None,
    deadline: float | None = None,
    sleep: Callable[[float], None] = time.sleep,
    clock: Callable[[], float] = time.monotonic,
) -> bool:
    """POST ``payload`` as JSON to ``url``; whether it was taken (a 2xx answer). A
    refusal, a timeout or an answer of 5xx or 429 is tried again; another 4xx is not.
    Bounds left out are this module's (TIMEOUT, ATTEMPTS, BACKOFF, DEADLINE)."""
    timeout = TIMEOUT if timeout is None else timeout
    attempts = ATTEMPTS if attempts is None else attempts
    backoff = BACKOFF if backoff is None else backoff
    deadline = DEADLINE if deadline is None else deadline
    body = json.dumps(payload, ensure_ascii=False).encode()
    ends = clock() + deadline
    pause = backoff
    why = ""
    for attempt in range(1, attempts + 1):
        left = ends - clock()
        if left <= 0:
            why = why or "no time left"
            break
        try:
            _attempt(url, body, min(timeout, left))
            return True
        except urllib.error.HTTPError as exc:
            why = f"the server answered {exc.code} {exc.reason}"
            if exc.code < 500 and exc.code != 429:
                break
        except (urllib.error.URLError, OSError, ValueError) as exc:
            reason = getattr(exc, "reason", exc)
            why = f"{type(reason).__name__}: {reason}" if str(reason) else type(reason).__name__
        if attempt < attempts and clock() + pause < ends:
            sleep(pause)
            pause *= 2
    # A webhook's path is often its secret: the host alone is named.
    print(
        f"reports digest: --post to {post_target(url)}: not sent ({why}; {attempt} attempt"
        f"{'s' if attempt > 1 else ''})",
        file=sys.stderr,
    )
    return False
