"""Pages reused while the data is unchanged.

A page is kept under the query texts it ran (the report's own, a retry's, the companion
count query, both windows of a comparison), the rest of its address (sorting, rows,
roll-up, ...) and the data version of the server that answered (see
reports.requests.result_cache): the position is read on the page's own connection
before its first query and again after its last, and the page is kept only when the two
agree and no write was in progress.

A request is answered from a kept page when the data version read *after the request
arrived* is the one the page was kept under: the database has written nothing since the
page's queries ran, so it shows what the database holds. Those reads are shared: every
request that arrives while one read runs waits for the next one, so that a team asking
for pages at once costs one short statement per round trip, not one per page. The read
takes a pooled connection, not one of the report threads. A server that does not answer
it within ``VERSION_WAIT`` seconds is asked no more until it has; meanwhile pages are
computed as without a cache, within their own bounds.

Identical requests that arrive while the first is computed wait for it rather than
running its queries again, without holding a report's place; they then read the version
anew, and compute the page themselves where the data moved meanwhile.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import dataclasses
import datetime as dt
import gzip
import sys
from collections.abc import Awaitable, Callable, Hashable

from starlette.concurrency import run_in_threadpool
from starlette.responses import Response

from reports.database.replicas import ReadPolicy, StaleStandby, read_server_facts
from reports.requests import ComparedRequest, RequestError
from reports.requests.result_cache import (
    DataVersion,
    Kept,
    ResultCache,
    read_data_version,
    texts_key,
)

from .bad_values import undecodable_field
from .form import ReportForm

__all__ = [
    "VERSION_WAIT",
    "PageCache",
    "PageToKeep",
    "page_bytes",
    "page_key",
    "ReusedHTML",
    "reused_html",
]

#: Seconds a request waits for the data version before its page is computed afresh.
VERSION_WAIT = 3.0

#: Host addresses (the base URL its links are made from) a kept page is rendered for.
_MOST_ADDRESSES = 4


def page_key(request, report, tintora_class) -> Hashable | None:
    """What a page of ``report`` is kept under: the query texts ``request`` runs and
    the rest of its address; None for a request the page refuses (it says why)."""
    if undecodable_field(request.scope.get("query_string", b"")):
        return None
    form = ReportForm.from_query(report.name, request.query_params)
    try:
        checked, _ = form.checked(tintora_class)
    except RequestError:
        return None
    # The report's own text(s) and the address determine what else the page runs (a
    # retry, the companion count query): both are made from the same arguments.
    windows = (checked.now, checked.then) if isinstance(checked, ComparedRequest) else (checked,)
    texts = texts_key(tuple(window.sql for window in windows))
    return (report.name, texts, tuple(request.query_params.multi_items()))


def page_bytes(context: dict) -> int:
    """About the memory a kept page holds: its table's HTML (in the context, and in
    the page's HTML as reused), its SQL and a few kilobytes for the rest."""
    table = context["table"]
    texts = (table.body, table.body, table.footer or "", context["shown_sql"])
    return sum(sys.getsizeof(text) for text in texts) + 32768


@dataclasses.dataclass(frozen=True)
class ReusedHTML:
    """A kept page's HTML as reused, and the same compressed."""

    html: bytes
    gzipped: bytes

    def response(self, accept_encoding: str) -> Response:
        if "gzip" in accept_encoding.lower():
            headers = {"Content-Encoding": "gzip", "Vary": "Accept-Encoding"}
            return Response(self.gzipped, media_type=_HTML, headers=headers)
        return Response(self.html, media_type=_HTML, headers={"Vary": "Accept-Encoding"})


_HTML = "text/html; charset=utf-8"


def reused_html(kept: Kept, address: str, render: Callable[[dict], str]) -> ReusedHTML:
    """The HTML of the page ``kept`` as reused at this host's ``address`` (it says when
    the page was computed and how long that took), made with ``render`` (a template
    context to HTML) once per address."""
    context = {**kept.value, "reused_from": kept.computed_at}
    html = render(context).encode()
    made = ReusedHTML(html, gzip.compress(html, compresslevel=6, mtime=0))
    rendered = kept.value["rendered"]
    if len(rendered) < _MOST_ADDRESSES:
        rendered.setdefault(address, made)
    return made


@dataclasses.dataclass
class PageToKeep:
    """What a computed page hands back to be kept: its template context (without the
    request) and an estimate of the memory it holds."""

    context: dict
    nbytes: int


class PageCache:
    """Kept pages of one host: ``store`` bounds them, ``engine`` (the pages' engine)
    answers the version reads, ``policy`` refuses a standby too far behind."""

    def __init__(self, store: ResultCache, engine, policy: ReadPolicy | None):
        self.store = store
        self._engine = engine
        self._policy = policy
        # Keys are made by threads of their own: among the dozens of a busy host's pool,
        # a request that is answered in a millisecond would wait its turn for the
        # interpreter behind threads rendering whole pages.
        self._keys = concurrent.futures.ThreadPoolExecutor(2, thread_name_prefix="page-keys")
        self._next: asyncio.Future | None = None  # the read the next requests share
        self._reading_since: float | None = None  # when the running read began
        self._reading: asyncio.Future | None = None
        self._computing: dict[Hashable, asyncio.Event] = {}

    async def key(self, request, report, tintora_class) -> Hashable | None:
        """``page_key`` of ``request``, made off the event loop."""
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(self._keys, page_key, request, report, tintora_class)

    async def answer(
        self,
        key: Hashable,
        reuse: Callable[[Kept, DataVersion], Awaitable],
        compute: Callable[[Callable[[PageToKeep, DataVersion], None]], Awaitable],
    ):
        """The page kept under ``key`` for the data as it is now, given to ``reuse``, or
        the one ``compute(keep)`` makes (it calls ``keep`` when its queries read one
        unchanged data version)."""
        for waited in (False, True):
            version = await self.version()
            if version is None:
                return await compute(_not_kept)
            kept = self.store.kept(version, key)
            if kept is not None:
                return await reuse(kept, version)
            computing = self._computing.get(key)
            if computing is None or waited:
                break
            await computing.wait()
        computing = asyncio.Event()
        self._computing.setdefault(key, computing)

        def keep(page: PageToKeep, at: DataVersion) -> None:
            now = dt.datetime.now(dt.timezone.utc)
            self.store.keep(at, key, page.context, page.nbytes, now)

        try:
            return await compute(keep)
        finally:
            if self._computing.get(key) is computing:
                del self._computing[key]
            computing.set()

    async def version(self) -> DataVersion | None:
        """The data version, read by a statement that began after this call; None when
        the server is slow to answer, or is a standby further behind than allowed."""
        loop = asyncio.get_running_loop()
        if self._reading_since is not None and loop.time() - self._reading_since > VERSION_WAIT:
            return None  # the server is not answering: do not pile up behind it
        if self._next is None:
            self._next = loop.create_future()
            loop.create_task(self._read_when_free(self._next))
        try:
            return await asyncio.wait_for(asyncio.shield(self._next), VERSION_WAIT)
        except asyncio.TimeoutError:
            return None

    async def _read_when_free(self, shared: asyncio.Future) -> None:
        if self._reading is not None:  # one read at a time; this one starts after it
            await asyncio.wait([self._reading])
        self._next = None  # requests arriving from now on share the read after this one
        self._reading, self._reading_since = shared, asyncio.get_running_loop().time()
        try:
            shared.set_result(await run_in_threadpool(self._read))
        except Exception:  # a failing server: every waiting page is computed as usual
            shared.set_result(None)
        finally:
            self._reading = self._reading_since = None

    def _read(self) -> DataVersion | None:
        with self._engine.connect() as connection:
            dbapi = connection.connection.dbapi_connection
            version = read_data_version(dbapi)
            if self._policy is not None and self._policy.max_lag is not None:
                try:
                    read_server_facts(dbapi).check(self._policy)
                except StaleStandby:
                    return None
            return version


def _not_kept(page: PageToKeep, at: DataVersion) -> None:
    """Without a version read in time, a computed page is not kept."""
