"""The first page: today's digest (see reports.core.digest), each line linking to the
report page that shows it, and the list of reports one click away. The digest is
computed in a worker thread, one at a time, and once per data version (in the
application's result cache, else in a small one of the page's own); a digest that cannot
be read, or is not ready in WAIT seconds, is said in one line."""

from __future__ import annotations

import asyncio
import datetime as dt
import threading
from collections.abc import Awaitable, Callable
from typing import Any

from starlette.concurrency import run_in_threadpool
from starlette.requests import Request
from starlette.responses import Response

from reports.core.digest.compose import Digest, digest_window, kept_digest
from reports.core.store.result_cache import ResultCache
from reports.render.digest_text import evidence, impact

from .common_responses import first_line

__all__ = ["WAIT", "morning_page"]

#: Seconds the page waits for the digest before it answers without it.
WAIT = 10.0


def morning_page(
    templates: Any, engine: Any, result_cache: ResultCache | None = None
) -> Callable[[Request], Awaitable[Response]]:
    """The route answering ``/``: the digest of the last 7 whole days on ``engine``."""

    class _Db:
        def __init__(self, engine: Any) -> None:
            self.engine = engine

    # One digest computed at a time: a team opening the page at once waits for the first
    # computation and then reads what it kept.
    computing = threading.Lock()
    # Without the application's result cache, one of its own: a digest is small.
    kept = result_cache if result_cache is not None else ResultCache(1024 * 1024)

    def one_digest(start: dt.date, end: dt.date) -> Digest:
        # A waiter gives its worker thread back rather than queue behind a digest that
        # a stalled database holds up.
        if not computing.acquire(timeout=WAIT):
            raise asyncio.TimeoutError
        try:
            return kept_digest(_Db(engine), start, end, kept)
        finally:
            computing.release()

    async def morning(request: Request) -> Response:
        start, end = digest_window()
        try:
            digest = await asyncio.wait_for(run_in_threadpool(one_digest, start, end), WAIT)
            problem = None
        except asyncio.TimeoutError:
            digest, problem = None, f"not ready after {WAIT:.0f} seconds (the database is busy)"
        except Exception as exc:
            digest, problem = None, first_line(exc)
        context = {
            "current": None,
            "digest": digest,
            "problem": problem,
            "evidence": evidence,
            "impact": impact,
        }
        page: Response = templates.TemplateResponse(request, "morning.html", context)
        return page

    return morning
