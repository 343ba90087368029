"""What the command says about a rolled-up result."""

from __future__ import annotations

import sys

from ..core.shaping.rollup import unrolled

__all__ = ["say_unrolled"]


def say_unrolled(checked) -> None:
    """Say once which columns a roll-up leaves empty."""
    if not checked.rollup:
        return
    report = checked.report
    names = unrolled(report.name, report.known_result_columns()[report.label_columns :])
    if names:  # on stderr whatever the output: a program reading it gets it too
        print(
            f"reports: rolled up by {', '.join(map(str, checked.rollup))}: no denominator "
            f"known to sum for {', '.join(names)}, left empty",
            file=sys.stderr,
        )
