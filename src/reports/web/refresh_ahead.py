"""Refresh ahead: when the data the morning pages read moves, the host asks for each of
them once itself, in the background, before the team does.

The morning pages are the first page (the digest), the six reports' default pages and
the saved reports. The host reads the data version every ``interval`` seconds, through
the page cache's shared read, while analysts have asked for a page within ``idle``
seconds; when it moved, it asks for each morning page in turn, one at a time, as the
last analyst's request did (the same headers, so the same token and mount), and throws
the answer away: the page cache keeps it. A page whose data did not move is found kept
and costs nothing; one whose data moved is computed once, within the report slots, and
an analyst asking for it meanwhile waits for that computation instead of starting
another (the page cache's single flight).
"""

from __future__ import annotations

import asyncio
import contextlib
from collections.abc import Awaitable, Callable, MutableMapping, Sequence
from typing import Any

from .page_cache import PageCache

__all__ = ["RefreshAhead", "morning_paths"]

Scope = MutableMapping[str, Any]
Message = MutableMapping[str, Any]
App = Callable[
    [Scope, Callable[[], Awaitable[Message]], Callable[[Message], Awaitable[None]]],
    Awaitable[None],
]

# What a request made in an analyst's stead takes of the analyst's: where and how it was
# asked, and the headers (its token and host); routing fills in the rest.
_MODEL_KEYS = frozenset(
    "type asgi http_version method scheme server client root_path headers app state "
    "extensions".split()
)

#: Seconds between two reads of the data version.
INTERVAL = 2.0
#: Seconds after the last analyst's request that the host goes on refreshing.
IDLE = 15 * 60.0


def morning_paths(reports: Sequence[str], saved_hrefs: Sequence[str]) -> tuple[str, ...]:
    """The first page, each report's default page and each saved report's, once each."""
    return tuple(dict.fromkeys(["/", *(f"/report/{name}" for name in reports), *saved_hrefs]))


class RefreshAhead:
    """ASGI middleware: notes each analyst's GET that was answered, and once asked for,
    keeps a background task refreshing ``paths`` when the data version moves."""

    def __init__(
        self,
        app: App,
        pages: PageCache,
        paths: Sequence[str],
        interval: float = INTERVAL,
        idle: float = IDLE,
    ) -> None:
        self.app = app
        self._pages = pages
        self._paths = tuple(paths)
        self._interval = interval
        self._idle = idle
        self._model: Scope | None = None  # the last answered GET, as the requests to make
        self._asked_at = 0.0
        self._task: asyncio.Task[None] | None = None
        self._mark: object = None
        #: Times the pages were asked for again after the data moved: begun, and done
        #: (one at a time, so a wave begun after another is done after it).
        self.started = 0
        self.waves = 0
        #: Why the last round failed, if it did.
        self.failure: Exception | None = None

    async def __call__(
        self,
        scope: Scope,
        receive: Callable[[], Awaitable[Message]],
        send: Callable[[Message], Awaitable[None]],
    ) -> None:
        if scope["type"] != "http" or scope.get("refresh_ahead") or scope["method"] != "GET":
            await self.app(scope, receive, send)
            return
        loop = asyncio.get_running_loop()
        self._asked_at = loop.time()
        if self._task is None or self._task.done():
            self._task = loop.create_task(self._refresh())

        async def noted(message: Message) -> None:
            if message["type"] == "http.response.start" and message["status"] == 200:
                self._model = {k: v for k, v in scope.items() if k in _MODEL_KEYS}
            await send(message)

        await self.app(scope, receive, noted)

    async def _refresh(self) -> None:
        loop = asyncio.get_running_loop()
        while loop.time() - self._asked_at <= self._idle:
            await asyncio.sleep(self._interval)
            try:
                await self._refresh_once()
            except Exception as exc:  # the next round tries again
                self.failure = exc

    async def _refresh_once(self) -> None:
        reading = await self._pages.reading()
        if reading is None or self._model is None:
            return
        version = reading.version
        # What tells the data moved: the counters and layout, else the WAL position.
        mark: tuple[object, ...] = (version.scope, version.counters, version.layout)
        if version.counters is None:
            mark = (version.scope, version.position)
        if mark == self._mark:
            return
        self._mark = mark  # the first time too: the pages may be older than this
        self.started += 1
        for path in self._paths:
            await self._ask(path)
        self.waves += 1

    async def _ask(self, path: str) -> None:
        """Ask for ``path`` as the last analyst's request asked; the answer is dropped."""
        assert self._model is not None
        route, _, query = path.partition("?")
        scope = {
            **self._model,
            "path": route,
            "raw_path": route.encode(),
            "query_string": query.encode(),
            "refresh_ahead": True,
        }
        sent = False
        never = asyncio.Event()

        async def receive() -> Message:
            nonlocal sent
            if not sent:
                sent = True
                return {"type": "http.request", "body": b"", "more_body": False}
            await never.wait()  # nobody leaves: the page is computed whole
            return {"type": "http.disconnect"}

        async def drop(message: Message) -> None:
            return None

        with contextlib.suppress(Exception):  # a failing page fails again when asked
            await self.app(scope, receive, drop)
