"""The options of a run against standbys: how far behind a standby may be."""

from __future__ import annotations

import argparse
import re

from ..database.replicas import DEFAULT_MAX_LAG

__all__ = ["add_replica_options", "lag_bound"]

_DURATION = re.compile(r"(\d+(?:\.\d*)?|\.\d+)\s*(ms|s|sec|min|m|h)?")
_UNIT_SECONDS = {None: 1.0, "ms": 0.001, "s": 1.0, "sec": 1.0, "min": 60.0, "m": 60.0, "h": 3600.0}


def _duration(text: str) -> float:
    match = _DURATION.fullmatch(text.strip().lower())
    if not match:
        raise argparse.ArgumentTypeError(
            f"expected a duration such as 300, 90s, 5min or 2h, got {text!r}"
        )
    return float(match[1]) * _UNIT_SECONDS[match[2]]


def add_replica_options(group) -> None:
    """The options of a run against standbys, into an argument group of the parser."""
    group.add_argument(
        "--max-lag",
        type=_duration,
        metavar="DURATION",
        help="refuse a standby further behind its primary than this (300, 90s, 5min, 2h; "
        "default 5min)",
    )
    group.add_argument(
        "--allow-lag",
        action="store_true",
        help="accept a standby however far behind its primary (the lag is still shown)",
    )


def lag_bound(*, allow_lag: bool, max_lag: float | None) -> float | None:
    """Seconds a standby may be behind its primary (None: any), as the options ask."""
    if allow_lag:
        return None
    return DEFAULT_MAX_LAG if max_lag is None else max_lag
