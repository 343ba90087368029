"""``reports web``: start the web host on this run's database and serve the report
pages until Ctrl-C. Nothing of the web stack is imported until the subcommand runs, so
the command works without the ``web`` extra."""

from __future__ import annotations

import ipaddress
import logging
import os
import re
import secrets
import sys
from urllib.parse import quote

from ..core.request.result_chunks import DEFAULT_ROW_CAP
from ..core.store.result_cache import DEFAULT_CACHE_BYTES
from ..database.urls import scrubbed
from ..web.startup import (
    DEFAULT_CACHE_MAX_AGE,
    DEFAULT_HEADER_TIMEOUT,
    DEFAULT_MAX_CONNECTIONS,
    DEFAULT_QUEUED_REPORTS,
    DEFAULT_RUNNING_REPORTS,
    token_problem,
)
from .about import database_label
from .arguments import database_options
from .database import database, given_read_policy
from .errors import CommandError, UsageError
from .saved import load_saved_reports

__all__ = ["ENV_TOKEN", "add_parser", "run_web", "token_problem"]

#: Environment variable read for the token when --token is not given.
ENV_TOKEN = "REPORTS_WEB_TOKEN"
DEFAULT_PORT = 8765


def _port(text: str) -> int:
    import argparse

    try:
        number = int(text)
    except ValueError:
        number = -1
    if not 1 <= number <= 65535:
        raise argparse.ArgumentTypeError(f"expected a port number 1-65535, got {text!r}")
    return number


def _positive_number(kind):
    import argparse

    def parse(text: str):
        try:
            number = kind(text)
        except ValueError:
            number = 0
        if not 0 < number < float("inf"):
            raise argparse.ArgumentTypeError(f"expected a positive number, got {text!r}")
        return number

    return parse


def add_parser(commands, add_database_options, build_parser) -> None:
    """Add the ``web`` subcommand to the command's subparsers; ``build_parser`` makes the
    command's parser, which reads the saved reports' options."""
    parser = commands.add_parser(
        "web",
        help="serve every report as a web page, on 127.0.0.1 unless --host is given",
        description="Serves a page per report (form, colored table, SQL, CSV and JSON "
        "downloads) until Ctrl-C, on 127.0.0.1. With --host the server is reachable "
        "from other machines, and with --root-path through a reverse proxy: then every "
        f"request must carry a token (--token or ${ENV_TOKEN}). Needs the web extra: "
        "pip install 'orvesta-reports[web]'.",
    )
    parser.add_argument(
        "--port", type=_port, default=DEFAULT_PORT, help=f"port (default {DEFAULT_PORT})"
    )
    parser.add_argument(
        "--host",
        metavar="ADDRESS",
        help="address to listen on instead of 127.0.0.1; requires a token",
    )
    parser.add_argument(
        "--token",
        metavar="TEXT",
        help=f"token every request must carry (default: ${ENV_TOKEN}; required with --host)",
    )
    parser.add_argument(
        "--root-path",
        type=_root_path,
        metavar="PREFIX",
        default="",
        help="the path a reverse proxy serves the pages under and strips before passing "
        "a request on (/reports): every link is made under it; requires a token",
    )
    parser.add_argument(
        "--header-timeout",
        type=_positive_number(float),
        metavar="SECONDS",
        default=DEFAULT_HEADER_TIMEOUT,
        help="close a connection that has not sent a request's headers within this time "
        f"(default {DEFAULT_HEADER_TIMEOUT:g})",
    )
    parser.add_argument(
        "--max-connections",
        type=_positive_number(int),
        metavar="N",
        default=DEFAULT_MAX_CONNECTIONS,
        help="open connections served at a time; more are answered 503 at once "
        f"(default {DEFAULT_MAX_CONNECTIONS})",
    )
    parser.add_argument(
        "--presets",
        metavar="FILE",
        help="the saved reports to list on the index page (default: reports.toml here, "
        "else in $XDG_CONFIG_HOME/reports/)",
    )
    parser.add_argument(
        "--max-reports",
        type=_positive_number(int),
        metavar="N",
        default=DEFAULT_RUNNING_REPORTS,
        help=f"reports run at a time (default {DEFAULT_RUNNING_REPORTS})",
    )
    parser.add_argument(
        "--report-queue",
        type=_count,
        metavar="N",
        default=DEFAULT_QUEUED_REPORTS,
        help="reports waiting for a turn; more are answered 503 at once "
        f"(default {DEFAULT_QUEUED_REPORTS})",
    )
    parser.add_argument(
        "--max-rows",
        type=_positive_number(int),
        metavar="N",
        default=DEFAULT_ROW_CAP,
        help="most rows a sorted or whole page, a chart or a sorted download may hold "
        f"(default {DEFAULT_ROW_CAP:,}); other downloads stream every row",
    )
    parser.add_argument(
        "--cache-size",
        type=_count,
        metavar="MB",
        default=DEFAULT_CACHE_BYTES // 2**20,
        help="megabytes of results kept and reused while the database has written no "
        f"change since (default {DEFAULT_CACHE_BYTES // 2**20}; 0: none)",
    )
    parser.add_argument(
        "--cache-max-age",
        type=_positive_number(float),
        metavar="SECONDS",
        default=DEFAULT_CACHE_MAX_AGE,
        help="reuse a kept page, chart or download for at most this long (default "
        f"{DEFAULT_CACHE_MAX_AGE:g}): views and functions that read the clock, unlogged, "
        "temporary and foreign tables change without the database writing a change; see "
        "'The result cache' in docs/web.md",
    )
    add_database_options(parser)
    parser.set_defaults(build_parser=build_parser)


def _root_path(text: str) -> str:
    import argparse

    prefix = text.strip().rstrip("/")
    # It is written into every link: a path of plain segments, nothing a URL reads otherwise.
    segments = prefix.split("/")[1:]
    if prefix and (
        not re.fullmatch(r"(/[A-Za-z0-9._~-]+)+", prefix) or {".", ".."} & set(segments)
    ):
        raise argparse.ArgumentTypeError(
            f"expected a path such as /reports (segments of letters, digits and -._~), got {text!r}"
        )
    return prefix


def _count(text: str) -> int:
    import argparse

    if not (text.strip().isascii() and text.strip().isdigit()):  # not "²", "٣"
        raise argparse.ArgumentTypeError(f"expected a whole number 0 or more, got {text!r}")
    return int(text)


def _is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _check_token(token: str) -> None:
    problem = token_problem(token)
    if problem:
        raise UsageError(problem)


class _PasswordFilter(logging.Filter):
    """Keeps the database's password out of the server's log lines."""

    def filter(self, record: logging.LogRecord) -> bool:
        record.msg = scrubbed(record.getMessage())
        record.args = None
        record.__dict__.pop("color_message", None)  # uvicorn's colored copy of msg
        return True


def run_web(args, progress) -> None:
    token = args.token if args.token is not None else os.environ.get(ENV_TOKEN)
    if token is not None:
        _check_token(token)
    host = args.host or "127.0.0.1"
    # A prefix means a proxy passes requests on: from other machines, whatever the address.
    reachable = f"--host {host}" if not _is_loopback(host) else args.root_path and "--root-path"
    if reachable and not token:
        raise UsageError(
            f"{reachable} makes the reports reachable from other machines: give a token "
            f"with --token or ${ENV_TOKEN} (for example: {ENV_TOKEN}={secrets.token_urlsafe(16)})"
        )
    _, presets = load_saved_reports(args.presets, args.build_parser)
    try:
        import uvicorn

        from reports.core.store.result_cache import ResultCache
        from reports.web.app import LOOPBACK_HOSTS, create_app
        from reports.web.report_slots import ReportSlots
        from reports.web.saved import saved_links
        from reports.web.serving import CannotListen, bounded_protocol, listening_socket
        from reports.web.stopping import ReportServer
    except ImportError as exc:
        raise UsageError(
            f"the web host needs the web extra ({exc.name} is missing): "
            "pip install 'orvesta-reports[web]'"
        ) from None
    target = database_options(args)
    # Before the database: a busy port ends the command at once.
    try:
        sock = listening_socket(host, args.port)
    except CannotListen as exc:
        raise CommandError(str(exc)) from None
    try:
        # Not pinned to one server: the pages spread over every server the URL names.
        with database(target, progress, pinned=False) as db:
            allowed = LOOPBACK_HOSTS if _is_loopback(host) else None
            app = create_app(
                db.engine,
                token=token,
                database_label=database_label(target, db.engine),
                saved=saved_links(presets.values()),
                read_policy=given_read_policy(target),
                allowed_hosts=allowed,
                slots=ReportSlots(args.max_reports, args.report_queue),
                row_cap=args.max_rows,
                result_cache=(
                    ResultCache(args.cache_size * 2**20, max_age=args.cache_max_age)
                    if args.cache_size
                    else None
                ),
            )
            shown = f"[{host}]" if ":" in host else host
            address = f"http://{shown}:{args.port}/"
            print(address + (f"?token={quote(token, safe='')}" if token else ""), flush=True)
            print("serving the reports; press Ctrl-C to stop", file=sys.stderr, flush=True)
            config = uvicorn.Config(
                app,
                http=bounded_protocol(args.header_timeout, args.max_connections),
                log_level="warning",
                lifespan="off",
                root_path=args.root_path,
            )
            for name in ("uvicorn", "uvicorn.error", "uvicorn.access"):
                logging.getLogger(name).addFilter(_PasswordFilter())
            ReportServer(config, app.state.report_slots).run(sockets=[sock])
    finally:
        sock.close()
