"""The orders of the sample warehouse, simulated a chunk of customers at a time, and the
fact tables worked out from each chunk (see ``order_chunks``)."""

from __future__ import annotations

import datetime as dt
from collections.abc import Iterator
from dataclasses import dataclass

import numpy as np
import pandas as pd

from ._billing import simulate
from ._business import draw_customers
from ._facts import continuity, cpa_orders, cycle_tables, disputes, recurring_orders
from ._generate import CORPS, World, dimension_tables
from ._money import revenue_transactions


def _block_effects(blacklist: pd.DataFrame, c, today: dt.date):
    """Functions of (customers, times): the share of orders their BIN's blacklist entry
    blocks (blocked entries) or shaves (shaved ones) from its effective date on."""
    entries = pd.DataFrame({"crm_id": c.crm_id, "bin": c.bin}).merge(
        blacklist, on=["crm_id", "bin"], how="left"
    )
    days = (entries["effective_from"] - pd.Timestamp(today)) / np.timedelta64(1, "D")
    since = days.fillna(-np.inf).to_numpy().astype(float)
    pct = entries["block_pct"].to_numpy(dtype=float, na_value=np.nan) / 100
    enabled = entries["enabled"].eq(True).to_numpy()
    shaved = ~enabled & entries["enable_shave"].eq(True).to_numpy()
    block_share = np.where(enabled, np.nan_to_num(pct, nan=1.0), 0.0)
    shave_share = np.where(shaved, np.nan_to_num(pct, nan=0.5), 0.0)

    def block(cust, when):
        return np.where(when >= since[cust], block_share[cust], 0.0)

    def shave(cust, when):
        return np.where(when >= since[cust], shave_share[cust], 0.0)

    return block, shave


def _simulate(world: World, seed: int, chunk: int, n_customers: int):
    # The first chunk draws what the whole warehouse drew when it was made in one piece,
    # so that a sample of one chunk stays what it always was.
    entropy = [seed, n_customers] if chunk == 0 else [seed, n_customers, chunk]
    rng = np.random.default_rng(entropy)
    c = draw_customers(rng, n_customers, world.span_days, world.bins, world.weights, world.prepaid)
    block, shave = _block_effects(world.blacklist, c, world.today)
    orders, status = simulate(rng, c, world.gw, block)
    return rng, c, orders, status, shave


def _exactly(world: World, seed: int, chunk: int, scale: int, n: int):
    """A simulation with exactly ``scale`` orders, from ``n`` customers on: enough
    customers, then whole customers left out, picked at random, until the orders add up."""
    for _ in range(50):
        rng, c, orders, status, shave = _simulate(world, seed, chunk, n)
        surplus = len(orders) - scale
        if surplus < 0:  # too few: more customers, by the orders each brought
            n += max(1, int(np.ceil(-surplus * 1.05 * n / max(len(orders), 1))))
            continue
        counts = orders["customer"].value_counts()
        dropped = []
        for customer, count in counts.sample(frac=1, random_state=rng).items():
            if surplus == 0:
                break
            if count <= surplus:
                dropped.append(customer)
                surplus -= count
        if surplus == 0:
            keep = ~orders["customer"].isin(dropped)
            orders = orders[keep].reset_index(drop=True)
            status = status[~status["customer"].isin(dropped)]
            return rng, c, orders, status, shave
        n += 1
    raise RuntimeError(f"no simulation of {scale} orders")  # pragma: no cover


@dataclass
class _Numbering:
    """Where the next chunk's ids start: ids stay unique across chunks."""

    orders: int = 0
    customers: int = 0
    continuity: int = 0
    transactions: int = 0


def _chunk_tables(world: World, rng, c, orders, status, shave, ids: _Numbering):
    today = world.today
    orders = orders.sort_values(["time", "customer", "step"], kind="stable", ignore_index=True)
    orders["order_id"] = np.arange(1, len(orders) + 1) + ids.orders
    events = disputes(rng, orders, c)
    cpa = cpa_orders(rng, orders, events, c, status, today, shave)
    cpa["customer_id"] += ids.customers
    tables = {"processing.recurring_orders": recurring_orders(rng, orders, status, c, today)}
    cont = continuity(rng, orders, status, c, world.gw, today)
    cont["continuity_id"] += ids.continuity
    tables["reporting.continuity"] = cont
    tables.update(cycle_tables(orders, c, today))
    # The cohort table lies in acquisition order, as it is rebuilt day by day.
    order = np.lexsort((cpa["order_id"].to_numpy(), cpa["acquisition_date"].to_numpy()))
    tables["reporting.cpa_orders"] = cpa.iloc[order].reset_index(drop=True)
    money = revenue_transactions(rng, orders, events, cpa, world.gw, dict(CORPS), today)
    money["transaction_id"] += ids.transactions
    tables["reporting.ui_revenue_transactions"] = money
    ids.orders += len(orders)
    ids.customers += len(c.start)
    ids.continuity += len(cont)
    ids.transactions += len(money)
    return tables


def order_chunks(
    world: World, scale: int, seed: int, chunk_orders: int
) -> Iterator[dict[str, pd.DataFrame]]:
    """The order tables, a chunk of about ``chunk_orders`` orders at a time.

    Each chunk is customers of its own, arriving over the whole span, so that a chunk's
    rows lie in date order and each table is one date-ordered run per chunk: a date
    window is a stretch of each run, which BRIN indexes find. Ids continue from chunk
    to chunk. The chunks depend only on the arguments; another
    chunk size draws other customers (with the same figures)."""
    n_chunks = max(1, -(-scale // chunk_orders))
    ids = _Numbering()
    customers_per_order = 1 / 3
    for chunk in range(n_chunks):
        target = scale * (chunk + 1) // n_chunks - scale * chunk // n_chunks
        if chunk == 0:
            guess = max(1, round(target * customers_per_order))
        else:  # a little above the customers the last chunk needed, so as to run once
            guess = max(1, int(np.ceil(target * 1.02 * customers_per_order)))
        rng, c, orders, status, shave = _exactly(world, seed, chunk, target, guess)
        customers_per_order = len(c.start) / max(len(orders), 1)
        yield _chunk_tables(world, rng, c, orders, status, shave, ids)


def generate_tables(
    scale: int, seed: int, today: dt.date, span_days: int, chunk_orders: int
) -> dict[str, pd.DataFrame]:
    """Every table, whole: the chunks of ``order_chunks`` one after the other."""
    world, tables = dimension_tables(scale, seed, today, span_days)
    chunks = list(order_chunks(world, scale, seed, chunk_orders))
    for name in list(chunks[0]):
        parts = [chunk.pop(name) for chunk in chunks]
        tables[name] = parts[0] if len(parts) == 1 else pd.concat(parts, ignore_index=True)
    return tables
