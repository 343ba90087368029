"""Pages reused while the data is unchanged.

A page is kept under its result's key (see reports.core.store.cache_key: the query
texts it runs, both windows of a comparison, everything that shapes its rows), its form
and display choices (sorting, every row, ...), its mount and the data version of the
server that answered (see reports.core.store.result_cache): the position is read on the
page's own connection before its first query and again after its last, and the page is
kept only when the two agree and no write was in progress.

A request is answered from a kept page when the data version read *after the request
arrived* is the one the page was kept under: the database has written nothing since the
page's queries ran, so it shows what the database holds. Those reads are shared: every
request that arrives while one read runs waits for the next one, so that a team asking
for pages at once costs one short statement per round trip, not one per page. The read
takes a pooled connection, not one of the report threads. A server that does not answer
it within ``VERSION_WAIT`` seconds is asked no more until it has; meanwhile pages are
computed as without a cache, within their own bounds.

Identical requests that arrive while the first is computed wait for it rather than
running its queries again, without holding a report's place. The computation goes on
when the browser that asked first leaves, while any other waits for it (it is cancelled
once nobody does); those waiting then read the version anew and take the page kept.
Only where the data moved meanwhile is the page computed again, by one of them while
the others wait for that one; where the computation kept nothing (it failed, the data
moved while it ran, or the page is too large to keep), each computes its own, within
the report slots.

A reused page is sent as kept (see kept_pages), with the server that answered read by
the same shared statement as the version: a standby's lag is the one of the request.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import dataclasses
import datetime as dt
from collections.abc import Awaitable, Callable, Hashable

from starlette.concurrency import run_in_threadpool

from reports.core import RequestError
from reports.core.store.cache_key import result_key
from reports.core.store.result_cache import DataVersion, Kept, ResultCache, read_data_version
from reports.database.replicas import ReadPolicy, ServerFacts, StaleStandby, read_server_facts

from .bad_values import undecodable_field
from .form import ReportForm
from .links import mount_prefix

__all__ = [
    "PAGE_PARAMETERS",
    "VERSION_WAIT",
    "PageCache",
    "REUSE_HEADER",
    "PageToKeep",
    "Reading",
    "page_key",
]

#: Seconds a request waits for the data version before its page is computed afresh.
VERSION_WAIT = 3.0


#: What a page, download or chart shows besides its result: its form as sent (echoed
#: on the page and in its links), by field, and these parameters, by name.
PAGE_PARAMETERS = ("rows", "raw")


def page_key(request, report, tintora_class) -> str | None:
    """What a page of ``report`` is kept under: its result's key (see cache_key) with
    the page's own display choices, whatever the order of the query parameters; None for
    a request the page refuses (it says why)."""
    if undecodable_field(request.scope.get("query_string", b"")):
        return None
    form = ReportForm.from_query(report.name, request.query_params)
    try:
        checked, _ = form.checked(tintora_class)
    except RequestError:
        return None
    params = request.query_params
    return result_key(
        checked,
        "page",
        form=dataclasses.asdict(form),
        parameters={name: params.getlist(name) for name in PAGE_PARAMETERS},
        # A page's links are paths under its mount: one kept page per mount of this host.
        mount=mount_prefix(request.scope),
    )


@dataclasses.dataclass(frozen=True)
class Reading:
    """What the shared read found: the data version, and the server that answered where
    the pages name it (as running's ``_server`` decides), else None."""

    version: DataVersion
    server: ServerFacts | None


class _Flight:
    """One page being computed, and those waiting for it."""

    def __init__(self) -> None:
        self.done = asyncio.Event()
        self.kept = False
        self._waiting = 0
        self._nobody = asyncio.Event()
        self._nobody.set()

    async def wait(self) -> None:
        self._waiting += 1
        self._nobody.clear()
        try:
            await self.done.wait()
        finally:
            self._waiting -= 1
            if not self._waiting:
                self._nobody.set()

    def receive(self, receive: Callable[[], Awaitable[dict]]) -> Callable[[], Awaitable[dict]]:
        """The computing request's ``receive``, whose disconnect is told only once no
        other request waits for the page: until then the computation goes on for them."""

        async def shared() -> dict:
            message = await receive()
            if message["type"] == "http.disconnect":
                await self._nobody.wait()
            return message

        return shared


#: How a reused page or download was found: "kept", or "waited" for the computation of
#: an identical request.
REUSE_HEADER = "X-Reports-Reused"


@dataclasses.dataclass
class PageToKeep:
    """What a computed page hands back to be kept: its template context (without the
    request) and an estimate of the memory it holds."""

    context: object
    nbytes: int
    #: When the page was computed (None: now, as it is kept).
    computed_at: dt.datetime | None = None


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
        self._computing: dict[Hashable, _Flight] = {}

    async def key(self, request, report, tintora_class) -> str | None:
        """``page_key`` of ``request``, made off the event loop."""
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(self._keys, page_key, request, report, tintora_class)

    async def answer(
        self,
        key: Hashable,
        reuse: Callable[[Kept, Reading], Awaitable],
        compute: Callable[[Callable[[PageToKeep, DataVersion], None], Callable], Awaitable],
    ):
        """The page kept under ``key`` for the data as it is now, given to ``reuse``, or
        the one ``compute(keep, watch)`` makes: it calls ``keep`` when its queries read
        one unchanged data version, and listens for its browser's disconnect through
        ``watch(receive)`` (see _Flight.receive)."""
        waited: _Flight | None = None
        while True:
            reading = await self.reading()
            if reading is None:
                return await compute(_not_kept, _as_is)
            kept = self.store.kept(reading.version, key)
            if kept is not None:
                response = await reuse(kept, reading)
                # Said apart for whoever measures: found kept, or kept while it waited
                # for the identical computation.
                response.headers[REUSE_HEADER] = "waited" if waited is not None else "kept"
                return response
            flight = self._computing.get(key)
            # A computation that kept nothing (it failed, the data moved under it, its
            # page is too large to keep): each computes its own, within the report slots.
            if flight is None or (waited is not None and not waited.kept):
                break
            waited = flight
            await flight.wait()  # then the version anew: the data may have moved
        flight = _Flight()
        self._computing.setdefault(key, flight)

        def keep(page: PageToKeep, at: DataVersion) -> None:
            now = page.computed_at or dt.datetime.now(dt.timezone.utc)
            flight.kept = self.store.keep(at, key, page.context, page.nbytes, now)

        try:
            return await compute(keep, flight.receive)
        finally:
            if self._computing.get(key) is flight:
                del self._computing[key]
            flight.done.set()

    async def reading(self) -> Reading | None:
        """The data version and server, read by a statement that began after this call;
        None when the server is slow to answer, or is a standby further behind than
        allowed."""
        loop = asyncio.get_running_loop()
        if self._reading_since is not None and loop.time() - self._reading_since > VERSION_WAIT:
            return None  # the server is not answering: do not pile up behind it
        if self._next is None:
            self._next = loop.create_future()
            self._next_reader = loop.create_task(self._read_when_free(self._next))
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

    def _read(self) -> Reading | None:
        with self._engine.connect() as connection:
            dbapi = connection.connection.dbapi_connection
            version = read_data_version(dbapi)
            if self._policy is None:
                return Reading(version, None)
            facts = read_server_facts(dbapi)
            try:
                facts.check(self._policy)
            except StaleStandby:
                return None
            named = facts.standby or self._policy.name_primary
            return Reading(version, facts if named else None)


def _not_kept(page: PageToKeep, at: DataVersion) -> None:
    """Without a version read in time, a computed page is not kept."""


def _as_is(receive):
    return receive
