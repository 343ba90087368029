"""The database of a run: a URL given with --db or the environment, or a sample
warehouse started for the run; and the database's failures as one line."""

from __future__ import annotations

import contextlib
import dataclasses
import os
import sys
import types
from collections.abc import Iterator

from ..core import database_message, sqlstate
from ..database.engines import create_report_engine, pin_to_one_server
from ..database.replicas import DEFAULT_MAX_LAG
from ..database.urls import remember_passwords, scrubbed
from ..render.progress import Progress
from .defaults import ENV_URL, SAMPLE_SCALE, SAMPLE_SPAN_DAYS, SERVE_MARKER
from .errors import CommandError, UsageError

#: Seconds to wait for a database to answer, unless the URL sets connect_timeout.
CONNECT_TIMEOUT = 15
#: Environment variable read for the statement timeout when --statement-timeout is not
#: given.
ENV_STATEMENT_TIMEOUT = "REPORTS_STATEMENT_TIMEOUT"
#: Seconds a report's statement may run before the server cancels it: a report that
#: waits on a lock, or scans far more than meant, gives its connection back in the end.
DEFAULT_STATEMENT_TIMEOUT = 300
#: Seconds the web host's connections wait for each of several servers.
WEB_CONNECT_TIMEOUT = 5


@dataclasses.dataclass(frozen=True)
class DatabaseTarget:
    """The database a run reads, as its options and the environment name it, checked:
    a URL and where it came from (None: a sample warehouse of ``scale`` orders), the
    statement timeout, and how far behind a standby may be (None: any)."""

    url: tuple[str, str] | None = None
    statement_seconds: float = DEFAULT_STATEMENT_TIMEOUT
    scale: int | None = None
    max_lag: float | None = DEFAULT_MAX_LAG

    def read_policy(self, *, several_servers: bool):
        from ..database.replicas import ReadPolicy

        return ReadPolicy(max_lag=self.max_lag, name_primary=several_servers)


def database_target(
    db: str | None, *, statement_seconds: float | None, scale: int | None, max_lag: float | None
) -> DatabaseTarget:
    """The target that ``--db``, ``--statement-timeout``, ``--scale`` and the lag options
    name, refused (UsageError) before any work when they cannot go together."""
    url = database_url(db)
    seconds = statement_timeout(statement_seconds)
    if url is not None and scale is not None:
        raise UsageError(f"--scale is for the sample database and cannot be used with {url[1]}")
    return DatabaseTarget(url, seconds, scale, max_lag)


def database_url(given: str | None) -> tuple[str, str] | None:
    """The URL to use (``--db given``, else the environment's) and where it came from, or
    None for a sample database. An empty URL (``--db "$UNSET"``) is refused rather than
    taken as "no URL", so that a run never falls back to sample numbers by accident."""
    if given is not None:
        if not given.strip():
            raise UsageError("--db is empty (leave it out for the sample database)")
        remember_passwords(given.strip())
        return given.strip(), "--db"
    if ENV_URL in os.environ:
        if not os.environ[ENV_URL].strip():
            raise UsageError(f"{ENV_URL} is set but empty (unset it for the sample database)")
        remember_passwords(os.environ[ENV_URL].strip())
        return os.environ[ENV_URL].strip(), ENV_URL
    return None


def statement_timeout(given: float | None) -> float:
    """Seconds a report's statement may run (0: no limit): ``given`` by
    --statement-timeout, else the environment's, else the default."""
    if given is not None:
        return given
    text = os.environ.get(ENV_STATEMENT_TIMEOUT, "").strip()
    if not text:
        return DEFAULT_STATEMENT_TIMEOUT
    try:
        seconds = float(text)
    except ValueError:
        seconds = -1.0
    if not 0 <= seconds < float("inf"):
        raise UsageError(f"{ENV_STATEMENT_TIMEOUT} is {text!r}: expected seconds (0 for no limit)")
    return seconds


def connect(
    url_text: str,
    source: str,
    progress: Progress,
    given: DatabaseTarget,
    *,
    pinned: bool = True,
):
    """An engine for ``url_text``, once a connection was made: a database that cannot
    be reached ends the command here, before the report runs. Says on stderr which
    server answered when it is a standby or one of several, and refuses a standby too
    far behind. ``pinned``: every connection of the engine goes to the server that
    answered first, also when several are named."""
    import sqlalchemy

    from ..database.replicas import StaleStandby, read_server_facts
    from .database_url import parse_target, require_spreading_libpq

    target = parse_target(url_text, source)
    require_spreading_libpq(target)
    policy = given.read_policy(several_servers=target.several_servers)
    options: dict[str, object] = {}
    if target.option("connect_timeout") is None:
        # psycopg's deadline is per server: one that does not answer is passed over for
        # the next. The pages, with several servers, pass over it sooner.
        seconds = WEB_CONNECT_TIMEOUT if target.several_servers and not pinned else CONNECT_TIMEOUT
        target.connect_args["connect_timeout"] = str(seconds)
    try:
        engine = create_report_engine(
            target.url,
            connect_args=target.connect_args,
            statement_seconds=given.statement_seconds,
            **options,
        )
    except (sqlalchemy.exc.ArgumentError, ImportError) as exc:
        raise UsageError(scrubbed(f"{source}: {exc}")) from None
    shown = target.shown
    try:
        with (
            progress.step(f"connecting to {shown}"),
            engine.connect() as connection,
        ):
            facts = read_server_facts(connection.connection.dbapi_connection)
    except sqlalchemy.exc.DBAPIError as exc:
        engine.dispose()
        raise CommandError(f"cannot reach the database {shown}: {database_message(exc)}") from None
    except BaseException:
        engine.dispose()
        raise
    if facts.standby or policy.name_primary:
        print(f"reports: answered by {facts.describe()}", file=sys.stderr, flush=True)
    try:
        again = "run again to reach another server, or " if target.several_servers else ""
        facts.check(policy, hint=f"; {again}give --allow-lag to accept it")
    except StaleStandby as exc:
        engine.dispose()
        raise CommandError(str(exc)) from None
    if pinned and target.several_servers:  # one server named: a reconnection finds it again
        role = "standby" if facts.standby else "primary"
        pin_to_one_server(engine, f"the {role} {facts.address}")
    return engine


def given_read_policy(given: DatabaseTarget):
    """The lag bound of ``given`` and whether a primary is named too, for a database
    given by URL (None for the sample database)."""
    from .database_url import parse_target

    if given.url is None:
        return None
    return given.read_policy(several_servers=parse_target(*given.url).several_servers)


def remove_leftovers() -> None:
    """Remove the sample databases of this user's runs that were killed (kill -9 runs no
    clean-up), saying so on stderr; servers left running by ``serve --detach`` stay."""
    from reports.database.pg import PostgresCommandError, leftover_clusters, remove_cluster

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
    from reports.database.pg import EmbeddedPostgres, PostgresCommandError, PostgresNotFoundError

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
            assert server.engine is not None  # started above
            warehouse.fill(
                server.engine, scale=scale, span_days=SAMPLE_SPAN_DAYS, partitioned=partitioned
            )

    except BaseException:
        with progress.step("stopping the sample database"):
            server.stop()
        raise
    yield server


@contextlib.contextmanager
def database(given: DatabaseTarget, progress: Progress, *, pinned: bool = True):
    """The database object the reports take (anything with ``engine``), for this run;
    ``pinned`` as for ``connect``."""
    statement_seconds = given.statement_seconds
    if given.url is None:
        scale = given.scale or SAMPLE_SCALE
        # Always said, also off a terminal: sample numbers must never pass for real ones.
        print(
            f"reports: running on a generated sample warehouse ({scale} orders), not on "
            f"real data; give --db URL or set {ENV_URL} for a real database, or keep a "
            f"sample one for several runs: export {ENV_URL}=$(reports serve --detach) "
            "(in a clone: scripts/report serve --detach)",
            file=sys.stderr,
            flush=True,
        )
        with started_sample(scale, progress) as server:
            server.engine.dispose()  # the loader's; the report gets an engine of its own
            engine = create_report_engine(server.url, statement_seconds=statement_seconds)
            try:
                yield types.SimpleNamespace(engine=engine)
            finally:
                engine.dispose()
                with progress.step("stopping the sample database"):
                    server.stop()
        return
    engine = connect(*given.url, progress, given, pinned=pinned)
    try:
        yield types.SimpleNamespace(engine=engine)
    finally:
        engine.dispose()


@contextlib.contextmanager
def query_errors(hint: str = "", report: str | None = None) -> Iterator[None]:
    """A database failure as one line; for ``report``'s query, naming what the warehouse
    lacks where it lacks a relation or column the report reads."""
    import sqlalchemy

    try:
        yield
    except sqlalchemy.exc.DBAPIError as exc:
        from ..database.warehouse_errors import warehouse_gap

        message = database_message(exc)
        gap = warehouse_gap(report, sqlstate(exc), message) if report else None
        if gap:
            message += f" ({gap})"
        elif hint and sqlstate(exc) == "42703":  # undefined_column
            message += f" ({hint})"
        raise CommandError(f"the query failed: {message}") from None
