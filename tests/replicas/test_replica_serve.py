"""``serve --replicas`` as a process: a primary and standbys behind one URL, stopped and
removed together; and the forms of URL naming several servers."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from reports import cli
from reports.cli.database_url import SPREAD_DEFAULTS, parse_target
from reports.cli.errors import UsageError
from reports.database.pg import remove_cluster


@pytest.fixture
def env():
    # Under /tmp, not pytest's tmp_path: the servers run as another account and their
    # socket paths must stay short.
    folder = Path(tempfile.mkdtemp(prefix="replicas-", dir="/tmp"))
    folder.chmod(0o755)
    env = {k: v for k, v in os.environ.items() if k != cli.ENV_URL}
    yield {**env, "TMPDIR": str(folder)}
    shutil.rmtree(folder, ignore_errors=True)


def _command(*argv: str, env: dict) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "reports", *argv],
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_serve_replicas_detached_then_stop_removes_every_server(env):
    folder = Path(env["TMPDIR"])
    started = _command("serve", "--replicas", "2", "--scale", "60", "--detach", env=env)
    url = started.stdout.strip()
    try:
        assert started.returncode == 0, started.stderr
        assert "on a primary and 2 standby servers running in the background" in started.stderr
        servers = sorted(folder.iterdir())
        assert len(servers) == 3
        assert (
            sorted(Path(host.rsplit(":", 1)[0]) for host in parse_target(url, "").hosts) == servers
        )

        for _ in range(2):
            run = _command("colors", "--db", url, "--json", env=env)
            assert run.returncode == 0, run.stderr
            assert run.stderr.startswith("reports: answered by the standby ")
        remove_cluster(servers[0])  # one server gone by hand: stop still stops the others
        stopped = _command("stop", url, env=env)
        assert stopped.returncode == 0, stopped.stderr
        assert list(folder.iterdir()) == []
        gone = _command("colors", "--db", url, env=env)
        assert gone.returncode == 1 and "cannot reach the database" in gone.stderr
    finally:
        if any(folder.iterdir()):
            _command("stop", "--all", env=env)


@pytest.mark.parametrize(
    ("text", "hosts", "given"),
    [
        ("postgresql://u@/db?host=/s1:5432&host=/s2:5433", ("/s1:5432", "/s2:5433"), {}),
        ("postgresql://u@/db?host=h1,h2&port=5432,5433", ("h1:5432", "h2:5433"), {}),
        ("postgresql://u:secret@h1:5432,h2:5433/db", ("h1:5432", "h2:5433"), {}),
        (
            "host=h1,h2 port=5432 dbname=db user=u target_session_attrs=read-write",
            ("h1:5432", "h2:5432"),
            {"target_session_attrs": "read-write"},
        ),
        ("postgresql://u@dbhost/db", ("dbhost",), None),
        ("postgresql://u@/db?host=/s1&port=5432", ("/s1:5432",), None),
    ],
)
def test_forms_naming_servers(text, hosts, given):
    target = parse_target(text, "--db")
    assert target.hosts == hosts
    assert "secret" not in target.shown
    if given is None:  # one server: nothing libpq 16 alone knows
        assert not set(SPREAD_DEFAULTS) & set(target.connect_args)
    else:
        for name, default in SPREAD_DEFAULTS.items():
            assert target.option(name) == given.get(name, default)


@pytest.mark.parametrize("text", ["warehouse", "mysql://u@h/db", "host='h1 port=5432"])
def test_what_names_no_server_is_refused(text):
    with pytest.raises(UsageError):
        parse_target(text, "--db")
