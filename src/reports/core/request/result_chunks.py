"""A report's result read a chunk of rows at a time, so that the memory a page, a
download or the command's CSV and JSON take does not grow with the rows.

The report function itself hands its whole result to ``pandas.read_sql``. Here its
texts (recorded by the core, see query_text) run as plain statements whose rows psycopg
reads in chunks (see plain_reading: the server may plan parallel workers for them), or,
where the driver cannot, through ``pandas.read_sql`` with a ``chunksize`` on a
connection that streams from a server-side cursor. Either way each chunk is the data
frame ``read_sql`` makes of those rows, the text reaches the driver exactly as the
report gives it (the same "%%" handling), and a text that fails is followed by the
report's next one (the month-to-date report's mid_id for mid_number), each in a
transaction of its own.

What must hold every row at once (an ordering applied to the result, a sort, a chart, an
aligned table) reads at most ``RowCap.rows`` of them; a larger result is refused with
TooManyRows, whose message says how to get it instead.
"""

from __future__ import annotations

import contextlib
import dataclasses
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

from .execution import counted, one_scan_sql, ordered, shaped
from .output_plan import AS_READ
from .plain_reading import PlainRows, plain_frames, plain_reader
from .refusals import RequestError
from .request import CheckedRequest

if TYPE_CHECKING:
    import pandas as pd
    import sqlalchemy

__all__ = [
    "CHUNK_ROWS",
    "DEFAULT_ROW_CAP",
    "ResultChunks",
    "TooManyRows",
    "capped_result",
    "result_chunks",
]

#: Rows fetched from the server at a time.
CHUNK_ROWS = 5000
#: Rows a result held whole may have.
DEFAULT_ROW_CAP = 200_000


class TooManyRows(RequestError):
    """A result held whole would exceed the row cap; the message says what to do."""

    def __init__(self, cap: int, instead: str):
        super().__init__(None, f"the result has more than {cap:,} rows; {instead}")
        self.cap = cap


@dataclasses.dataclass
class ResultChunks:
    """The shaped chunks of a result, and the columns labelling a row."""

    chunks: Iterator[pd.DataFrame]
    labels: int
    #: The DB-API connection whose server-side cursor holds the rows not yet read.
    #: (psycopg 3 or psycopg2, which share no typed interface).
    _dbapi_connection: Any = None
    #: The plain statement whose rows are still coming, where it is read so.
    _plain: PlainRows | None = None

    def count_rest(self) -> int:
        """How many rows are still to come: a plain statement's read and dropped, a
        cursor's counted on the server without sending them (MOVE); the chunks are used
        up after this."""
        if self._plain is not None:
            rest = self._plain.count_rest(up_to=DEFAULT_ROW_CAP)
            return rest if rest is not None else self._plain.count_rest_on_server()
        with self._dbapi_connection.cursor() as cursor:
            cursor.execute("SELECT name FROM pg_cursors")
            found = cursor.fetchone()
            if found is None:  # read to its end, and closed
                return 0
            quoted = '"' + found[0].replace('"', '""') + '"'
            cursor.execute(f"MOVE FORWARD ALL IN {quoted}")
            return int(cursor.rowcount)


#: PostgreSQL's integer types (int8, int2, int4) by their type OIDs.
_INTEGER_TYPES = frozenset({20, 21, 23})


class _IntegerColumns:
    """The integer columns of the result, by the cursor's own column types: read_sql
    makes a chunk's integer column with a NULL floats (2.0) and one of NULLs only
    objects, which a chunk without NULLs gives as integers. Every chunk gives them as
    pandas' nullable integers instead, as the database types them."""

    def __init__(self) -> None:
        self._cursor: object = None

    def record(
        self,
        conn: object,
        cursor: object,
        statement: object,
        parameters: object,
        context: object,
        executemany: object,
    ) -> None:
        self._cursor = cursor  # a server-side cursor describes its columns once read

    def typed(self, frame: pd.DataFrame) -> pd.DataFrame:
        description = getattr(self._cursor, "description", None) or ()
        for name, type_code, *_ in description:
            if type_code in _INTEGER_TYPES and name in frame.columns:
                if frame[name].dtype.kind not in "iu":
                    frame[name] = frame[name].astype("Int64")
        return frame


def _first_plain_run(
    connection: sqlalchemy.Connection, dbapi: Any, texts: list[str], chunk_rows: int
) -> PlainRows:
    # In a transaction, as a cursor's rows are: on a connection that runs each statement
    # on its own (the pages'), one transaction per text, read-only still.
    connection.execution_options(isolation_level="READ COMMITTED")
    for number, text in enumerate(texts):
        if not connection.in_transaction():
            connection.begin()  # so that the rollback on leaving reaches the driver
        try:
            return PlainRows(connection, dbapi, text, chunk_rows)
        except Exception:
            if number == len(texts) - 1:
                raise
            connection.rollback()  # the next text runs in a transaction of its own
    raise AssertionError("unreachable")


def _first_run(
    connection: sqlalchemy.Connection, texts: list[str], chunk_rows: int
) -> Iterator[pd.DataFrame]:
    import pandas as pd

    # A server-side cursor lives in a transaction: on a connection that runs each
    # statement on its own (the pages'), one transaction per text, read-only still.
    streaming = connection.execution_options(
        isolation_level="READ COMMITTED", stream_results=True, max_row_buffer=chunk_rows
    )
    for number, text in enumerate(texts):
        try:
            return pd.read_sql(text, streaming, chunksize=chunk_rows)
        except Exception:
            if number == len(texts) - 1:
                raise
            connection.rollback()  # the next text runs in a transaction of its own
    raise AssertionError("unreachable")


def _shaped_chunks(
    checked: CheckedRequest, frames: Iterator[pd.DataFrame], labels_box: list[int]
) -> Iterator[pd.DataFrame]:
    left = checked.limit
    first = True
    for frame in frames:
        # The limit counts the rows that met the conditions: cut after shaping.
        frame, labels = shaped(dataclasses.replace(checked, limit=None), frame)
        if left is not None:
            frame = frame.head(left)
            left -= len(frame)
        if first:
            labels_box.append(labels)
            first = False
        yield frame
        if left == 0:
            return


@contextlib.contextmanager
def result_chunks(
    checked: CheckedRequest,
    connection: sqlalchemy.Connection,
    chunk_rows: int | None = None,
    texts: list[str] | None = None,
    plain: bool = False,
) -> Iterator[ResultChunks]:
    """The result of ``checked`` on ``connection`` (a SQLAlchemy connection, which
    streams from now on) in chunks of at most ``chunk_rows`` (CHUNK_ROWS) rows, shaped as asked,
    in the query's order; the first chunk is read before this returns, so that a query
    that fails fails here. The transaction ends on leaving. ``texts``: what runs in
    place of the report's own texts (its one statement with the counts).

    ``plain``: run as a plain statement where the driver can (see plain_reading), for a
    reader that takes the rows as fast as they come (into memory, or counting them). A
    reader that writes them as it reads (to a terminal, a browser) reads through a
    cursor: a plain statement lasts until its last row is taken, and a statement timeout
    would end a slow download that each of a cursor's fetches stays well within."""
    import sqlalchemy

    texts = texts or list(checked.texts.attempts)
    chunk_rows = chunk_rows or CHUNK_ROWS
    integers = _IntegerColumns()
    read_plainly = None
    sqlalchemy.event.listen(connection, "after_cursor_execute", integers.record)
    try:
        dbapi = plain_reader(connection) if plain else None
        if dbapi is not None:
            read_plainly = _first_plain_run(connection, dbapi, texts, chunk_rows)
            integers.record(None, read_plainly, None, None, None, False)
            frames = plain_frames(read_plainly, chunk_rows)
        else:
            frames = _first_run(connection, texts, chunk_rows)
        labels: list[int] = []
        typed = (integers.typed(frame) for frame in frames)
        shaped_frames = _shaped_chunks(checked, typed, labels)
        # read_sql yields one frame, with the columns, even for no rows.
        first = next(shaped_frames)
        dbapi = connection.connection.dbapi_connection
        yield ResultChunks(_chained(first, shaped_frames), labels[0], dbapi, read_plainly)
    finally:
        sqlalchemy.event.remove(connection, "after_cursor_execute", integers.record)
        if read_plainly is not None:
            read_plainly.close()
        connection.rollback()


def _chained(first: pd.DataFrame, rest: Iterator[pd.DataFrame]) -> Iterator[pd.DataFrame]:
    yield first
    yield from rest


def _read_whole(text: str, connection: sqlalchemy.Connection) -> pd.DataFrame:
    """A companion query's rows, in a transaction of its own, ended after, as the
    report's own ends: the connection may stream the next report."""
    import pandas as pd

    try:
        return pd.read_sql(text, connection)
    finally:
        connection.rollback()


def capped_result(
    checked: CheckedRequest, connection: sqlalchemy.Connection, cap: int, instead: str
) -> tuple[pd.DataFrame, int]:
    """The whole ordered, shaped result of ``checked`` on ``connection`` and its label
    columns, read in chunks; TooManyRows (saying ``instead``) when it has more than
    ``cap`` rows, once the row past it is read."""
    import pandas as pd

    unlimited = dataclasses.replace(
        checked, limit=None, plan=dataclasses.replace(checked.plan, columns=())
    )
    one_scan = one_scan_sql(checked)
    if one_scan is not None:
        # The counts come with the rows: kept through the chunks, and ratios with
        # nothing behind them left as read until the result is shaped whole.
        unlimited = dataclasses.replace(unlimited, plan=AS_READ)
    frames = []
    total = 0
    texts = [one_scan] if one_scan is not None else None
    with result_chunks(unlimited, connection, texts=texts, plain=True) as result:
        for frame in result.chunks:
            total += len(frame)
            if total > cap:
                raise TooManyRows(cap, instead)
            frames.append(frame)
    whole = frames[0]
    if len(frames) > 1:
        whole = pd.concat(frames, ignore_index=True)
        if any(not frame.dtypes.equals(frames[0].dtypes) for frame in frames):
            # A chunk whose column was all NULL came as objects: as read_sql types the
            # whole column (numbers with NaN).
            whole = whole.infer_objects()
    whole = counted(checked, whole, lambda text: _read_whole(text, connection))
    return shaped(checked, ordered(checked, whole))
