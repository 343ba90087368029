"""More orders from the ones the warehouse holds, for tests and benchmarks that need a
larger table or a change to see: copies under new order ids."""

from __future__ import annotations

from collections.abc import Mapping

__all__ = ["copy_orders"]


def copy_orders(
    connection,
    *,
    times: int | None = None,
    newest: int | None = None,
    changes: Mapping[str, str] | None = None,
) -> int:
    """Insert into reporting.cpa_orders, on SQLAlchemy ``connection`` (in its
    transaction), every order ``times`` more times, or the ``newest`` orders (by
    acquisition date) once, under order ids no order has; ``changes`` maps a column to
    the SQL expression that replaces it in the copies (``{"affid": "'AFF-X'"}``). The
    number of orders then; the table is analyzed when it grew by copies of all."""
    if (times is None) == (newest is None):
        raise ValueError("copy_orders takes one of times and newest")
    # The table's columns in their order, from a query that reads no row.
    columns = connection.exec_driver_sql("SELECT * FROM reporting.cpa_orders LIMIT 0").keys()
    quote = connection.dialect.identifier_preparer.quote
    top = connection.exec_driver_sql(
        "SELECT coalesce(max(order_id), 0) FROM reporting.cpa_orders"
    ).scalar()
    # Each copy's ids lie above every id there is: copy k of id i is i + k * top.
    expressions = {"order_id": f"order_id + k::bigint * {int(top)}", **(changes or {})}
    picked = ", ".join(expressions.get(name, quote(name)) for name in columns)
    if times is not None:
        source = f"reporting.cpa_orders, generate_series(1, {int(times)}) k"
    elif newest is not None:
        source = (
            "(SELECT * FROM reporting.cpa_orders ORDER BY acquisition_date DESC, order_id "
            f"LIMIT {int(newest)}) newest, (VALUES (1)) one (k)"
        )
    else:
        raise ValueError("copy_orders takes one of times and newest")
    connection.exec_driver_sql(f"INSERT INTO reporting.cpa_orders SELECT {picked} FROM {source}")
    if times is not None:
        connection.exec_driver_sql("ANALYZE reporting.cpa_orders")
    return connection.exec_driver_sql("SELECT count(*) FROM reporting.cpa_orders").scalar()
