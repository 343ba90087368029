"""Connections that never finish their request headers, against ``reports web``.

    .venv/py3.10/bin/python bench/partial_headers.py --db URL [--connections 500]
        [--seconds 10] [--python OTHER/bin/python]

Starts ``reports web`` (with this interpreter's package, or another's with --python, to
compare two builds side by side), opens N connections that each send half a request,
and prints how many the server still holds open after the given seconds, and whether a
complete request for a static file is answered meanwhile.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import select
import signal
import socket
import subprocess
import sys
import time
import urllib.request

PARTIAL = b"GET /static/web.css HTTP/1.1\r\nHost: 127.0.0.1\r\n"


def _free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _still_open(sockets: list[socket.socket]) -> int:
    """How many of ``sockets`` the server has neither closed nor answered."""
    poller = select.poll()  # select() stops at descriptor 1024
    for sock in sockets:
        poller.register(sock, select.POLLIN)
    return len(sockets) - len(poller.poll(0))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--db", required=True, help="database URL for reports web")
    parser.add_argument("--connections", type=int, default=500)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--python", default=sys.executable)
    args = parser.parse_args()

    port = _free_port()
    env = {k: v for k, v in os.environ.items() if k != "REPORTS_WEB_TOKEN"}
    server = subprocess.Popen(
        [args.python, "-m", "reports", "web", "--db", args.db, "--port", str(port)],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
        env=env,
    )
    sockets: list[socket.socket] = []
    try:
        server.stdout.readline()  # the address: the port is bound
        time.sleep(1.0)  # and uvicorn is accepting
        for _ in range(args.connections):
            sock = socket.create_connection(("127.0.0.1", port))
            sock.sendall(PARTIAL)
            sockets.append(sock)
        started = time.monotonic()
        time.sleep(args.seconds)
        held = _still_open(sockets)
        waited = time.monotonic() - started
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/static/web.css", timeout=15):
                answered = "answered"
        except Exception as exc:
            answered = f"not answered ({type(exc).__name__}: {exc})"
        print(
            f"{held} of {len(sockets)} partial-header connections still open after "
            f"{waited:.1f} s; a complete request meanwhile: {answered}"
        )
    finally:
        for sock in sockets:
            with contextlib.suppress(OSError):
                sock.close()
        server.send_signal(signal.SIGINT)
        try:
            server.wait(30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


if __name__ == "__main__":
    main()
