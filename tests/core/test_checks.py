"""Every request refused before any database work, through the core: which field the
refusal names and what it says; and what a checked request hands the report."""

from __future__ import annotations

import datetime as dt

import pytest

from reports.core import ReportRequest, RequestError, report_named

R = ReportRequest

REFUSED = [
    # (request, the field named, text the message must hold)
    (R("affid", start="01/11/2026"), "start", "start: not a date: '01/11/2026'"),
    (R("affid", end="2026-02-30"), "end", "not a date: '2026-02-30'"),
    (R("affid", start="2026-11-05", end="2026-11-01"), "start", "is after the end date"),
    (R("affid", period="last_week"), "period", "unknown period 'last_week'"),
    (R("affid", period="0"), "period", "a period of '0' days: give at least 1"),
    (R("affid", period="99999999"), "period", "reaches before year 1"),
    (R("affid", period="today", end="2026-11-01"), "period",
     "period cannot be combined with start or end"),
    (R("inactive", period="3"), "period", "does not depend on dates and takes no period"),
    (R("continuity", start="2026-11-01"), "start", "takes no start"),
    (R("affid", group_by="crm_id;drop"), None, "invalid grouping column"),
    (R("affid", group_by="crm_id,,step"), "group_by", "empty column name"),
    (R("mtd", group_by="crm_id,crm_id"), None, "given twice"),
    (R("bin", group_by="crm_id"), "group_by", "grouping must include bin"),
    (R("approval", group_by="crm_id"), "group_by", "takes no grouping"),
    (R("inactive", filters=[("crm_id", "1")]), "filters", "takes no filters"),
    (R("approval", filters=[("corp name", "x")]), None, "invalid column name 'corp name'"),
    (R("approval", filters=[("bin", "4111")]), "filters", "no filter column 'bin'"),
    (R("affid", order_by="initials sideways"), "order_by", "has no column 'initials sideways'"),
    (R("affid", order_by="initials; drop table x"), "order_by",
     "has no column 'initials; drop table x'"),
    (R("mtd", order_by="-revenue_$ desc"), "order_by", "invalid ordering item"),
    # Names the result lacks, refused before the query with the nearest ones.
    (R("affid", order_by="initals"), "order_by", "(did you mean initials?)"),
    (R("bin", order_by='"CLTV"'), "order_by", "did you mean CLTV $"),
    (R("approval", order_by="-aproval%"), "order_by", "did you mean approval%"),
    (R("approval", order_by="Approval%"), "order_by", "did you mean approval%"),  # exact names
    (R("affid", order_by="Initials"), "order_by", "did you mean initials?"),
    # The BIN report filters its grouped rows: a column they lack says what to group by.
    (R("bin", filters=[("crm_id", "1")]), "filters",
     "add it to the grouping: group_by bin,crm_id"),
    (R("bin", group_by="bin,affid", filters=[("cc_type", "Visa")]), "filters",
     "group_by bin,affid,cc_type"),
    (R("afid"), "report", "no report 'afid' (did you mean affid?)"),
]  # fmt: skip


@pytest.mark.parametrize(("request_", "field", "message"), REFUSED, ids=[str(r) for r in REFUSED])
def test_refused_naming_the_field(request_, field, message):
    with pytest.raises(RequestError) as refused:
        request_.check()
    assert refused.value.field == field
    assert message in str(refused.value)


def test_refusal_words_fields_as_each_front_end_names_them():
    with pytest.raises(RequestError) as refused:
        ReportRequest("bin", period="today", start="2026-11-01").check()
    names = {"period": "--period", "start": "--start", "end": "--end"}
    assert refused.value.worded(names) == "--period cannot be combined with --start or --end"
    assert refused.value.worded({}, ("see more",)) == (
        "period cannot be combined with start or end (see more)"
    )


def test_checked_request_orders_where_the_report_can():
    # The query takes plain names; a name with signs orders the result instead.
    in_query = ReportRequest("affid", order_by=["-initials", "affid"]).check()
    assert in_query.kwargs["order_by"] == ["-initials", "affid"]
    assert in_query.result_ordering is None and "ORDER BY  -initials" not in in_query.sql
    on_result = ReportRequest("affid", order_by='"mc %" desc').check()
    assert on_result.kwargs["order_by"] is False
    assert [(o.column, o.descending) for o in on_result.result_ordering] == [("mc %", True)]
    # SQL ordering text: a quoted name stays quoted, a minus is written out.
    continuity = ReportRequest("continuity", order_by='"Projected Revenue $" desc,-cc_type')
    assert continuity.check().kwargs["order_by"] == ['"Projected Revenue $" desc', "cc_type DESC"]
    # A name with spaces or signs, as a header writes it, goes into SQL text quoted: a
    # name, never a statement (the database's catalog refuses it before the query).
    signs = ReportRequest("continuity", order_by="-crm_id; drop table x").check()
    assert signs.kwargs["order_by"] == ['"crm_id; drop table x" DESC']
    # A report whose query leaves the order open gets its grouping, then its own order.
    bin_ = ReportRequest("bin", group_by="bin,crm_id").check()
    assert [(o.column, o.descending) for o in bin_.result_ordering] == [
        ("bin", False),
        ("crm_id", False),
        ("initial", True),
        ("bin_category", False),
    ]
    # Rows equal in the columns asked for keep the report's own order among them.
    approval = ReportRequest("approval", order_by="-approval%,processor").check()
    assert [(o.column, o.descending) for o in approval.result_ordering] == [
        ("approval%", True),
        ("processor", False),
        ("corporation_name", False),
        ("mid_number", False),
        ("cc_type", False),
    ]


def test_bin_filters_on_grouped_rows_are_grouped_by_for_a_page():
    asked = ReportRequest("bin", filters=[("crm_id", "1"), ("initial", "3"), ("cc_type", "Visa")])
    regrouped, added = asked.with_filters_grouped()
    assert added == ["crm_id", "cc_type"]
    checked = regrouped.check()
    assert checked.group_by == ["bin", "crm_id", "cc_type"]
    assert "WHERE a.initial > 0 AND a.crm_id = '1' AND a.initial = '3'" in checked.sql
    # Other reports filter their table: nothing to add.
    assert ReportRequest("affid", filters=[("crm_id", "1")]).with_filters_grouped()[1] == []


def test_text_and_read_values_check_alike():
    typed = ReportRequest("mtd", start=dt.date(2026, 11, 1), end=dt.date(2026, 11, 30),
                          group_by=["processor", "crm_id"]).check()  # fmt: skip
    texts = ReportRequest("mtd", start="2026-11-01", end=" 2026-11-30",
                          group_by="processor, crm_id").check()  # fmt: skip
    assert typed.kwargs == texts.kwargs and typed.sql == texts.sql
    assert report_named("mtd").function_name == typed.function.__name__


def test_query_texts_from_many_threads_at_once_are_each_their_own():
    from concurrent.futures import ThreadPoolExecutor

    requests = [
        R(name, filters=[(column, str(number))], period=str(number))
        for number in range(1, 6)
        for name, column in (("affid", "crm_id"), ("bin", "bin"), ("approval", "processor"))
    ]
    alone = [request.check().sql for request in requests]
    assert len(set(alone)) == len(alone)
    with ThreadPoolExecutor(8) as pool:
        together = list(pool.map(lambda request: request.check().sql, requests * 4))
    assert together == alone * 4
