"""A report run with its counts runs one statement, its own text with the companion's
count columns added after its own: its leading columns are the report's own result,
and its added columns the companion count query's counts of the same rows."""

from __future__ import annotations

import pandas as pd
import pytest
import sqlalchemy

from reports.core import REPORTS, ReportRequest, capped_result
from reports.core.evidence.denominators import COMPANIONS, count_columns
from reports.core.request.execution import companion_sql, one_scan_sql

GROUPINGS = {"bin": "crm_id,bin", "affid": "crm_id"}
CASES = [(name, None) for name in sorted(REPORTS)] + sorted(GROUPINGS.items())


def _sorted(frame: pd.DataFrame) -> pd.DataFrame:
    return frame.sort_values(list(frame.columns), na_position="first").reset_index(drop=True)


def _request(name: str, period: dict, grouping: str | None):
    dated = REPORTS[name].dates
    return ReportRequest(
        name,
        start=period["start_date"] if dated else None,
        end=period["end_date"] if dated else None,
        group_by=grouping or (),
        with_counts=True,
    ).check()


@pytest.mark.parametrize(("name", "grouping"), CASES)
def test_one_scan_gives_the_reports_rows_and_the_companions_counts(
    orvesta, db, whole_period, name, grouping
):
    checked = _request(name, whole_period, grouping)
    one_scan = one_scan_sql(checked)
    if name not in COMPANIONS:  # its denominators are its own columns: nothing added
        assert one_scan is None and companion_sql(checked) is None
        return
    own = checked.function(db, **checked.kwargs)  # the module's own statement
    scanned = pd.read_sql(one_scan, db.engine)
    added = list(count_columns(name))
    assert list(scanned.columns) == [*own.columns, *added]
    assert len(own) > 1
    pd.testing.assert_frame_equal(_sorted(scanned[list(own.columns)]), _sorted(own))

    # The counts of each row are the companion query's, matched on the naming columns.
    keys = [str(c) for c in own.columns[: checked.report_labels]]
    companion = pd.read_sql(companion_sql(checked), db.engine)
    matched = scanned[[*keys, *added]].merge(
        companion[[*keys, *added]], on=keys, how="left", suffixes=("", " companion"),
        validate="1:1", indicator=True,
    )  # fmt: skip
    assert (matched["_merge"] == "both").all()
    for column in added:
        pd.testing.assert_series_equal(
            matched[column].astype("float64"),
            matched[f"{column} companion"].astype("float64"),
            check_names=False,
        )
    assert (scanned[added].fillna(0).to_numpy() > 0).any()


@pytest.mark.parametrize("name", sorted(COMPANIONS))
def test_a_counted_result_reads_the_orders_once(db, whole_period, name):
    checked = _request(name, whole_period, GROUPINGS.get(name))
    sent: list[str] = []

    def record(conn, cursor, statement, parameters, context, executemany):
        sent.append(statement)

    with db.engine.connect() as connection:
        sqlalchemy.event.listen(connection, "after_cursor_execute", record)
        frame, _ = capped_result(checked, connection, 10**6, "")
    assert [text for text in sent if "order" in text] == [one_scan_sql(checked)]
    # What the companion's join gave: the report's rows, each with its counts.
    own = checked.function(db, **checked.kwargs)
    companion = pd.read_sql(companion_sql(checked), db.engine)
    keys = [str(c) for c in own.columns[: checked.report_labels]]
    added = list(count_columns(name))
    expected = own.merge(companion[[*keys, *added]], on=keys, how="left")
    got = frame[[*own.columns, *added]]
    pd.testing.assert_frame_equal(
        _sorted(got.astype({c: "float64" for c in added})),
        _sorted(expected.astype({c: "float64" for c in added})),
    )
