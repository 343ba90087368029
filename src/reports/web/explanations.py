"""``explain=COLUMNS`` on a compared report's address: each row's change of rate split
into rate and mix parts across those columns (see reports.core.shaping.explanation), in
the column ``explanation`` beside the row it explains."""

from __future__ import annotations

import types

from reports.core import Field, RequestError
from reports.core.shaping.explanation import explain_change, read_explain, with_explanations

__all__ = ["explained"]


def asked_explain(query) -> tuple[str, ...]:
    """The columns ``explain`` names (none where it is absent or blank)."""
    text = str(query.get("explain", "")).strip()
    if not text:
        return ()
    try:
        return read_explain(text)
    except ValueError as exc:
        raise RequestError("explain", Field("explain"), f": {exc}") from None


async def explained(request, checked, result, slots, engine):
    """``result`` with its explanations where the address asks for them; a RequestError
    where it asks of a page that compares nothing or names columns that cannot split
    its rows. Runs on a report thread: its queries are the report's own, one dimension
    deeper, for each window."""
    dimensions = asked_explain(request.query_params)
    if not dimensions:
        return result
    if not checked.compared:
        raise RequestError(
            "explain", Field("explain"), " explains a change: choose a window to compare with"
        )
    db = types.SimpleNamespace(engine=engine)
    found = await slots.run(explain_change, db, checked, dimensions)
    result.frame = with_explanations(result.frame, checked.labels, found)
    return result
