"""The first page: today's digest (see reports.core.digest), each line linking to the
report page that shows it, and the list of reports one click away. The digest is
computed in a worker thread, once per data version where the application keeps results
(its result cache), and a digest that cannot be read says why in one line."""

from __future__ import annotations

import asyncio

from starlette.concurrency import run_in_threadpool
from starlette.requests import Request
from starlette.responses import Response

from reports.core.digest.digest import digest_window, kept_digest
from reports.render.digest_text import evidence, impact

__all__ = ["WAIT", "morning_page"]

#: Seconds the page waits for the digest before it answers without it.
WAIT = 10.0


def morning_page(templates, engine, result_cache=None):
    """The route answering ``/``: the digest of the last 7 whole days on ``engine``."""

    class _Db:
        def __init__(self, engine):
            self.engine = engine

    async def morning(request: Request) -> Response:
        start, end = digest_window()
        try:
            digest = await asyncio.wait_for(
                run_in_threadpool(kept_digest, _Db(engine), start, end, result_cache), WAIT
            )
            problem = None
        except asyncio.TimeoutError:
            digest, problem = None, f"not ready after {WAIT:.0f} seconds (the database is busy)"
        except Exception as exc:  # noqa: BLE001 - said on the page, the list still reachable
            digest, problem = None, str(exc).splitlines()[0] if str(exc) else type(exc).__name__
        context = {
            "current": None,
            "digest": digest,
            "problem": problem,
            "evidence": evidence,
            "impact": impact,
        }
        return templates.TemplateResponse(request, "morning.html", context)

    return morning
