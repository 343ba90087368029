"""Stopping the web host: Ctrl-C (or SIGTERM) cancels the reports that are running
before uvicorn waits for their responses, so that the host stops in the time a cancel
takes rather than the time the slowest query would; uvicorn then raises the signal
again, and the command ends as it does on an interrupt (130, or 143 for SIGTERM)."""

from __future__ import annotations

import uvicorn

from .report_slots import ReportSlots

__all__ = ["ReportServer"]


class ReportServer(uvicorn.Server):
    """uvicorn's server, cancelling the running reports of ``slots`` on a signal."""

    def __init__(self, config: uvicorn.Config, slots: ReportSlots):
        super().__init__(config)
        self._slots = slots

    def handle_exit(self, sig, frame) -> None:
        self._slots.cancel_all()
        super().handle_exit(sig, frame)
