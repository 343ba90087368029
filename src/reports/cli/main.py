"""The entry point: parse, run the chosen command, turn every ending into an exit status
and at most one line on stderr."""

from __future__ import annotations

import contextlib
import importlib
import os
import sys
import traceback
from collections.abc import Callable, Sequence

from ..core.request.catalog import REPORTS
from ..database.urls import scrubbed
from ..render.progress import Progress
from .completion import complete_if_asked
from .errors import EXIT_FAILED, CommandError, UsageError
from .parser import build_parser
from .signals import interrupt_status, terminate_as_interrupt
from .stdout import StdoutFailed

__all__ = ["main"]

# Each command's runner as "module:function" of this package, imported once the command
# line is parsed: --version, --help, a completion and a refused argument import none of
# them, and so none of pandas, SQLAlchemy or the modules that they import.
_COMMANDS: dict[str, str] = {
    **dict.fromkeys(REPORTS, "commands:run_report"),
    "columns": "columns:run_columns",
    "completion": "completion:run_completion",
    "colors": "commands:run_colors",
    "values": "values:run_values",
    "run": "saved:run_saved",
    "serve": "servers:run_serve",
    "stop": "servers:run_stop",
    "web": "web:run_web",
    "check-helpers": "check_helpers:run_check_helpers",
    "check": "check:run_check",
    "doctor": "doctor:run_doctor",
    "cache": "write_counters:run_cache",
    "digest": "digest:run_digest",
}


def _runner(command: str) -> Callable:
    module, _, name = _COMMANDS[command].partition(":")
    return getattr(importlib.import_module(f"{__package__}.{module}"), name)


def _silence_stdout() -> None:
    """Point stdout at /dev/null, so that what is still buffered for a reader that went
    away (or a full disk) raises nothing when the interpreter flushes it at exit."""
    with contextlib.suppress(OSError, ValueError, AttributeError):
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())


def _unexpected(exc: BaseException, prog: str, progress: Progress, debug: bool) -> int:
    if debug:
        lines = traceback.format_exception(type(exc), exc, exc.__traceback__)
        sys.stderr.write(scrubbed("".join(lines)))
    doing = f" while {progress.failed}" if progress.failed else ""
    detail = f"{type(exc).__name__}: {exc}" if str(exc) else type(exc).__name__
    hint = "" if debug else " (--debug shows the traceback)"
    print(scrubbed(f"{prog}: error: unexpected failure{doing}: {detail}{hint}"), file=sys.stderr)
    return EXIT_FAILED


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command with ``argv`` (default: the process arguments); the exit status."""
    argv = list(sys.argv[1:] if argv is None else argv)
    parser = build_parser()
    complete_if_asked(parser)
    progress = Progress()
    command = None
    debug = "--debug" in argv  # before parsing, so that a failure in it shows too
    try:
        with terminate_as_interrupt():
            args, extras = parser.parse_known_args(argv)
            command = args.command
            if extras:
                # Named here rather than by argparse, so that the message names the command.
                prog = f"reports {command}" if command else "reports"
                raise UsageError(
                    f"unrecognized arguments: {' '.join(extras)} (see '{prog} --help')", prog
                )
            if command is None:
                raise UsageError(
                    f"name a command: {', '.join(REPORTS)}, columns, colors, serve or stop "
                    "(see 'reports --help')"
                )
            status = _runner(command)(args, progress)
        return status or 0
    except SystemExit as exc:  # --help
        return exc.code if isinstance(exc.code, int) else 0
    except CommandError as exc:
        if isinstance(exc, StdoutFailed):
            _silence_stdout()
        prog = exc.prog or (f"reports {command}" if command else "reports")
        print(scrubbed(f"{prog}: error: {exc}"), file=sys.stderr)
        return exc.status
    except KeyboardInterrupt as exc:
        print("reports: interrupted", file=sys.stderr)
        return interrupt_status(exc)
    except BrokenPipeError:
        # The reader went away (reports ... | head): end quietly, as other tools do.
        _silence_stdout()
        return EXIT_FAILED
    except Exception as exc:
        prog = f"reports {command}" if command else "reports"
        return _unexpected(exc, prog, progress, debug)
