"""``reports doctor``: whether a warehouse holds what the reports read, checked read-only
from its catalog, one line per finding; exit 1 when a report would fail.

What is checked, and how, is reports.database.doctor_checks; this module connects, gathers
each report's query text for the plans and writes the findings."""

from __future__ import annotations

import contextlib

__all__ = ["add_parser", "run_doctor"]


def add_parser(commands, add_database_options, add_output_options) -> None:
    doctor = commands.add_parser(
        "doctor",
        help="check that a warehouse holds what the reports read, read-only",
        description="Checks, in one read-only transaction, that every relation and column "
        "the six reports and the color tables read exists with a usable type and that the "
        "role may read it; which of the sample's indexes the warehouse has and which "
        "indexes each report's plan would read (the queries are planned, never run); the "
        "server's version and the settings the reports' sessions change. One line per "
        "finding: ok, warning (slower, or a page left uncolored) or error (a report would "
        "fail). Exit status 1 when there is an error. See docs/warehouse.md.",
    )
    add_database_options(doctor)
    add_output_options(doctor)


@contextlib.contextmanager
def _engine(given, progress):
    """A plain engine on the database ``given`` names (or a sample started for the
    run): none of the reports' session settings, which the check itself tries."""
    import sys

    import sqlalchemy

    from ..core import database_message
    from ..database.engines import create_plain_engine
    from .database import CONNECT_TIMEOUT, started_sample
    from .database_url import parse_target, require_spreading_libpq
    from .defaults import ENV_URL, SAMPLE_SCALE
    from .errors import CommandError, UsageError

    if given.url is None:
        scale = given.scale or SAMPLE_SCALE
        print(
            f"reports: checking a generated sample warehouse ({scale} orders), not a "
            f"database of yours; give --db URL or set {ENV_URL}",
            file=sys.stderr,
            flush=True,
        )
        with started_sample(scale, progress) as server:
            try:
                yield server.engine
            finally:
                with progress.step("stopping the sample database"):
                    server.stop()
        return
    target = parse_target(*given.url)
    require_spreading_libpq(target)
    if target.option("connect_timeout") is None:
        target.connect_args["connect_timeout"] = str(CONNECT_TIMEOUT)
    try:
        engine = create_plain_engine(target.url, connect_args=target.connect_args)
    except (sqlalchemy.exc.ArgumentError, ImportError) as exc:
        raise UsageError(f"{given.url[1]}: {exc}") from None
    try:
        with progress.step(f"connecting to {target.shown}"), engine.connect():
            pass
    except sqlalchemy.exc.DBAPIError as exc:
        engine.dispose()
        raise CommandError(
            f"cannot reach the database {target.shown}: {database_message(exc)}"
        ) from None
    try:
        yield engine
    finally:
        engine.dispose()


def _query_texts() -> dict[str, list[str]]:
    """Per report, the texts it hands the database in turn at its defaults."""
    from ..core import REPORTS, ReportRequest

    return {name: list(ReportRequest(name).check().texts.attempts) for name in REPORTS}


def run_doctor(args, progress) -> int:
    import sys

    import pandas as pd

    from ..database.doctor_checks import (
        DOCS,
        ERROR,
        WARNING,
        plan_findings,
        read_only,
        warehouse_findings,
    )
    from .about import command_about
    from .arguments import command_words, database_options, output_options
    from .database import query_errors
    from .errors import EXIT_FAILED
    from .result_output import emit

    given = database_options(args)
    output = output_options(args)
    milliseconds = round(given.statement_seconds * 1000)
    timeout = None  # no limit: the sessions set none
    if milliseconds:
        timeout = f"{milliseconds // 1000}s" if milliseconds % 1000 == 0 else f"{milliseconds}ms"
    texts = _query_texts()
    with _engine(given, progress) as engine, query_errors():
        with progress.step("checking the warehouse"), engine.connect() as connection:
            read_only(connection)
            findings = warehouse_findings(connection, statement_timeout=timeout)
            findings += plan_findings(connection, texts)
            connection.rollback()
    records = [
        {"status": f.status, "check": f.check, "where": f.where, "what to do": f.todo}
        for f in findings
    ]
    frame = pd.DataFrame(records, columns=["status", "check", "where", "what to do"])
    about = command_about(command_words(args), given, rows=len(frame))
    emit(output, frame, labels=1, json_data=records, about=about, progress=progress)
    errors = sum(f.status == ERROR for f in findings)
    warnings = sum(f.status == WARNING for f in findings)
    counts = f"{errors} error{'s' * (errors != 1)}, {warnings} warning{'s' * (warnings != 1)}"
    if errors:
        print(f"reports doctor: {counts}: a report would fail (see {DOCS})", file=sys.stderr)
        return EXIT_FAILED
    print(f"reports doctor: {counts}: every report can run", file=sys.stderr)
    return 0
