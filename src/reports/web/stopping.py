"""Stopping the web host: Ctrl-C (or SIGTERM) cancels the reports that are running and
ends the downloads that are open, before uvicorn waits for their responses, so that the
host stops in the time a cancel takes rather than the time the slowest query or the
slowest client would; uvicorn then raises the signal again, and the command ends as it
does on an interrupt (130, or 143 for SIGTERM).

A download whose client reads slowly, or not at all, waits for room in the socket's
buffer, which may never come: the connections still open ``STOP_GRACE`` seconds after
the signal are cut, and their responses end as they do when a client leaves. (uvicorn
would cancel their tasks at its graceful-shutdown timeout, and log each as a failure
with its traceback: that timeout is kept as a last resort, ``LAST_RESORT`` later.)
"""

from __future__ import annotations

import asyncio

import uvicorn

from .report_slots import ReportSlots

__all__ = ["LAST_RESORT", "STOP_GRACE", "ReportServer"]

#: Seconds the responses under way have to finish once the host is stopping.
STOP_GRACE = 2.0
#: Seconds after the cut before uvicorn cancels what still has not ended.
LAST_RESORT = 5.0


class ReportServer(uvicorn.Server):
    """uvicorn's server, cancelling the running reports of ``slots`` on a signal and
    cutting off what is still being sent ``STOP_GRACE`` seconds later."""

    def __init__(self, config: uvicorn.Config, slots: ReportSlots):
        self._grace = config.timeout_graceful_shutdown or STOP_GRACE
        # uvicorn annotates an int; it waits any number of seconds.
        config.timeout_graceful_shutdown = self._grace + LAST_RESORT  # type: ignore[assignment]
        super().__init__(config)
        self._slots = slots

    def handle_exit(self, sig, frame) -> None:
        self._slots.cancel_all()
        super().handle_exit(sig, frame)

    async def shutdown(self, sockets=None) -> None:
        cut = asyncio.get_running_loop().call_later(self._grace, self._cut_connections)
        try:
            await super().shutdown(sockets)
        finally:
            cut.cancel()

    def _cut_connections(self) -> None:
        for connection in list(self.server_state.connections):
            transport = getattr(connection, "transport", None)
            if transport is not None:  # closing or not: a close waits for the buffer
                transport.abort()
