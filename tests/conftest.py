"""What every test folder shares."""

from __future__ import annotations

import signal


def pytest_configure(config):
    """A run started in the background of a shell (``nohup scripts/test &``, a CI
    runner) inherits SIGINT ignored, and so would the commands the tests start: Ctrl-C
    is given back its default, as in a terminal, for the tests of what Ctrl-C does."""
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
