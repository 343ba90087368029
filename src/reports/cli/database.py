"""The database of a run: a URL given with --db or the environment, or a sample
warehouse started for the run; and the database's failures as one line."""

from __future__ import annotations

import contextlib
import os
import sys
import types
from collections.abc import Iterator

from ..progress import Progress
from .catalog import ENV_URL, SAMPLE_SCALE, SERVE_MARKER
from .errors import CommandError, UsageError
from .signals import interruptible_queries

#: Seconds to wait for a database to answer, unless the URL sets connect_timeout.
CONNECT_TIMEOUT = 15


def database_message(exc: BaseException) -> str:
    """The database's own message for a failure, first line only."""
    orig = getattr(exc, "orig", None) or exc
    primary = getattr(getattr(orig, "diag", None), "message_primary", None)
    if primary:
        return primary.strip()
    text = str(orig).strip()
    return text.splitlines()[0].strip() if text else type(orig).__name__


def database_url(args) -> tuple[str, str] | None:
    """The URL to use and where it came from, or None for a sample database. An empty
    URL (``--db "$UNSET"``) is refused rather than taken as "no URL", so that a run
    never falls back to sample numbers by accident."""
    given = getattr(args, "db", None)
    if given is not None:
        if not given.strip():
            raise UsageError("--db is empty (leave it out for the sample database)")
        return given.strip(), "--db"
    if ENV_URL in os.environ:
        if not os.environ[ENV_URL].strip():
            raise UsageError(f"{ENV_URL} is set but empty (unset it for the sample database)")
        return os.environ[ENV_URL].strip(), ENV_URL
    return None


def create_report_engine(url, *, connect_args: dict | None = None):
    """The SQLAlchemy engine that the reports of a run read through: every engine the
    command hands to a report is made here."""
    import sqlalchemy

    from ..session_settings import configure_report_engine

    engine = sqlalchemy.create_engine(url, connect_args=connect_args or {})
    configure_report_engine(engine)
    return engine


def connect(url_text: str, source: str, progress: Progress):
    """An engine for ``url_text``, once a connection was made: a database that cannot
    be reached ends the command here, before the report runs."""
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
    timeout = CONNECT_TIMEOUT
    if "connect_timeout" in url.query:
        with contextlib.suppress(ValueError):
            timeout = float(url.query["connect_timeout"])
    try:
        engine = create_report_engine(url)
    except (sqlalchemy.exc.ArgumentError, ImportError) as exc:
        raise UsageError(f"{source}: {exc}") from None
    shown = url.render_as_string(hide_password=True)
    try:
        with (
            progress.step(f"connecting to {shown}"),
            interruptible_queries(connect_timeout=timeout),
            engine.connect() as connection,
        ):
            connection.exec_driver_sql("select 1")
    except sqlalchemy.exc.DBAPIError as exc:
        engine.dispose()
        raise CommandError(f"cannot reach the database {shown}: {database_message(exc)}") from None
    except BaseException:
        engine.dispose()
        raise
    return engine


def remove_leftovers() -> None:
    """Remove the sample databases of this user's runs that were killed (kill -9 runs no
    clean-up), saying so on stderr; servers left running by ``serve --detach`` stay."""
    from reports.pg import PostgresCommandError, leftover_clusters, remove_cluster

    for directory in leftover_clusters():
        if (directory / SERVE_MARKER).exists():
            continue
        try:
            remove_cluster(directory)
        except (PostgresCommandError, OSError) as exc:
            print(f"reports: could not remove {directory}: {exc}", file=sys.stderr)
            continue
        print(f"reports: removed the sample database of a killed run: {directory}", file=sys.stderr)


@contextlib.contextmanager
def started_sample(scale: int, progress: Progress, *, partitioned: bool = False):
    """A running embedded PostgreSQL cluster holding the sample warehouse (its
    time-ordered tables in month partitions with ``partitioned``); the caller stops it."""
    from reports import warehouse
    from reports.pg import EmbeddedPostgres, PostgresCommandError, PostgresNotFoundError

    remove_leftovers()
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
            # Streamed a chunk at a time: the command's memory does not grow with --scale.
            warehouse.fill(server.engine, scale=scale, partitioned=partitioned)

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
        scale = args.scale or SAMPLE_SCALE
        # Always said, also off a terminal: sample numbers must never pass for real ones.
        print(
            f"reports: running on a generated sample warehouse ({scale} orders), not on "
            f"real data; give --db URL or set {ENV_URL} for a real database",
            file=sys.stderr,
            flush=True,
        )
        with started_sample(scale, progress) as server:
            server.engine.dispose()  # the loader's; the report gets an engine of its own
            engine = create_report_engine(server.url)
            try:
                yield types.SimpleNamespace(engine=engine)
            finally:
                engine.dispose()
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
