"""``reports digest``: the morning's news of a window (default: the last 7 whole days):
new problems, persistent ones, the biggest movers by impact and the data's health, as a
table, Markdown, an HTML e-mail body or JSON. Exit 3 when anything new is found, for
cron; ``--post URL`` sends the JSON afterwards."""

from __future__ import annotations

import argparse
import datetime as dt
from collections.abc import Callable
from typing import Any

from .errors import UsageError
from .options import add_cache_options, read_date_option, read_period_option

__all__ = ["EXIT_NEW", "add_parser", "run_digest"]

#: Something new was found.
EXIT_NEW = 3
FORMATS = ("table", "markdown", "html", "json")


def _window(args: argparse.Namespace) -> tuple[dt.date, dt.date]:
    """The digest's window: the dates asked for, checked as a report's are, else the last
    7 whole days."""
    from ..core import ReportRequest, RequestError
    from ..core.digest.compose import digest_window

    if not (args.start or args.end or args.period):
        return digest_window()
    try:
        checked = ReportRequest(
            "approval", start=args.start, end=args.end, period=args.period
        ).check()
    except RequestError as exc:
        raise UsageError(str(exc), "reports digest") from None
    return checked.start, checked.end


def run_digest(args: argparse.Namespace, progress: Any) -> int:
    from ..core.digest.compose import disk_kept_digest, kept_digest
    from ..render import digest_text
    from .arguments import cache_options, database_options
    from .database import database, query_errors
    from .digest_post import post_json
    from .stdout import write_stdout

    start, end = _window(args)
    given = database_options(args)
    cache = cache_options(args)
    with database(given, progress) as db, query_errors():
        with progress.step(f"reading the digest of {start} to {end}"):
            if cache is not None:
                digest = disk_kept_digest(db, start, end, cache)
            else:
                digest = kept_digest(db, start, end)
    base = args.base_url.rstrip("/") if args.base_url else ""
    shown = {
        "table": lambda: digest_text.digest_table(digest),
        "markdown": lambda: digest_text.digest_markdown(digest, base),
        "html": lambda: digest_text.digest_html(digest, base),
        "json": lambda: digest_text.digest_json(digest),
    }[args.format]()
    write_stdout(shown.rstrip("\n") + "\n")
    if args.post:
        lines = [line for _, section in digest.sections() for line in section]
        text = "\n".join(digest_text.line_summary(line) for line in lines)
        post_json(args.post, {**digest.as_json(), "text": text or "nothing to report"})
    return EXIT_NEW if digest.new else 0


def _post_url(text: str) -> str:
    from .digest_post import read_post_url

    try:
        return read_post_url(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def add_parser(
    commands: Any, add_database_options: Callable[[argparse.ArgumentParser], None]
) -> None:
    digest = commands.add_parser(
        "digest",
        help="new and persistent problems, the biggest movers and the data's health "
        "(exit 3 if anything is new)",
        description="Reads a window (default: the last 7 whole days) and lists the ratios "
        "the color tables mark bad, new ones first, then those bad in the 4 weeks before "
        "too (persistent), then the MIDs whose approval moved most against the window "
        "before, by the approvals moved, then the data's health: orders on closed MIDs, on "
        "disabled gateways, orders the reports cannot place, processors whose approval "
        "and mtd figures disagree. Each line has its evidence and the report page that "
        "shows it. Exit status: 0 nothing new, 3 something new. See docs/digest.md.",
    )
    dates = digest.add_argument_group("window (default: the last 7 whole days)")
    dates.add_argument("--start", type=read_date_option, metavar="DATE", help="first day")
    dates.add_argument("--end", type=read_date_option, metavar="DATE", help="last day")
    dates.add_argument("--period", type=read_period_option, metavar="NAME", help="a period")
    digest.add_argument(
        "--format", choices=FORMATS, default="table", help="how to print it (default: table)"
    )
    digest.add_argument(
        "--post",
        type=_post_url,
        metavar="URL",
        help="after printing, POST the JSON (with a 'text' member: one line per finding, "
        "as chat webhooks take it) to URL; a failed send is one line on stderr",
    )
    digest.add_argument(
        "--base-url",
        metavar="URL",
        help="the address of 'reports web', put before the links of Markdown and HTML",
    )
    add_database_options(digest)
    add_cache_options(digest)
