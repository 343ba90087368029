"""The database of a run: a URL given with --db or the environment, or a sample
warehouse started for the run; and the database's failures as one line."""

from __future__ import annotations

import contextlib
import os
import types
from collections.abc import Iterator

from ..output import Progress
from .catalog import ENV_URL, SAMPLE_SCALE
from .errors import CommandError, UsageError


def database_message(exc: BaseException) -> str:
    """The database's own message for a failure, first line only."""
    orig = getattr(exc, "orig", None) or exc
    primary = getattr(getattr(orig, "diag", None), "message_primary", None)
    if primary:
        return primary.strip()
    text = str(orig).strip()
    return text.splitlines()[0].strip() if text else type(orig).__name__


def database_url(args) -> tuple[str, str] | None:
    """The URL to use and where it came from, or None for a sample database."""
    if getattr(args, "db", None):
        return args.db, "--db"
    if os.environ.get(ENV_URL, "").strip():
        return os.environ[ENV_URL].strip(), ENV_URL
    return None


def connect(url_text: str, source: str, progress: Progress):
    import sqlalchemy
    from sqlalchemy.engine import make_url

    try:
        url = make_url(url_text)
    except (sqlalchemy.exc.ArgumentError, ValueError):
        raise UsageError(
            f"{source} is not a database URL (expected postgresql://USER:PASSWORD@HOST/DATABASE)"
        ) from None
    backend = url.get_backend_name()
    if backend != "postgresql":
        raise UsageError(f"{source} names a {backend} database; the reports need PostgreSQL")
    connect_args = {}
    if url.get_driver_name() == "psycopg2" and "connect_timeout" not in url.query:
        connect_args["connect_timeout"] = 15
    try:
        engine = sqlalchemy.create_engine(url, connect_args=connect_args)
    except (sqlalchemy.exc.ArgumentError, ImportError) as exc:
        raise UsageError(f"{source}: {exc}") from None
    shown = url.render_as_string(hide_password=True)
    try:
        with progress.step(f"connecting to {shown}"), engine.connect() as connection:
            connection.exec_driver_sql("select 1")
    except sqlalchemy.exc.DBAPIError as exc:
        engine.dispose()
        raise CommandError(f"cannot reach the database {shown}: {database_message(exc)}") from None
    return engine


@contextlib.contextmanager
def started_sample(scale: int, progress: Progress):
    """A running embedded PostgreSQL cluster holding the sample warehouse; the caller
    stops it."""
    from reports import warehouse
    from reports.pg import EmbeddedPostgres, PostgresCommandError, PostgresNotFoundError

    server = EmbeddedPostgres()
    try:
        try:
            with progress.step("starting a sample PostgreSQL database"):
                server.start()
        except PostgresNotFoundError:
            raise CommandError(
                "no PostgreSQL server installed for the sample database (Debian package "
                "'postgresql'); install it or pass --db URL"
            ) from None
        except PostgresCommandError as exc:
            raise CommandError(f"could not start the sample database: {exc}") from None
        with progress.step(f"loading the sample warehouse ({scale} orders)"):
            warehouse.load(server.engine, scale=scale)
    except BaseException:
        with progress.step("stopping the sample database"):
            server.stop()
        raise
    yield server


@contextlib.contextmanager
def database(args, progress: Progress):
    """The database object the reports take (anything with ``engine``), for this run."""
    target = database_url(args)
    if target is None:
        with started_sample(args.scale or SAMPLE_SCALE, progress) as server:
            try:
                yield types.SimpleNamespace(engine=server.engine)
            finally:
                with progress.step("stopping the sample database"):
                    server.stop()
        return
    engine = connect(*target, progress)
    try:
        yield types.SimpleNamespace(engine=engine)
    finally:
        engine.dispose()


def check_database_options(args) -> None:
    target = database_url(args)
    if target is not None and getattr(args, "scale", None) is not None:
        raise UsageError(f"--scale is for the sample database and cannot be used with {target[1]}")


@contextlib.contextmanager
def query_errors(hint: str = "") -> Iterator[None]:
    import sqlalchemy

    try:
        yield
    except sqlalchemy.exc.DBAPIError as exc:
        message = database_message(exc)
        if hint and getattr(exc.orig, "pgcode", None) == "42703":  # undefined_column
            message += f" ({hint})"
        raise CommandError(f"the query failed: {message}") from None
