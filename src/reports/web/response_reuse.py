"""Downloads and charts reused while the data is unchanged, as pages are (see
page_cache): a CSV, JSON, workbook or chart is kept as the bytes it sent, under the
query texts of its request, the rest of its address and the data version its queries
read, when that version held still from before the first query to after the last.

A response is recorded as it is sent, and kept only when it was sent whole and is no
larger than ``keep_limit``; a larger one (a streamed download of millions of rows) is
computed each time, within its bounds, without being held in memory.
"""

from __future__ import annotations

import dataclasses
from collections.abc import AsyncIterable, AsyncIterator, Awaitable, Callable
from typing import TYPE_CHECKING, TypeAlias

from starlette.requests import Request
from starlette.responses import Response, StreamingResponse

from .common_responses import report_or_404
from .host_state import host_state
from .page_cache import PageToKeep
from .running import VersionRecord

if TYPE_CHECKING:
    from reports.core.store.result_cache import DataVersion

__all__ = ["KeptResponse", "Recorded", "reusing"]

#: A route's handler that records in its VersionRecord (None: nothing to record) the
#: data version its queries read.
Recorded = Callable[[Request, VersionRecord | None], Awaitable[Response]]
#: A piece of a streamed body, as Starlette takes it.
Chunk: TypeAlias = str | bytes | memoryview


@dataclasses.dataclass(frozen=True)
class KeptResponse:
    body: bytes
    media_type: str | None
    headers: tuple[tuple[str, str], ...]

    def response(self) -> Response:
        return Response(self.body, media_type=self.media_type, headers=dict(self.headers))


def _kept_headers(response: Response) -> tuple[tuple[str, str], ...]:
    # Length and type are set anew for the kept body.
    skipped = {"content-length", "content-type"}
    return tuple((k, v) for k, v in response.headers.items() if k.lower() not in skipped)


def reusing(handler: Recorded) -> Callable[[Request], Awaitable[Response]]:
    """The route of ``handler``, with its responses reused where its host keeps pages
    (else as it is)."""

    async def route(request: Request) -> Response:
        state = host_state(request)
        pages = state.pages
        if pages is None:
            return await handler(request, None)
        report = report_or_404(request)
        key = await pages.key(request, report, state.tintora)
        if key is None:
            return await handler(request, None)
        keep_limit = min(pages.store.max_bytes // 4, 16 * 2**20)

        async def reuse(kept, reading) -> Response:
            return kept.value.response()

        async def compute(keep, watch) -> Response:
            versions = VersionRecord()
            # Told of the browser's departure once nobody else waits (see page_cache).
            response = await handler(Request(request.scope, watch(request.receive)), versions)
            if response.status_code != 200:
                return response
            if isinstance(response, StreamingResponse):
                sent = response.body_iterator
                response.body_iterator = _recorded(sent, response, versions, keep, keep_limit)
            elif versions.version is not None and len(response.body) <= keep_limit:
                body = bytes(response.body)
                kept = KeptResponse(body, response.media_type, _kept_headers(response))
                keep(PageToKeep(kept, len(response.body) + 1024), versions.version)
            return response

        return await pages.answer((request.url.path, key), reuse, compute)

    return route


async def _recorded(
    sent: AsyncIterable[Chunk],
    response: StreamingResponse,
    versions: VersionRecord,
    keep: Callable[[PageToKeep, DataVersion], None],
    keep_limit: int,
) -> AsyncIterator[Chunk]:
    """The body ``sent`` of ``response`` as it is sent, kept once it was sent whole (its
    queries' version is known only then)."""
    parts: list[bytes] | None = []
    size = 0
    async for piece in sent:
        if parts is not None:
            data = piece.encode(response.charset) if isinstance(piece, str) else bytes(piece)
            size += len(data)
            if size <= keep_limit:
                parts.append(data)
            else:
                parts = None  # too large to keep: sent, not held
        yield piece
    version = versions.version
    if parts is not None and version is not None:
        body = b"".join(parts)
        kept = KeptResponse(body, response.media_type, _kept_headers(response))
        keep(PageToKeep(kept, size + 1024), version)
