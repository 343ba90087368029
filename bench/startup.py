"""How long the command takes to answer before it runs anything: --version, --help, a
subcommand's --help, a refused argument and a shell completion request; with --db, also
a report run and its floor.

    .venv/py3.10/bin/python bench/startup.py [--rounds 15] [--python OTHER/bin/python]
        [--db URL]

Runs the installed ``reports`` script of this interpreter's environment (and of each
--python's, to compare two builds side by side), the interpreters taking turns case by
case, round by round, so that load from elsewhere on the machine slows them alike. Per
case it prints the wall time (median and fastest of the rounds), the processor time the
process used (user and system, median: what load from elsewhere changes least), the
import time that
``python -X importtime`` reports (the sum of its top-level imports, median), how many
modules were imported and which of the report libraries among them. ``python -c pass``
is the floor: an interpreter that starts and imports nothing.

With ``--db URL``: ``affid run`` is a whole run on that database (the affid report of
the last 30 days as CSV to a pipe), and ``run floor`` what any run must import: pandas,
SQLAlchemy, psycopg and the two modules, and nothing else (no query).
"""

from __future__ import annotations

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HEAVY = ("pandas", "numpy", "pyarrow", "sqlalchemy", "psycopg", "reports.orvesta")

#: (label, arguments, completion line): a completion request runs the command with no
#: arguments and the line in argcomplete's environment, as the shell does at each Tab.
CASES = [
    ("python -c pass", None, None),
    ("--version", ["--version"], None),
    ("--help", ["--help"], None),
    ("affid --help", ["affid", "--help"], None),
    ("refused argument", ["affid", "--period", "last_week"], None),
    ("completion", [], "reports affid --group-by cr"),
]

#: What every report run imports at least: a ``python -c`` text.
RUN_FLOOR = "import pandas, sqlalchemy, psycopg; from reports import orvesta, tintora"


def _run_cases(url: str) -> list:
    run = ["affid", "--db", url, "--period", "last_30_days", "--csv", "-"]
    return [("run floor", ["-c", RUN_FLOOR], None), ("affid run", run, None)]


def _top_level_import_seconds(stderr: str) -> tuple[float, set[str]]:
    """The sum of the top-level imports' cumulative times, and every module named."""
    total, names = 0, set()
    for line in stderr.splitlines():
        if not line.startswith("import time:") or line.count("|") != 2:
            continue
        _, cumulative, name = line.split("|")
        if not cumulative.strip().isdigit():
            continue  # the header line
        names.add(name.strip())
        if not name[1:].startswith(" "):
            total += int(cumulative)
    return total / 1e6, names


def _run_once(python: str, arguments, line, answer: Path, importtime: bool):
    env = dict(os.environ)
    if line is not None:
        env.update(
            _ARGCOMPLETE="1",
            _ARGCOMPLETE_SHELL="bash",
            _ARGCOMPLETE_STDOUT_FILENAME=str(answer),
            COMP_LINE=line,
            COMP_POINT=str(len(line)),
        )
    if arguments is None:
        command = [python, "-c", "pass"]
    elif arguments[:1] == ["-c"]:
        command = [python, *arguments]
    else:
        command = [python, str(Path(python).parent / "reports"), *arguments]
    if importtime:
        command[1:1] = ["-X", "importtime"]
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
    wall = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = after.ru_utime + after.ru_stime - used.ru_utime - used.ru_stime
    return wall, cpu, done


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--python", action="append", default=[], help="another interpreter")
    parser.add_argument("--db", help="also time a report run on this database, and its floor")
    args = parser.parse_args()
    cases = CASES + (_run_cases(args.db) if args.db else [])
    pythons = [sys.executable, *args.python]
    for python in pythons:
        if not (Path(python).parent / "reports").exists():
            sys.exit(f"no reports command beside {python}")

    walls: dict = {}
    cpus: dict = {}
    imports: dict = {}
    loaded: dict = {}
    with tempfile.TemporaryDirectory(prefix="startup-") as folder:
        answer = Path(folder) / "completions"
        for _ in range(args.rounds):
            for label, arguments, line in cases:
                for python in pythons:
                    key = (label, python)
                    # Timed runs and -X importtime runs alternate: its report costs time.
                    wall, cpu, _ = _run_once(python, arguments, line, answer, importtime=False)
                    walls.setdefault(key, []).append(wall)
                    cpus.setdefault(key, []).append(cpu)
                    _, _, done = _run_once(python, arguments, line, answer, importtime=True)
                    if done.returncode and label in ("run floor", "affid run"):
                        sys.exit(f"{label} failed: {done.stderr[-2000:]}")
                    seconds, names = _top_level_import_seconds(done.stderr)
                    imports.setdefault(key, []).append(seconds)
                    loaded[key] = names

    print(f"{args.rounds} rounds; times in milliseconds")
    print(f"{'case':<18} {'python':<40} {'wall med':>8} {'min':>6} {'cpu':>5} {'import':>7} "
          f"{'modules':>7}  report libraries")  # fmt: skip
    for label, _, _ in cases:
        for python in pythons:
            key = (label, python)
            heavy = [name for name in HEAVY if name in loaded[key]]
            print(
                f"{label:<18} {python[-40:]:<40} "
                f"{statistics.median(walls[key]) * 1e3:8.0f} {min(walls[key]) * 1e3:6.0f} "
                f"{statistics.median(cpus[key]) * 1e3:5.0f} "
                f"{statistics.median(imports[key]) * 1e3:7.0f} {len(loaded[key]):7d}  "
                f"{', '.join(heavy) or '-'}"
            )


if __name__ == "__main__":
    main()
