"""Text on stdout, and the error that ends the command when stdout cannot take it.

Apart from ``emit`` so that --help and --version write through it without importing
what a result's output needs."""

from __future__ import annotations

import sys

from .errors import CommandError

__all__ = ["StdoutFailed", "write_stdout"]


class StdoutFailed(CommandError):
    """Writing to stdout failed (a full disk, a closed terminal); main makes sure that
    nothing is flushed there again at exit."""


def write_stdout(text: str) -> None:
    if sys.stdout is None:  # started with stdout closed (reports affid >&-)
        raise StdoutFailed("cannot write to stdout: it is closed")
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except BrokenPipeError:
        raise
    except OSError as exc:
        raise StdoutFailed(f"cannot write to stdout: {exc.strerror or exc}") from None
