"""The report-request core under both front ends, the ``reports`` command and the web
host: the catalog of reports, a request and its one check, the query text it gives, and
running it and shaping its result.

    checked = ReportRequest("affid", period="last_30_days", group_by="crm_id").check()
    frame, labels = shaped(checked, run_request(checked, db))

A refused request raises RequestError, which names the field at fault; each front end
words it as its own (``--group-by`` on the command line, ``grouping`` on a page).
"""

from .request.catalog import REPORTS, Report
from .request.execution import ordered, run_request, shaped
from .request.inputs import (
    PERIODS,
    period_help,
    read_date,
    read_filter,
    read_names,
    read_period,
    read_positive,
)
from .request.ordering import Ordering, order_result, read_orderings, refuse_unknown
from .request.refusals import FIELDS, Field, RequestError, ResultError, database_message, sqlstate
from .request.request import CheckedRequest, ReportRequest, check_table_names, report_named
from .request.request_columns import check_source_columns, nearest_names, source_columns
from .request.result_chunks import (
    DEFAULT_ROW_CAP,
    ResultChunks,
    TooManyRows,
    capped_result,
    result_chunks,
)
from .shaping.comparison import COMPARE_NAMES, ComparedRequest, read_compare, then_window

__all__ = [
    "DEFAULT_ROW_CAP",
    "COMPARE_NAMES",
    "ComparedRequest",
    "read_compare",
    "then_window",
    "FIELDS",
    "PERIODS",
    "period_help",
    "REPORTS",
    "CheckedRequest",
    "Field",
    "Ordering",
    "Report",
    "ReportRequest",
    "RequestError",
    "ResultChunks",
    "ResultError",
    "TooManyRows",
    "capped_result",
    "check_source_columns",
    "check_table_names",
    "database_message",
    "sqlstate",
    "nearest_names",
    "order_result",
    "ordered",
    "read_date",
    "read_filter",
    "read_names",
    "read_orderings",
    "read_period",
    "read_positive",
    "refuse_unknown",
    "report_named",
    "result_chunks",
    "run_request",
    "shaped",
    "source_columns",
]
