"""A data frame in a file of Arrow's IPC format, read back exactly as it was written:
the same columns, dtypes and values.

Columns of numbers and times are kept as Arrow holds them. An object column is kept as
texts, each tagged with its Python type (``d1.50`` a Decimal, ``D2026-03-01`` a date,
``n`` None), so that a Decimal keeps its exponent, a date stays a date and a NULL stays
None; a value of any other type makes the frame unkeepable. No pickle: reading a file
never runs code.
"""

from __future__ import annotations

import datetime as dt
import decimal
import io
import json
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, cast

if TYPE_CHECKING:
    import pandas as pd
    import pyarrow as pa

__all__ = ["Unkeepable", "read_frame", "write_frame"]

_META = b"reports-frame"


class Unkeepable(ValueError):
    """A frame holds what the file format does not read back exactly."""


# Object cells by exact type: a subclass (bool of int, datetime of date) is its own.
_ENCODERS: dict[type, Callable[[Any], str]] = {
    type(None): lambda v: "n",
    str: lambda v: "s" + v,
    bool: lambda v: "b1" if v else "b0",
    int: lambda v: "i" + str(v),
    float: lambda v: "f" + repr(v),
    decimal.Decimal: lambda v: "d" + str(v),
    dt.date: lambda v: "D" + v.isoformat(),
    dt.time: lambda v: "t" + v.isoformat(),
}
_DECODERS: dict[str, Callable[[str], object]] = {
    "n": lambda t: None,
    "s": lambda t: t,
    "b": lambda t: t == "1",
    "i": int,
    "f": float,
    "d": decimal.Decimal,
    "D": dt.date.fromisoformat,
    "t": dt.time.fromisoformat,
    "T": dt.datetime.fromisoformat,
}


def _encoded(value: object) -> str:
    encoder = _ENCODERS.get(type(value))
    if encoder is not None:
        return encoder(value)
    if type(value) is dt.datetime and (value.tzinfo is None or value.tzinfo is dt.timezone.utc):
        return "T" + value.isoformat()
    raise Unkeepable(type(value).__name__)


def _native(dtype: object) -> bool:
    """Whether Arrow holds a column of ``dtype`` and gives it back as it was."""
    import numpy as np
    import pandas as pd

    if isinstance(dtype, (pd.Int64Dtype, pd.Float64Dtype, pd.BooleanDtype, pd.DatetimeTZDtype)):
        return True
    return isinstance(dtype, np.dtype) and dtype.kind in ("i", "u", "f", "b", "M")


def _table(frame: pd.DataFrame, meta: dict[str, Any]) -> pa.Table:
    """``frame`` as an Arrow table, ``meta`` and what reads it back in its metadata."""
    import pandas as pd
    import pyarrow as pa

    names = list(frame.columns)
    if not all(isinstance(n, str) for n in names) or len(set(names)) < len(names):
        raise Unkeepable("column names")
    index = frame.index
    if not isinstance(index, pd.RangeIndex) or (index.start, index.step) != (0, 1) or index.name:
        raise Unkeepable("index")  # read back as the default index
    arrays: list[pa.Array[Any]] = []
    encoded: list[bool] = []
    for name in names:
        column = frame[name]
        if column.dtype == object:
            arrays.append(pa.array([_encoded(v) for v in column], type=pa.string()))
            encoded.append(True)
        elif _native(column.dtype):
            arrays.append(pa.Array.from_pandas(column))
            encoded.append(False)
        else:
            raise Unkeepable(str(column.dtype))
    meta = {"meta": meta, "columns": names, "dtypes": [str(t) for t in frame.dtypes]}
    meta.update(encoded=encoded, rows=len(frame), attrs=frame.attrs)
    fields = [f"c{i}" for i in range(len(names))]
    text = json.dumps(meta, allow_nan=False)  # attrs that are not plain data: not kept
    return pa.Table.from_arrays(arrays, names=fields).replace_schema_metadata({_META: text})


def _frame(table: pa.Table, meta: dict[str, Any]) -> pd.DataFrame:
    """The frame an Arrow table made by ``_table`` holds."""
    import numpy as np
    import pandas as pd

    columns: dict[str, pd.Series[Any]] = {}
    for i, (name, dtype, encoded) in enumerate(
        zip(meta["columns"], meta["dtypes"], meta["encoded"], strict=True)
    ):
        chunked = table.column(i)
        if encoded:
            cells = np.empty(len(chunked), dtype=object)
            texts = cast("list[str]", chunked.to_pylist())  # encoded cells are never NULL
            cells[:] = [_DECODERS[t[0]](t[1:]) for t in texts]
            column = pd.Series(cells, dtype=object)
        else:
            wanted = pd.api.types.pandas_dtype(dtype)
            if isinstance(wanted, pd.api.extensions.ExtensionDtype) and not isinstance(
                wanted, pd.DatetimeTZDtype
            ):
                # pandas-stubs leave out __from_arrow__, which pandas' extension types have.
                column = pd.Series(wanted.__from_arrow__(chunked))  # type: ignore[attr-defined]
            else:
                column = chunked.to_pandas().astype(wanted)
        if str(column.dtype) != dtype or len(column) != meta["rows"]:
            raise ValueError(f"column {name!r} read back as {column.dtype}")
        columns[name] = column
    frame = pd.DataFrame(columns, index=pd.RangeIndex(meta["rows"]))
    frame.attrs.update(meta["attrs"])
    return frame


def write_frame(sink: io.IOBase, frame: pd.DataFrame, meta: dict[str, Any]) -> None:
    """Write ``frame`` and ``meta`` (plain data) to the binary file ``sink``;
    Unkeepable when it would not read back the same."""
    import pyarrow as pa

    table = _table(frame, meta)
    with pa.ipc.new_file(sink, table.schema) as writer:
        writer.write_table(table)


def read_frame(data: bytes) -> tuple[pd.DataFrame, Any]:
    """The frame and meta data a file holding ``data`` was written with; any error for
    a file that is not one."""
    import pyarrow as pa

    table = pa.ipc.open_file(pa.BufferReader(data)).read_all()
    meta = json.loads(table.schema.metadata[_META])
    return _frame(table, meta), meta["meta"]
