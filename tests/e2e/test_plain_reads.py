"""A report's result is read through a plain statement, a chunk of rows at a time: the
server may plan parallel workers for it, which it never does for a cursor's statement.
The plans are the server's own, as auto_explain reports them to the client."""

from __future__ import annotations

import re

import pytest

from reports.core import ReportRequest, capped_result, result_chunks
from reports.core.request.query_text import recorded_texts

# Parallel plans even for the small sample's tables.
PARALLEL = {
    "parallel_setup_cost": "0",
    "parallel_tuple_cost": "0",
    "min_parallel_table_scan_size": "0",
    "min_parallel_index_scan_size": "0",
    "max_parallel_workers_per_gather": "2",
}
EXPLAINED = {
    "auto_explain.log_min_duration": "0",
    "auto_explain.log_analyze": "on",
    "auto_explain.log_level": "notice",
}


@pytest.fixture
def explained(postgres):
    """A connection whose statements' plans, as run, come back as notices."""
    with postgres.engine.connect() as connection:
        connection.exec_driver_sql("LOAD 'auto_explain'")
        for name, value in {**PARALLEL, **EXPLAINED}.items():
            connection.exec_driver_sql(f"SET {name} = '{value}'")
        connection.commit()
        notices: list[str] = []
        dbapi = connection.connection.dbapi_connection
        dbapi.add_notice_handler(lambda notice: notices.append(notice.message_primary or ""))
        yield connection, notices
        connection.invalidate()  # its settings go with it, not back to the pool


def _launched(notices: list[str], text: str) -> list[int]:
    """The workers each Gather of the plan of ``text`` launched."""
    plans = [n for n in notices if text.replace("%%", "%").strip() in n]
    assert len(plans) == 1, [n[:200] for n in notices]
    return [int(n) for n in re.findall(r"Workers Launched: (\d+)", plans[0])]


@pytest.mark.parametrize("name", ["approval", "affid", "mtd"])
def test_a_result_read_in_chunks_is_run_with_parallel_workers(
    explained, tables, whole_period, name
):
    connection, notices = explained
    checked = ReportRequest(
        name, start=whole_period["start_date"], end=whole_period["end_date"]
    ).check()
    frame, _ = capped_result(checked, connection, 10**6, "")  # as a table or a page
    assert len(frame) > 1
    launched = _launched(notices, checked.sql)
    assert launched and all(n > 0 for n in launched), launched

    # The same statement through a cursor: no workers planned (what it was before).
    notices.clear()
    text = recorded_texts(checked.function, checked.kwargs, 1)[0]  # as the driver takes it
    connection.exec_driver_sql(f"DECLARE c NO SCROLL CURSOR FOR {text}")
    connection.exec_driver_sql("FETCH ALL FROM c")
    connection.exec_driver_sql("CLOSE c")  # its plan is told as it ends
    connection.rollback()
    assert "Gather" not in "".join(notices) and notices


@pytest.mark.parametrize("read_up_to", [10**6, 5], ids=["read", "counted on the server"])
def test_a_page_counts_the_rows_it_does_not_show(
    explained, tables, whole_period, monkeypatch, read_up_to
):
    connection, _ = explained
    # Beyond the rows a count may read, the server counts them.
    monkeypatch.setattr("reports.core.request.result_chunks.DEFAULT_ROW_CAP", read_up_to)
    checked = ReportRequest(
        "affid", start=whole_period["start_date"], end=whole_period["end_date"],
        group_by="crm_id,affid",
    ).check()  # fmt: skip
    whole, _ = capped_result(checked, connection, 10**6, "")
    with result_chunks(checked, connection, chunk_rows=4, plain=True) as result:
        first = next(result.chunks)
        rest = result.count_rest()
    assert len(first) == 4 and rest == len(whole) - 4
    assert (rest > read_up_to) == (read_up_to == 5)  # each way of counting is taken
    # The connection is free again: the statement read to its end, or ended.
    assert connection.exec_driver_sql("SELECT 1").scalar() == 1
