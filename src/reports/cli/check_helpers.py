"""``reports check-helpers MODULE [--db URL]``: a host's helper module against the
contract and the attack table. Exit status 0 when clean, 3 when something got through."""

from __future__ import annotations

import sys

from reports.cli.errors import CommandError, UsageError

__all__ = ["EXIT_FINDINGS", "add_parser", "run_check_helpers"]

EXIT_FINDINGS = 3


class FindingsReported(CommandError):
    status = EXIT_FINDINGS


def add_parser(commands) -> None:
    parser = commands.add_parser(
        "check-helpers",
        help="check a host's helper module against the contract and the attack table",
        description="Imports MODULE (a dotted name, or the path of a .py file or package "
        "folder) and checks it as the reports' helper module: the seven names, each "
        "callable as the reports call it, and every attack of the table of caller objects "
        "and texts that try to write SQL through filters, grouping and ordering. Prints "
        "one line per finding; exit status 0 when clean, 3 when something got through. "
        "With --db, also runs every attack through the affiliate report against that "
        "database (it needs the reporting tables), with a canary sequence in a schema "
        "created for the run and dropped after, and names the attacks that fired.",
    )
    parser.add_argument("module", metavar="MODULE", help="dotted module name or path")
    parser.add_argument(
        "--db",
        metavar="URL",
        help="SQLAlchemy URL of a PostgreSQL database with the reporting tables, to run "
        "each attack against with a canary (creates and drops a schema of its own)",
    )


def run_check_helpers(args, progress) -> None:
    import sqlalchemy

    from ..helpercheck.loading import ImportFailed, ModuleMissing
    from ..helpercheck.whole_check import check_helpers

    prog = "reports check-helpers"
    if args.db is not None and not args.db.strip():
        raise UsageError("--db is empty", prog)
    # No progress line: the findings are printed as they are found, on the same screen.
    try:
        result = check_helpers(args.module, args.db, emit=lambda line: print(line, flush=True))
    except ModuleMissing as exc:
        raise UsageError(str(exc), prog) from None
    except sqlalchemy.exc.ArgumentError as exc:
        raise UsageError(f"--db: {exc}", prog) from None
    except sqlalchemy.exc.SQLAlchemyError as exc:
        detail = str(getattr(exc, "orig", None) or exc).strip().splitlines()[0]
        raise CommandError(f"the database: {detail}", prog) from None
    except ImportFailed as exc:
        raise CommandError(str(exc), prog) from None
    print(result.summary(), file=sys.stderr)
    if result.findings:
        raise FindingsReported(f"{len(result.findings)} findings (listed above)", prog)
