"""COPY of generated frames into their tables.

The frames are rendered to CSV by Arrow's writer, which formats whole columns in C++,
rather than by ``DataFrame.to_csv``, which formats cell by cell and, at millions of
orders, kept one core busy longer than generating them took. Strings are always quoted
and NULL is the unquoted empty field, so an empty string stays an empty string.
"""

from __future__ import annotations

import io

import pandas as pd
import pyarrow as pa
import pyarrow.csv as pa_csv
from psycopg import sql

_WRITE_OPTIONS = pa_csv.WriteOptions(include_header=False, batch_size=8192)


def _whole_seconds(column: pa.ChunkedArray) -> pa.ChunkedArray:
    # The sample's timestamps are to the second: shorter text, and a value with a
    # fraction is kept to the microsecond rather than cut.
    try:
        return column.cast(pa.timestamp("s"))
    except pa.ArrowInvalid:
        return column.cast(pa.timestamp("us"))


def csv_bytes(frame: pd.DataFrame) -> bytes:
    """``frame``'s rows as CSV without a header, in COPY's CSV dialect."""
    table = pa.Table.from_pandas(frame, preserve_index=False)
    for i, field in enumerate(table.schema):
        if pa.types.is_timestamp(field.type):
            table = table.set_column(i, field.name, _whole_seconds(table.column(i)))
    out = io.BytesIO()
    pa_csv.write_csv(table, out, _WRITE_OPTIONS)
    return out.getvalue()


def copy_statement(name: str, columns: list[str]) -> sql.Composed:
    """COPY into the table "schema.table" ``name`` of ``columns`` from CSV text."""
    schema, table = name.split(".")
    return sql.SQL("COPY {}.{} ({}) FROM STDIN WITH (FORMAT csv)").format(
        sql.Identifier(schema),
        sql.Identifier(table),
        sql.SQL(", ").join(map(sql.Identifier, columns)),
    )


def copy_frame(cursor, name: str, frame: pd.DataFrame) -> None:
    """Append ``frame``'s rows to the table ``name`` through ``cursor`` (psycopg 3's,
    or psycopg2's for an engine a host made with it)."""
    if frame.empty:
        return
    statement = copy_statement(name, list(frame.columns)).as_string()
    if hasattr(cursor, "copy_expert"):
        cursor.copy_expert(statement, io.BytesIO(csv_bytes(frame)))
        return
    with cursor.copy(statement) as copy:
        copy.write(csv_bytes(frame))
