"""The color index tables' rows as the database types them, for ``reports colors``.

The table and column names come from the catalog (see catalog_reads) and go into the
query as SQLAlchemy Core names, which the dialect quotes where it must; no text is
pasted together.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import pandas as pd
    import sqlalchemy

__all__ = ["ORDER_COLUMNS", "color_rows"]

#: Columns that give a color table's own order, as the pages apply it: bands by their
#: bounds, values by their sort order.
ORDER_COLUMNS = ("lower_bound", "sort_order")


def color_rows(
    engine: sqlalchemy.Engine, schema: str, table: str, columns: Sequence[str], *, own_order: bool
) -> pd.DataFrame:
    """The rows of ``schema.table`` as a DataFrame of ``columns``, values as the
    database types them (NULL stays None, booleans stay booleans), by the first of
    ``columns`` (the key); with ``own_order``, in the table's own order (its bounds or
    sort order) where it has one. Ties and NULLs keep to the same rule on every run:
    NULLs last."""
    import pandas as pd
    import sqlalchemy

    found = sqlalchemy.table(table, *(sqlalchemy.column(name) for name in columns), schema=schema)
    own = [name for name in ORDER_COLUMNS if name in columns] if own_order else []
    order = [*own[:1], columns[0]]
    query = sqlalchemy.select(*(found.c[name] for name in columns)).order_by(
        *(found.c[name].nulls_last() for name in order)
    )
    with engine.connect() as connection:
        return pd.read_sql_query(query, connection, coerce_float=False)
