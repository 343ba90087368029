"""Stopping the web host: Ctrl-C (or SIGTERM) cancels the reports that are running and
ends the downloads that are open, before uvicorn waits for their responses, so that the
host stops in the time a cancel takes rather than the time the slowest query or the
slowest client would; uvicorn then raises the signal again, and the command ends as it
does on an interrupt (130, or 143 for SIGTERM).

A download whose client reads slowly, or not at all, waits for room in the socket's
buffer, which may never come: what has not finished ``STOP_GRACE`` seconds after the
signal is cancelled (uvicorn's graceful-shutdown timeout).
"""

from __future__ import annotations

import uvicorn

from .report_slots import ReportSlots

__all__ = ["STOP_GRACE", "ReportServer"]

#: Seconds the responses under way have to finish once the host is stopping.
STOP_GRACE = 2.0


class ReportServer(uvicorn.Server):
    """uvicorn's server, cancelling the running reports of ``slots`` on a signal and
    cutting off what is still being sent ``STOP_GRACE`` seconds later."""

    def __init__(self, config: uvicorn.Config, slots: ReportSlots):
        if config.timeout_graceful_shutdown is None:
            config.timeout_graceful_shutdown = STOP_GRACE
        super().__init__(config)
        self._slots = slots

    def handle_exit(self, sig, frame) -> None:
        self._slots.cancel_all()
        super().handle_exit(sig, frame)
