"""The driver connections the package reaches below SQLAlchemy."""

from typing import Any, TypeAlias

__all__ = ["DriverConnection", "DriverCursor"]

#: A psycopg 3 or psycopg2 connection as an engine's pool holds it. The two drivers share
#: no typed interface: the code asks each one for what it has by name.
DriverConnection: TypeAlias = Any
#: A cursor of such a connection.
DriverCursor: TypeAlias = Any
