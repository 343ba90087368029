"""``reports web``: serve the report pages until Ctrl-C.

The command's parser registers it through ``add_parser`` and its entry point runs
``run_web``; nothing of the web stack is imported until the subcommand runs, so the
command works without the ``web`` extra.
"""

from __future__ import annotations

import ipaddress
import logging
import os
import secrets
import sys
from urllib.parse import quote

__all__ = ["ENV_TOKEN", "add_parser", "run_web", "token_problem"]

#: Environment variable read for the token when --token is not given.
ENV_TOKEN = "REPORTS_WEB_TOKEN"
DEFAULT_PORT = 8765
#: Seconds a client has to send a request's headers (see reports.web.serving).
DEFAULT_HEADER_TIMEOUT = 5.0
#: Open connections served at a time; more are answered 503 and closed.
DEFAULT_MAX_CONNECTIONS = 100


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


def add_parser(commands, add_database_options) -> None:
    """Add the ``web`` subcommand to the command's subparsers; ``add_database_options``
    is the command's own --db/--scale helper."""
    parser = commands.add_parser(
        "web",
        help="serve every report as a web page, on 127.0.0.1 unless --host is given",
        description="Serves a page per report (form, colored table, SQL, CSV and JSON "
        "downloads) until Ctrl-C, on 127.0.0.1. With --host the server is reachable "
        f"from other machines and every request must carry a token (--token or "
        f"${ENV_TOKEN}). Needs the web extra: pip install 'reports[web]'.",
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
    add_database_options(parser)


def _is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def token_problem(token: str) -> str | None:
    """Why ``token`` cannot be used, or None."""
    if not token.strip():
        return "the token is empty"
    # Headers and cookies carry Latin-1 at most, and a browser sends a cookie's or a
    # header's surrounding spaces differently than they were given: visible ASCII only.
    if not all("!" <= character <= "~" for character in token):
        return (
            "the token may hold only letters, digits and ASCII signs, no spaces or other "
            f"characters (for example: {secrets.token_urlsafe(16)})"
        )
    return None


def _check_token(token: str) -> None:
    from .command import UsageError

    problem = token_problem(token)
    if problem:
        raise UsageError(problem)


class _PasswordFilter(logging.Filter):
    """Keeps the database's password out of the server's log lines."""

    def filter(self, record: logging.LogRecord) -> bool:
        from reports.cli.urls import scrubbed

        record.msg = scrubbed(record.getMessage())
        record.args = None
        record.__dict__.pop("color_message", None)  # uvicorn's colored copy of msg
        return True


def run_web(args, progress) -> None:
    from . import command

    token = args.token if args.token is not None else os.environ.get(ENV_TOKEN)
    if token is not None:
        _check_token(token)
    host = args.host or "127.0.0.1"
    if not _is_loopback(host) and not token:
        raise command.UsageError(
            f"--host {host} makes the reports reachable from other machines: give a token "
            f"with --token or ${ENV_TOKEN} (for example: {ENV_TOKEN}={secrets.token_urlsafe(16)})"
        )
    try:
        import uvicorn

        from .app import LOOPBACK_HOSTS, create_app
        from .serving import bounded_protocol, listening_socket
    except ImportError as exc:
        raise command.UsageError(
            f"the web host needs the web extra ({exc.name} is missing): pip install 'reports[web]'"
        ) from None
    from reports.cli.database import check_database_options

    check_database_options(args)
    # Before the database: a busy port ends the command at once.
    sock = listening_socket(host, args.port)
    try:
        with command.sample_or_given_database(args, progress) as db:
            allowed = LOOPBACK_HOSTS if _is_loopback(host) else None
            app = create_app(
                db.engine,
                token=token,
                database_label=command.database_label(args),
                allowed_hosts=allowed,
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
            )
            for name in ("uvicorn", "uvicorn.error", "uvicorn.access"):
                logging.getLogger(name).addFilter(_PasswordFilter())
            uvicorn.Server(config).run(sockets=[sock])
    finally:
        sock.close()
