"""Where the result goes when it is not a terminal: a CSV file of any kind (regular,
through a symlink, a FIFO, a device), read-only or gone, and a stdout that fails. What
is left on disk, the exit status and the one line on stderr."""

from __future__ import annotations

import contextlib
import os
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import pytest

from reports import cli

LISTING_HEADER = "table,columns\n"  # the CSV of 'reports colors'


def test_csv_through_a_symlink_replaces_the_target_and_keeps_its_mode(run, db, tmp_path):
    target = tmp_path / "real.csv"
    target.write_text("earlier result\n", encoding="utf-8")
    target.chmod(0o640)
    link = tmp_path / "link.csv"
    link.symlink_to(target)
    result = run("colors", "--db", db.url, "--csv", str(link))
    assert result.status == 0, result.err
    assert link.is_symlink() and link.resolve() == target
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert target.read_text(encoding="utf-8").startswith(LISTING_HEADER)
    assert sorted(os.listdir(tmp_path)) == ["link.csv", "real.csv"]


def _device(path: Path, minor: int) -> None:
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, minor))
    except PermissionError:
        pytest.skip("making a device node needs root")


@pytest.mark.parametrize("kind", ["fifo", "null device", "full device"])
def test_csv_into_a_fifo_or_device_writes_in_place(run, db, tmp_path, kind):
    """Renaming a file over them would turn them into a plain file (as root, even
    /dev/null); they are opened and written as a shell's > would."""
    path = tmp_path / "out"
    received: list[str] = []
    reader = None
    if kind == "fifo":
        os.mkfifo(path)
        reader = threading.Thread(target=lambda: received.append(path.read_text()), daemon=True)
        reader.start()
    else:
        _device(path, 3 if kind == "null device" else 7)  # as /dev/null, /dev/full
    try:
        result = run("colors", "--db", db.url, "--csv", str(path))
    finally:
        if reader is not None:
            reader.join(10)
            if reader.is_alive():  # the command never opened it: release the reader
                with contextlib.suppress(OSError):  # no reader left: nothing to release
                    os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
                reader.join(10)
    mode = path.lstat().st_mode
    assert stat.S_ISFIFO(mode) if kind == "fifo" else stat.S_ISCHR(mode)
    assert os.listdir(tmp_path) == ["out"]
    if kind == "full device":
        assert (result.status, result.out) == (1, "")
        assert (
            result.err == f"reports colors: error: cannot write {path}: No space left on device\n"
        )
    else:
        assert result.status == 0, result.err
    if kind == "fifo":
        assert received[0].startswith(LISTING_HEADER)


def test_csv_folder_gone_before_the_write(run, db, tmp_path, monkeypatch):
    folder = tmp_path / "out"
    folder.mkdir()
    format_csv = cli.result_output.format_csv

    def remove_folder_then_format(frame, **options):
        shutil.rmtree(folder)
        return format_csv(frame, **options)

    monkeypatch.setattr(cli.result_output, "format_csv", remove_folder_then_format)
    result = run("colors", "--db", db.url, "--csv", str(folder / "listing.csv"))
    assert (result.status, result.out) == (1, "")
    assert result.err.count("\n") == 1 and "cannot write" in result.err
    assert os.listdir(tmp_path) == []


@contextlib.contextmanager
def as_nobody():
    """Runs the block as an unprivileged user (root may write a read-only file)."""
    if os.geteuid() != 0:
        yield
        return
    nobody = pwd.getpwnam("nobody")
    os.setegid(nobody.pw_gid)
    os.seteuid(nobody.pw_uid)
    try:
        yield
    finally:
        os.seteuid(0)
        os.setegid(0)


def test_csv_refuses_a_read_only_file_before_any_database_work(run):
    folder = Path(tempfile.mkdtemp(prefix="cli-ro-", dir="/tmp"))
    try:
        target = folder / "kept.csv"
        target.write_text("earlier result\n", encoding="utf-8")
        target.chmod(0o444)
        folder.chmod(0o777)
        with as_nobody():
            result = run(
                "affid", "--db", "postgresql://u@/d?host=/nonexistent", "--csv", str(target)
            )
        assert (result.status, result.out) == (2, "")
        assert result.err == f"reports affid: error: --csv {target}: the file is not writable\n"
        assert target.read_text(encoding="utf-8") == "earlier result\n"
        assert stat.S_IMODE(target.stat().st_mode) == 0o444
        assert os.listdir(folder) == ["kept.csv"]
    finally:
        shutil.rmtree(folder, ignore_errors=True)


STDOUT_FAILURES = [
    (["colors", "--json"], "/dev/full", "cannot write to stdout: No space left on device"),
    (["colors", "--json"], "closed pipe", ""),
    (["colors", "--json"], "closed", "cannot write to stdout: it is closed"),
    (["--help"], "/dev/full", "cannot write to stdout: No space left on device"),
    (["--version"], "/dev/full", "cannot write to stdout: No space left on device"),
    (["--version"], "closed", "cannot write to stdout: it is closed"),
]  # fmt: skip


@pytest.mark.parametrize(("argv", "stdout", "message"), STDOUT_FAILURES)
def test_stdout_that_fails_ends_without_a_traceback(db, argv, stdout, message):
    env = {k: v for k, v in os.environ.items() if k != cli.ENV_URL}
    argv = [sys.executable, "-m", "reports", *argv]
    if argv[3:4] == ["colors"]:
        argv += ["--db", db.url]
    prog = "reports colors" if "colors" in argv else "reports"
    expected = f"{prog}: error: {message}\n" if message else ""
    if stdout == "/dev/full":
        with open("/dev/full", "w") as full:
            result = subprocess.run(argv, stdout=full, stderr=subprocess.PIPE, text=True, env=env)
    elif stdout == "closed":  # as 'reports ... >&-'
        result = subprocess.run(
            argv, stderr=subprocess.PIPE, text=True, env=env, preexec_fn=lambda: os.close(1)
        )
    else:
        read_end, write_end = os.pipe()
        os.close(read_end)  # as 'reports ... | head -1' once head has exited
        try:
            result = subprocess.run(
                argv, stdout=write_end, stderr=subprocess.PIPE, text=True, env=env
            )
        finally:
            os.close(write_end)
    assert (result.returncode, result.stderr) == (1, expected)


def _into_proc(tmp_path: Path) -> Path:
    link = tmp_path / "comm.csv"
    link.symlink_to("/proc/self/comm")
    return link


def _through_a_linked_folder(tmp_path: Path) -> Path:
    (tmp_path / "folder").symlink_to("/proc/self")
    return tmp_path / "folder" / "comm"


def _through_two_links(tmp_path: Path) -> Path:
    (tmp_path / "first.csv").symlink_to(tmp_path / "second.csv")
    (tmp_path / "second.csv").symlink_to("/sys/kernel/uevent_helper")
    return tmp_path / "first.csv"


@pytest.mark.parametrize("make_link", [_into_proc, _through_a_linked_folder, _through_two_links])
def test_csv_link_into_proc_or_sys_is_refused_before_any_database_work(run, tmp_path, make_link):
    link = make_link(tmp_path)
    result = run("approval", "--db", "postgresql://u@/d?host=/nonexistent", "--csv", str(link))
    assert (result.status, result.out) == (2, "")
    assert (
        result.err == f"reports approval: error: --csv {link}: will not write under /proc, /sys\n"
    )


def test_csv_name_of_250_characters_is_written(run, db, tmp_path):
    target = tmp_path / ("r" * 246 + ".csv")
    result = run("colors", "--db", db.url, "--csv", str(target))
    assert result.status == 0, result.err
    assert target.read_text(encoding="utf-8").startswith(LISTING_HEADER)
    assert os.listdir(tmp_path) == [target.name]


def test_csv_mode_changed_during_the_run_is_kept(run, db, tmp_path, monkeypatch):
    from reports.cli import commands

    target = tmp_path / "colors.csv"
    target.write_text("earlier result\n", encoding="utf-8")
    target.chmod(0o644)
    read_tables = commands.schema_tables

    def chmod_meanwhile(engine, schema):  # the user tightens the file while the query runs
        target.chmod(0o600)
        return read_tables(engine, schema)

    monkeypatch.setattr(commands, "schema_tables", chmod_meanwhile)
    result = run("colors", "--db", db.url, "--csv", str(target))
    assert result.status == 0, result.err
    assert stat.S_IMODE(target.stat().st_mode) == 0o600
    assert target.read_text(encoding="utf-8").startswith(LISTING_HEADER)


_STALLED_WRITER = """
import sys, threading
from reports.render.output import write_file

def pieces():
    yield "half a result\\n"
    print("writing", flush=True)
    threading.Event().wait()  # until killed

write_file(sys.argv[1], pieces())
"""


def _stalled_writer(target: Path) -> subprocess.Popen:
    writer = subprocess.Popen(
        [sys.executable, "-c", _STALLED_WRITER, str(target)], stdout=subprocess.PIPE, text=True
    )
    assert writer.stdout.readline() == "writing\n"
    return writer


def test_temporary_files_of_killed_runs_are_swept_and_only_theirs(run, db, tmp_path):
    target = tmp_path / "result.csv"
    killed, alive = _stalled_writer(target), _stalled_writer(target)
    killed.kill()
    killed.wait()
    try:
        left = sorted(p.name for p in tmp_path.iterdir())
        assert len(left) == 2 and all(name.startswith(".result.csv.") for name in left)
        assert run("colors", "--csv", str(target), "--db", db.url).status == 0
        remaining = sorted(p.name for p in tmp_path.iterdir() if p.name != "result.csv")
    finally:
        alive.kill()
        alive.wait()
    # The killed run's file is gone; the one a live run is writing is not touched.
    assert remaining == [name for name in left if f".{alive.pid}-" in name]
    assert target.read_text().startswith(LISTING_HEADER)
