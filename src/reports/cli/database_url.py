"""The database a user names, in any of the forms libpq and SQLAlchemy know, as what an
engine is made from.

    postgresql://analyst@dbhost/warehouse                     one server (SQLAlchemy URL)
    postgresql://analyst@/warehouse?host=db1:5432&host=db2:5432  several (SQLAlchemy's form)
    postgresql://analyst@db1:5432,db2:5432/warehouse          several (libpq's URI form)
    host=db1,db2 port=5432,5432 dbname=warehouse user=analyst  a libpq connection string

With several servers, libpq spreads the connections over them at random
(``load_balance_hosts``) and prefers a standby (``target_session_attrs``), unless the
URL says otherwise; both need libpq 16 or newer.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Mapping
from typing import TYPE_CHECKING

from ..database.urls import normalised_url, postgresql_scheme, shown_url
from .errors import CommandError, UsageError

if TYPE_CHECKING:
    import sqlalchemy

__all__ = ["MIN_LIBPQ", "SPREAD_DEFAULTS", "Target", "parse_target", "require_spreading_libpq"]

#: The command's connections: psycopg 3, whose cancel request leaves the interpreter
#: free while it waits for the server.
DRIVER = "postgresql+psycopg"
#: libpq 16 brought load_balance_hosts.
MIN_LIBPQ = 160000
#: What a run against several servers asks libpq for unless its URL names a value.
SPREAD_DEFAULTS = {"load_balance_hosts": "random", "target_session_attrs": "prefer-standby"}


@dataclasses.dataclass(frozen=True)
class Target:
    """What the engine is created from (``url`` and ``connect_args``), how messages show
    the database (no password), and the servers it names."""

    url: sqlalchemy.URL
    connect_args: dict[str, str]
    shown: str
    hosts: tuple[str, ...]

    @property
    def several_servers(self) -> bool:
        return len(self.hosts) > 1

    def option(self, name: str) -> str | None:
        """A libpq option as the URL or the defaults set it."""
        value = self.connect_args.get(name, self.url.query.get(name))
        return value if isinstance(value, str) else None


def _hosts(hosts: str | tuple | None, ports: str | tuple | None) -> tuple[str, ...]:
    host_list = list(hosts) if isinstance(hosts, tuple) else (hosts or "").split(",")
    port_list = list(ports) if isinstance(ports, tuple) else (ports or "").split(",")
    if len(port_list) == 1:
        port_list *= len(host_list)
    port_list += [""] * (len(host_list) - len(port_list))
    return tuple(
        host if not port or host.rsplit(":", 1)[-1].isdigit() else f"{host}:{port}"
        for host, port in zip(host_list, port_list, strict=False)
        if host or port
    ) or ("localhost",)


def _libpq_parameters(text: str, source: str) -> dict[str, str]:
    import psycopg
    from psycopg.conninfo import conninfo_to_dict

    try:
        return {name: str(value) for name, value in conninfo_to_dict(text).items()}
    except psycopg.Error:
        raise UsageError(
            f"{source} is not a database URL (expected postgresql://USER:PASSWORD@HOST/DATABASE)"
        ) from None


def _from_libpq(text: str, source: str) -> Target:
    import sqlalchemy

    parameters = _libpq_parameters(text, source)
    hosts = _hosts(parameters.get("host") or parameters.get("hostaddr"), parameters.get("port"))
    user = f"{parameters['user']}@" if parameters.get("user") else ""
    shown = f"postgresql://{user}{','.join(hosts)}/{parameters.get('dbname', '')}"
    return Target(sqlalchemy.URL.create(DRIVER), parameters, shown, hosts)


def parse_target(text: str, source: str) -> Target:
    """The target ``text`` names; UsageError when it is none of the forms above or names
    a database other than PostgreSQL. ``source`` names where the text came from."""
    import sqlalchemy
    from sqlalchemy.engine import make_url

    scheme = text.partition("://")[0].lower() if "://" in text else ""
    if scheme:  # a raw "@" in a password is part of it, not the end of the user
        text = normalised_url(postgresql_scheme(text))
    if not scheme:
        if "=" not in text:
            _libpq_parameters(text, source)  # refused with the usual message
        target = _from_libpq(text, source)
    else:
        try:
            url = make_url(text)
        except (sqlalchemy.exc.ArgumentError, ValueError):
            if scheme not in ("postgresql", "postgres"):
                raise UsageError(
                    f"{source} is not a database URL (expected "
                    "postgresql://USER:PASSWORD@HOST/DATABASE)"
                ) from None
            # SQLAlchemy reads no host list before the path; libpq does.
            target = _from_libpq(text, source)
        else:
            backend = url.get_backend_name()
            if backend != "postgresql":
                raise UsageError(
                    f"{source} names a {backend} database; the reports need PostgreSQL"
                )
            hosts = _hosts(
                url.query.get("host", url.host),
                url.query.get("port", str(url.port) if url.port else None),
            )
            shown = shown_url(url.render_as_string(hide_password=True))
            # Whatever driver the URL names, the command connects with psycopg 3.
            target = Target(url.set(drivername=DRIVER), {}, shown, hosts)
    if target.several_servers:
        given: Mapping[str, object] = {**target.url.query, **target.connect_args}
        for name, value in SPREAD_DEFAULTS.items():
            if name not in given:
                target.connect_args[name] = value
    return target


def require_spreading_libpq(target: Target) -> None:
    """Refuse a target of several servers when psycopg's libpq cannot spread connections."""
    if not (target.several_servers or target.option("load_balance_hosts")):
        return
    from psycopg import pq

    version = pq.version()
    if version < MIN_LIBPQ:
        raise CommandError(
            f"several servers need libpq 16 or newer (load_balance_hosts); psycopg here "
            f"uses libpq {version // 10000}.{version % 10000}: pip install -U 'psycopg[binary]'"
        )
