"""The cache folder read as untrusted input: a damaged file is a miss or the very table
it held, never another and never a crash; a link, a FIFO, a sparse or a compressed file
planted under an entry's name is a miss in bounded time and memory, and is removed; a
folder others may write to is refused unless it is sticky; a kept result is reused for
at most --cache-max-age.

Each read of a planted or damaged file runs in a process of its own, under a time limit
and an address-space limit, so that a hang or a crash fails the test instead of ending
the run. The server writes WAL only for what a statement changes (no autovacuum, no
checkpoint by time, wal_level minimal), so that its data version holds still.
"""

from __future__ import annotations

import json
import os
import resource
import subprocess
import sys
import time
import types
from pathlib import Path

import pandas as pd
import pytest
import sqlalchemy

from reports import warehouse
from reports.core.store.disk_cache import SUFFIX, DiskCache
from reports.core.store.result_store import held_frame
from reports.database.pg import EmbeddedPostgres

# Room for the command (about 0.45 GB of address space) and for what a reader that
# trusted a planted file would take, so that it shows in its peak memory.
_ADDRESS_SPACE = 3 << 30
_PEAK_KIB = 600 << 10
_SECONDS = 180

# The command in a process of its own; its last line on stderr is its peak memory.
_COMMAND = """\
import resource, sys
from reports import cli
status = cli.main(sys.argv[1:])
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, file=sys.stderr)
sys.exit(status)
"""

# Byte flips of a kept inactive report's file, each read through the cache: a miss (the
# result computed again), the identical table, or another table.
_FLIPS = """\
import json, os, sys, types
import pandas as pd
from reports.database.engines import create_report_engine
from reports.core import ReportRequest
from reports.core.store.disk_cache import SUFFIX, DiskCache, request_key
from reports.core.store.result_store import held_frame
from reports.core.request.execution import run_request

url, directory, most = sys.argv[1], sys.argv[2], int(sys.argv[3])
engine = create_report_engine(url)
checked = ReportRequest("inactive", counts=True).check()
key = request_key(checked, "whole")
truth = run_request(checked, types.SimpleNamespace(engine=engine))
cache = DiskCache(directory, 1 << 30)

def same(frame):
    try:
        pd.testing.assert_frame_equal(frame, truth, check_exact=True)
    except AssertionError:
        return False
    kinds = lambda f: [[type(v) for v in f[c]] for c in f.columns]
    return frame.attrs == truth.attrs and kinds(frame) == kinds(truth)

def read(dbapi):
    computed = []
    frame, _ = held_frame(cache, dbapi, key, lambda: (computed.append(1) or truth.copy(), {}))
    return "miss" if computed else "identical" if same(frame) else "different"

def put(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as sink:
        sink.write(data)

with engine.connect() as connection:
    dbapi = connection.connection.dbapi_connection
    for _ in range(3):  # the first reads after a load may move the version once
        if read(dbapi) == "identical":
            break
    (path,) = [p for p in os.listdir(directory) if p.endswith(SUFFIX)]
    path = os.path.join(directory, path)
    original = open(path, "rb").read()
    step = max(1, len(original) // most)
    counts = {"miss": 0, "identical": 0, "different": 0, "before": read(dbapi)}
    for at in range(0, len(original), step):
        flipped = bytearray(original)
        flipped[at] ^= 1 << (at % 8)
        put(path, bytes(flipped))
        counts[read(dbapi)] += 1
    put(path, original)
    counts["after"] = read(dbapi)
    counts["bytes"] = len(original)
print(json.dumps(counts))
"""


@pytest.fixture(scope="module")
def quiet_db():
    settings = {
        "autovacuum": "off",
        "checkpoint_timeout": "1d",
        "wal_level": "minimal",
        "max_wal_senders": 0,
    }
    with EmbeddedPostgres(dbname="cachefiles", settings=settings) as pg:
        warehouse.load(pg.engine, scale=200, seed=37)
        with pg.engine.connect() as connection:
            connection.execution_options(isolation_level="AUTOCOMMIT").exec_driver_sql(
                "VACUUM ANALYZE"  # hint bits set now, not by the first reads
            )
        yield types.SimpleNamespace(url=pg.url, engine=pg.engine)


def _limited() -> None:
    resource.setrlimit(resource.RLIMIT_AS, (_ADDRESS_SPACE, _ADDRESS_SPACE))


def _command(*argv: str) -> types.SimpleNamespace:
    """The command run in a process of its own under the limits: its status, output,
    messages and peak memory (KiB)."""
    try:
        done = subprocess.run(
            [sys.executable, "-c", _COMMAND, *argv],
            capture_output=True,
            text=True,
            timeout=_SECONDS,
            preexec_fn=_limited,
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"no answer within {_SECONDS} s: {argv}")
    lines = done.stderr.splitlines()
    assert done.returncode >= 0, f"ended by signal {-done.returncode}: {done.stderr[-2000:]}"
    peak = int(lines[-1]) if lines and lines[-1].isdigit() else None
    return types.SimpleNamespace(status=done.returncode, out=done.stdout, err=lines, peak=peak)


def _entries(directory: Path) -> list[Path]:
    return sorted(directory.glob("*" + SUFFIX))


def _kept_entry(argv: list[str], directory: Path) -> tuple[Path, str]:
    """The file the run of ``argv`` keeps its result in, and the run's output (a report
    that keeps nothing else: no count of orders it cannot place)."""
    for _ in range(3):  # the first reads after a load may move the version once
        first = _command(*argv)
        assert first.status == 0, first.err
        if _entries(directory):
            break
    (entry,) = _entries(directory)
    return entry, first.out


def test_flipping_any_byte_of_a_file_gives_a_miss_or_the_same_table(quiet_db, tmp_path):
    try:
        done = subprocess.run(
            [sys.executable, "-c", _FLIPS, quiet_db.url, str(tmp_path), "2500"],
            capture_output=True,
            text=True,
            timeout=900,
            preexec_fn=_limited,
        )
    except subprocess.TimeoutExpired:
        pytest.fail("the flips did not end")
    assert done.returncode == 0, f"status {done.returncode}: {done.stderr[-3000:]}"
    counts = json.loads(done.stdout)
    # Read whole before and after the flips: the version held still all along.
    assert counts.pop("before") == counts.pop("after") == "identical", counts
    assert counts["different"] == 0, counts
    # Every byte of a small file, else at least 2000 spread over it.
    assert counts["miss"] + counts["identical"] >= min(2000, counts["bytes"]), counts


def _sparse(path: Path) -> None:
    with open(path, "wb") as sink:
        sink.truncate(1_500_000_000)


def _fifo(path: Path) -> None:
    os.mkfifo(path, 0o600)


def _zero_link(path: Path) -> None:
    path.symlink_to("/dev/zero")


def _compressed(path: Path) -> None:
    """An Arrow IPC file of a few dozen KB that holds 1.3 GB once decompressed."""
    import numpy as np
    import pyarrow as pa

    batch = pa.record_batch([pa.array(np.zeros(8 << 20, dtype=np.int64))], names=["c0"])
    options = pa.ipc.IpcWriteOptions(compression="zstd")
    with (
        pa.OSFile(str(path), "wb") as sink,
        pa.ipc.new_file(sink, batch.schema, options=options) as writer,
    ):
        for _ in range(20):
            writer.write_batch(batch)
    os.chmod(path, 0o600)


@pytest.mark.parametrize("plant", [_sparse, _fifo, _zero_link, _compressed])
def test_a_file_planted_under_an_entrys_name_is_a_miss_in_bounded_time_and_memory(
    quiet_db, tmp_path, plant
):
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o1777)  # as /tmp is
    argv = ["mtd", "--format", "csv", "--db", quiet_db.url, "--cache", str(shared)]
    entry, fresh = _kept_entry(argv, shared)
    entry.unlink()
    plant(entry)
    planted_size = entry.lstat().st_size
    planted = _command(*argv)
    assert planted.status == 0 and planted.out == fresh, planted.err
    assert planted.peak is not None and planted.peak < _PEAK_KIB, planted.peak
    # Removed, and the result kept in its place.
    assert not entry.is_symlink() and entry.is_file(), "the planted entry is still there"
    assert entry.stat().st_size != planted_size, "the planted entry is still there"


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another user takes root")
def test_an_entry_of_another_user_is_a_miss_even_when_it_holds_a_good_result(quiet_db, tmp_path):
    argv = ["mtd", "--format", "csv", "--db", quiet_db.url, "--cache", str(tmp_path)]
    entry, fresh = _kept_entry(argv, tmp_path)
    os.chown(entry, 65534, 65534)
    again = _command(*argv)
    assert again.status == 0 and again.out == fresh, again.err
    assert entry.stat().st_uid == os.geteuid(), "another user's file was used"


def test_a_folder_others_may_write_to_is_refused_unless_sticky(run, quiet_db, tmp_path):
    argv = ["inactive", "--db", quiet_db.url, "--cache", str(tmp_path)]
    tmp_path.chmod(0o777)
    refused = run(*argv)
    assert refused.status == 2 and "writable by others and not sticky" in refused.err
    assert refused.err.count("\n") == 1 and "Traceback" not in refused.err
    tmp_path.chmod(0o1777)
    assert run(*argv).status == 0
    # The folder's secret, readable by others: every entry it signed is in doubt.
    (secret,) = tmp_path.glob(".reports-cache-secret.*")
    secret.chmod(0o644)
    refused = run(*argv)
    assert refused.status == 2 and "remove it" in refused.err, refused.err
    secret.unlink()
    assert run(*argv).status == 0


def test_a_kept_result_is_reused_for_at_most_its_maximum_age(quiet_db, tmp_path):
    """A result that reads the clock, as a view on now() would."""
    cache = DiskCache(tmp_path, 1 << 20, max_age=1.0)
    clock = "SELECT clock_timestamp() AS at"
    computed = []

    def compute():
        with quiet_db.engine.connect() as connection:
            frame = pd.read_sql(sqlalchemy.text(clock), connection)
        computed.append(frame["at"][0])
        return frame, {}

    with quiet_db.engine.connect() as connection:
        dbapi = connection.connection.dbapi_connection
        for _ in range(3):  # the first reads after a load may move the version once
            kept, _ = held_frame(cache, dbapi, ("clock",), compute)
            count = len(computed)
            again, _ = held_frame(cache, dbapi, ("clock",), compute)
            if len(computed) == count:
                break
        assert len(computed) == count and again["at"][0] == kept["at"][0], "never reused"
        time.sleep(1.2)
        later, _ = held_frame(cache, dbapi, ("clock",), compute)
    assert len(computed) == count + 1, "reused past its maximum age"
    assert later["at"][0] > kept["at"][0]
