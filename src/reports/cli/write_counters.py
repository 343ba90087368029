"""``reports cache install|uninstall|status --db URL``: count the writes to each relation
the reports read, so that kept results stay reused while other tables, autovacuum or
checkpoints move the server's WAL position (see reports.database.data_versions)."""

from __future__ import annotations

__all__ = ["add_parser", "run_cache"]


def add_parser(commands, add_database_options) -> None:
    cache = commands.add_parser(
        "cache",
        help="count writes per relation in the warehouse, for results kept longer",
        description="install: make the schema reports_cache and a statement trigger on "
        "each relation the six reports and the color tables read (and each of their "
        "partitions), which counts its writes in the writing transaction; kept results "
        "are then reused until a relation they read is written. Needs a role that may "
        "create a schema and triggers on those relations; run it again after adding "
        "partitions. uninstall: remove the triggers and the schema. status: list the "
        "relations counted. See docs/report-command.md.",
    )
    cache.add_argument("action", choices=("install", "uninstall", "status"))
    add_database_options(cache)


def run_cache(args, progress) -> int:
    import sys

    from ..database.data_versions import counted_relations, install, uninstall
    from ..warehouse.reads import COLOR_TABLES, REPORT_RELATIONS
    from .arguments import database_options
    from .database import query_errors
    from .doctor import _engine
    from .errors import UsageError

    given = database_options(args)
    if given.url is None:
        raise UsageError(f"cache {args.action}: name the warehouse with --db URL")
    with _engine(given, progress) as engine, query_errors():
        if args.action == "install":
            wanted = {name for names in REPORT_RELATIONS.values() for name in names}
            with progress.step("installing the write counters"):
                names = install(engine, [*sorted(wanted), *COLOR_TABLES])
            missing = sorted(wanted.union(COLOR_TABLES) - {n.strip('"') for n in names})
            for name in names:
                print(name)
            if missing:
                print(
                    f"reports cache: not in the warehouse, not counted: {', '.join(missing)}",
                    file=sys.stderr,
                )
            print(f"reports cache: {len(names)} relations counted", file=sys.stderr)
        elif args.action == "uninstall":
            with progress.step("removing the write counters"):
                names = uninstall(engine)
            print(f"reports cache: {len(names)} relations no longer counted", file=sys.stderr)
        else:
            for name in counted_relations(engine):
                print(name)
    return 0
