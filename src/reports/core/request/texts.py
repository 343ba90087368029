"""Every text a checked request may run, recorded once when it is checked, and the text a
front end shows for it."""

from __future__ import annotations

import dataclasses
import functools
from typing import TYPE_CHECKING, Protocol

from ..evidence.denominators import COMPANIONS, companion_text, counted_text
from .query_text import recorded_texts
from .report_call import ReportArguments, ReportFunction
from .row_limit import without_limit

if TYPE_CHECKING:
    from .catalog import Report

__all__ = ["QueryTexts", "report_texts", "shown_query_text"]


@dataclasses.dataclass(frozen=True)
class QueryTexts:
    """Every text a checked request may run, recorded once when it is checked; each as
    the driver is given it (percent signs doubled). The companion's texts are made from
    the recorded ones the first time a run asks for them (a request that shows no counts
    never does), then kept."""

    #: The report's own text, then for a report that runs again under other column
    #: names when its table lacks one (mtd), the second.
    attempts: tuple[str, ...]
    #: The report with a companion count query: its name; None for one without.
    counted_report: str | None = None
    #: Its text without an ordering by its own columns, which the companion does not
    #: have (None: the same as the first attempt).
    unordered: str | None = None
    #: Whether the report's final LIMIT is taken off its companion (see row_limit).
    uncut: bool = False

    @property
    def sql(self) -> str:
        """The report's own text as PostgreSQL receives it."""
        return self.attempts[0].replace("%%", "%")

    @functools.cached_property
    def companion(self) -> str | None:
        """The companion count query run beside the report's text, where it has one."""
        if self.counted_report is None:
            return None
        text = self.unordered if self.unordered is not None else self.attempts[0]
        if self.uncut:
            # Every group's counts: a limit cut through ties may keep other groups than
            # the report's own run kept; the join takes those of the report's rows.
            text = without_limit(text)
        return companion_text(self.counted_report, text)

    @functools.cached_property
    def one_scan(self) -> str | None:
        """The report's text with the companion's counts added after its columns: what
        runs in its place when the request counts (None where the report tries two
        texts, or has no companion)."""
        if self.counted_report is None or len(self.attempts) != 1:
            return None
        return counted_text(self.counted_report, self.attempts[0])


def report_texts(report: Report, function: ReportFunction, kwargs: ReportArguments) -> QueryTexts:
    """The texts of ``report``'s ``function`` called with ``kwargs`` (see QueryTexts)."""
    # Only a report that tries again records a second text (a failed first costs more).
    tries = 2 if report.retried_names else 1
    attempts = tuple(recorded_texts(function, kwargs, attempts=tries))
    if report.name not in COMPANIONS:
        return QueryTexts(attempts)
    # The companion's columns are not the report's: it takes no ordering by them.
    unordered = None
    if kwargs.get("order_by"):
        unordered = recorded_texts(function, {**kwargs, "order_by": False}, 1)[0]
    return QueryTexts(attempts, report.name, unordered, report.row_limit is not None)


class _Texted(Protocol):
    """What of a checked request its shown text is made from (the request module
    imports this one)."""

    @property
    def texts(self) -> QueryTexts: ...
    @property
    def report(self) -> Report: ...


def shown_query_text(checked: _Texted) -> str:
    """The query text, and for a report that runs again under other column names when its
    table lacks one (mtd), that second text too, after a comment that says when it runs."""
    # As the driver is given them: "%%" is one percent sign.
    texts = [text.replace("%%", "%") for text in checked.texts.attempts]
    retried = checked.report.retried_names  # only such a report records a second text
    shown = [text if text.endswith("\n") else text + "\n" for text in texts]
    if len(shown) > 1:
        names = ", ".join(f"{new} for {old}" for old, new in retried)
        when = f"-- if that query fails (a table without {retried[0][0]}), the report runs"
        if shown[1] == shown[0]:  # nothing in this request names the retried column
            shown[1] = f"{when} it once more, unchanged ({names} changes nothing here)\n"
        else:
            shown[1] = f"{when} this one, with {names}:\n{shown[1]}"
    return "".join(shown)
