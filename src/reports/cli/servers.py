"""Sample databases that outlive one run: ``serve`` (until stopped, or detached) and
``stop``."""

from __future__ import annotations

import json
import os
import signal
import sys
import time
from pathlib import Path

from ..database.urls import shown_url
from ..render.progress import Progress
from .database import started_sample
from .defaults import ENV_URL, SAMPLE_SCALE, SERVE_MARKER
from .errors import CommandError, UsageError


def _start_standbys(primary, count: int, progress: Progress) -> list:
    """``count`` standbys of ``primary``, caught up with it; the caller stops them."""
    from reports.database.pg import PostgresCommandError
    from reports.database.pg_replicas import StandbyPostgres

    standbys = []
    try:
        with progress.step(f"starting {count} standby server{'s' if count > 1 else ''}"):
            for _ in range(count):
                standbys.append(StandbyPostgres(primary))
                standbys[-1].start()
            for standby in standbys:
                standby.wait_caught_up()
    except BaseException as exc:
        for standby in standbys:
            standby.stop()
        if isinstance(exc, (PostgresCommandError, OSError)):  # OSError: no pg_basebackup
            raise CommandError(f"could not start a standby: {exc}") from None
        raise
    return standbys


def run_serve(args, progress: Progress) -> None:
    from reports.database.pg_replicas import multi_host_url

    scale = args.scale or SAMPLE_SCALE
    with started_sample(scale, progress, partitioned=args.partitioned) as primary:
        servers = [primary]
        try:
            servers[:0] = _start_standbys(primary, args.replicas, progress) if args.replicas else []
        except BaseException:
            primary.stop()
            raise
        url = multi_host_url(servers) if args.replicas else primary.url
        what = f"sample warehouse ({scale} orders)"
        if args.replicas:
            what += f" on a primary and {args.replicas} standby server"
            what += "s" if args.replicas > 1 else ""
        if args.detach:
            marker = {"url": url, "pid": os.getpid(), "started": time.time()}
            for server in servers:
                (server.socket_dir / SERVE_MARKER).write_text(json.dumps(marker), encoding="utf-8")
                server.engine.dispose()
            print(url, flush=True)
            print(
                f"{what} running in the background; use it with --db or {ENV_URL}; stop it "
                f"with: reports stop '{url}'",
                file=sys.stderr,
                flush=True,
            )
            return
        try:
            print(url, flush=True)
            print(
                f"{what} ready; use it with --db or {ENV_URL}; press Ctrl-C to stop it",
                file=sys.stderr,
                flush=True,
            )
            while True:
                signal.pause()
        except KeyboardInterrupt:
            pass
        finally:
            with progress.step("stopping the sample database"):
                for server in servers:
                    server.stop()


def _remove(directory: Path, progress: Progress) -> None:
    from reports.database.pg import PostgresCommandError, remove_cluster

    try:
        with progress.step(f"stopping the sample database in {directory}"):
            remove_cluster(directory)
    except (PostgresCommandError, OSError) as exc:
        raise CommandError(f"could not stop the server in {directory}: {exc}") from None


def run_stop(args, progress: Progress) -> None:
    from reports.database.pg import leftover_clusters

    if args.all:
        if args.url:
            raise UsageError("give a URL or --all, not both")
        found = leftover_clusters(include=lambda directory: (directory / SERVE_MARKER).exists())
        for directory in found:
            what = "detached server" if (directory / SERVE_MARKER).exists() else "killed run"
            _remove(directory, progress)
            print(f"removed {directory} ({what})", flush=True)
        if not found:
            print("no sample databases to remove", file=sys.stderr, flush=True)
        return
    url_text = args.url or os.environ.get(ENV_URL, "").strip()
    if not url_text:
        raise UsageError(f"give the URL that serve printed (or set {ENV_URL}), or --all")
    # A server of the URL already gone (a standby stopped by hand) leaves the rest to stop.
    directories = [d for d in _served_directories(url_text) if (d / SERVE_MARKER).is_file()]
    if not directories:
        raise UsageError(
            f"{shown_url(url_text)} is not a database started by 'reports serve --detach' "
            "('reports stop --all' removes what killed runs left behind)"
        )
    for directory in directories:  # the standbys first, as serve names them
        _remove(directory, progress)
        # On stdout as stop --all lists what it removed: a script can log what went.
        print(f"stopped the sample database in {directory} and removed its files", flush=True)


def _served_directories(url_text: str) -> list[Path]:
    """The socket directories a URL printed by ``serve`` names, one per server."""
    from .database_url import parse_target

    try:
        hosts = parse_target(url_text, "the URL").hosts
    except UsageError:
        return []
    directories = []
    for host in hosts:
        path, _, port = host.rpartition(":")
        path = path if port.isdigit() else host
        if not path.startswith("/"):
            return []
        directories.append(Path(path))
    return directories
