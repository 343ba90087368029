"""How a result is shown, beside what is asked of the database: a checked request's
display choices, which a front end sets when it checks the request and the core applies
once the rows are read (see execution.shaped). A kept result is read without them (see
CheckedRequest.as_read): one kept read serves every way of showing it."""

from __future__ import annotations

import dataclasses

__all__ = ["OutputPlan"]


@dataclasses.dataclass(frozen=True)
class OutputPlan:
    """The columns shown, in their order (every one when empty); whether the
    denominators of the ratios are shown; and whether a ratio with no orders behind it
    is shown empty (a table, page, workbook or chart) rather than as the report's own
    value (CSV, JSON)."""

    columns: tuple[str, ...] = ()
    with_counts: bool = False
    blank_no_data: bool = False

    def with_evidence(self, blank: bool) -> OutputPlan:
        """This plan keeping every count column (to color and judge the ratios by),
        ratios with no orders made empty if ``blank``."""
        return dataclasses.replace(self, with_counts=True, blank_no_data=blank)


#: How the rows a request reads come before they are shaped: every column, the counts
#: kept, the ratios as read.
AS_READ = OutputPlan(with_counts=True)
