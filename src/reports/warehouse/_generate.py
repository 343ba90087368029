"""The sample warehouse's world: instances, gateways and their MIDs, caps, BINs and their
blacklist, and the color tables; the orders are simulated in _chunks."""

from __future__ import annotations

import datetime as dt
from dataclasses import dataclass

import numpy as np
import pandas as pd

from ._story import STORY

# Orders reach their gateways through a small fixed set of instances. Instance 4 is
# archived, so the BIN report leaves it out; instance 2's archived flag is unknown
# (NULL), which counts as not archived.
_INSTANCES = [(1, "alpha", False), (2, "bravo", None), (3, "charlie", False), (4, "delta", True)]
_CRM_IDS = np.array([1, 2, 3, 4])

# Corporation 4 owns no MID; some MIDs name corporation 9, which does not exist. The
# names carry a quote and a percent sign on purpose: filter values must survive both.
CORPS = [
    (1, "Northwind Payments LLC"),
    (2, "O'Hara & Sons 100% Retail"),
    (3, "Summit Holdings"),
    (4, "Idle Corp"),
]
_ORPHAN_CORP_ID = 9
_PROCESSORS = np.array(["proc_alpha", "proc_beta", "proc_gamma"], dtype=object)

# Approval rates differ by processor and corporation, and a little by MID.
_PROCESSOR_FACTOR = {"proc_alpha": 1.0, "proc_beta": 0.97, "proc_gamma": 0.94}
_CORP_FACTOR = {1: 1.0, 2: 0.97, 3: 1.03, _ORPHAN_CORP_ID: 0.95}
# Gateways that serve first orders and are deliberately poor, and busy: the instance
# routes three times their peers' share to them. One approves about a third of what
# its peers do, the other is a dead MID that declines everything.
POOR_GATEWAY = 2
DEAD_GATEWAY = 4
# The business retired both this many days before today: from then on their orders,
# new and recurring, go to the best open gateway of the same instance and step.
RETIRED_DAYS_AGO = {POOR_GATEWAY: 45, DEAD_GATEWAY: 60}
# Orders a week per gateway about which the number of gateways is chosen: a week of a
# MID's orders is enough to judge its approval by.
WEEKLY_ORDERS_PER_GATEWAY = 45


def _gateway_table(rng: np.random.Generator, n_gw: int, today: dt.date) -> pd.DataFrame:
    idx = np.arange(n_gw)
    gw = pd.DataFrame(
        {
            "gateway_id": idx + 1,
            "crm_id": _CRM_IDS[idx % len(_CRM_IDS)],
            "mid_id": [str(1000 + i) for i in idx],
            "mid_number": [f"MN{700000 + 37 * i:06d}" for i in idx],
            "step": rng.choice([1, 2], size=n_gw, p=[0.7, 0.3]),
            "processor": rng.choice(_PROCESSORS, size=n_gw),
            "corp_id": rng.choice([1, 2, 3], size=n_gw),
        }
    )
    gw.loc[idx % 13 == 6, "corp_id"] = _ORPHAN_CORP_ID
    # Every instance has gateways for both steps, and a sound one for first orders
    # besides the poor ones.
    gw.loc[idx < 12, "step"] = np.repeat([1, 2, 1], 4)[: min(n_gw, 12)]
    # The story's MID is a sound one until its week comes (see _story).
    story = gw["gateway_id"] == STORY.gateway_id
    gw.loc[story, "processor"], gw.loc[story, "corp_id"] = "proc_alpha", 1
    gw["factor"] = (
        gw["processor"].map(_PROCESSOR_FACTOR)
        * gw["corp_id"].map(_CORP_FACTOR)
        * rng.uniform(0.94, 1.04, size=n_gw)
    )
    gw.loc[gw["gateway_id"] == POOR_GATEWAY, "factor"] *= 0.35
    gw["weight"] = np.where(gw["gateway_id"].isin([POOR_GATEWAY, DEAD_GATEWAY]), 3.0, 1.0)
    gw.loc[gw["gateway_id"] == DEAD_GATEWAY, "factor"] = 0.0
    closed = (rng.random(n_gw) < 0.2) | (gw["gateway_id"] == DEAD_GATEWAY).to_numpy()
    closed &= (gw["gateway_id"] != STORY.gateway_id).to_numpy()  # it serves to the end
    close_dates = [today - dt.timedelta(days=int(d)) for d in rng.integers(1, 300, size=n_gw)]
    for gateway, days in RETIRED_DAYS_AGO.items():
        if gateway <= n_gw:
            closed[gateway - 1] = True
            close_dates[gateway - 1] = today - dt.timedelta(days=days)
    # pandas-stubs take no None for the cells replaced; pandas puts None in object columns.
    closes = pd.Series(close_dates, dtype=object).where(closed, None)  # type: ignore[call-overload]
    gw["close_date"] = pd.to_datetime(closes, errors="coerce")
    gw["retired_day"] = np.inf  # days from today on which its orders go elsewhere
    retired = gw["gateway_id"].isin(list(RETIRED_DAYS_AGO))
    gw.loc[retired, "retired_day"] = -gw.loc[retired, "gateway_id"].map(RETIRED_DAYS_AGO)
    gw["successor"] = _successors(gw)
    # Which related rows the warehouse is missing for a gateway.
    gw["has_mid_row"] = idx % 11 != 7
    gw["has_cap"] = idx % 7 != 3
    gw["has_trailing_cap"] = idx % 9 != 4
    gw["has_settings"] = idx % 8 != 5
    return gw


def _successors(gw: pd.DataFrame) -> np.ndarray:
    """Per gateway, the one its orders move to once it is retired: the best-approving
    gateway of its instance and step that is not retired (itself where there is none)."""
    open_ = gw[~np.isfinite(gw["retired_day"])]
    best = open_.loc[open_.groupby(["crm_id", "step"])["factor"].idxmax()]
    best = best.set_index(["crm_id", "step"])["gateway_id"]
    keys = pd.MultiIndex.from_frame(gw[["crm_id", "step"]])
    return best.reindex(keys).fillna(gw["gateway_id"]).astype("int64").to_numpy()


def _client_tables(rng: np.random.Generator, gw: pd.DataFrame) -> dict[str, pd.DataFrame]:
    corp_names = dict(CORPS)
    steps = gw[["crm_id", "gateway_id", "mid_number", "mid_id", "step", "close_date"]].copy()
    mids = gw.loc[gw.has_mid_row, ["mid_id", "processor", "corp_id"]].reset_index(drop=True)

    cap = gw.loc[gw.has_cap, ["mid_id", "step", "corp_id"]].copy()
    cap["mid_id"] = cap["mid_id"].astype("int64")
    cap["corporation_name"] = cap.pop("corp_id").map(corp_names).fillna("Unassigned")
    n = len(cap)
    cap["daily_available"] = np.round(rng.uniform(0, 5000, size=n), 2)
    cap["monthly_available"] = np.round(rng.uniform(0, 150000, size=n), 2)
    cap["daily_transaction_cap"] = rng.integers(50, 500, size=n)
    cap["used_dtc"] = rng.integers(0, 50, size=n)

    trailing = gw.loc[gw.has_trailing_cap, ["mid_id", "step"]].copy()
    trailing["available_tc"] = np.round(rng.uniform(0, 90000, size=len(trailing)), 2)

    settings = gw.loc[gw.has_settings, ["crm_id", "gateway_id"]].copy()
    settings["gateway_id"] = settings["gateway_id"].astype(str)
    settings["enabled"] = rng.random(len(settings)) < 0.75

    return {
        "ui_54407332_clients.instance_data": pd.DataFrame(
            _INSTANCES, columns=["crm_id", "crm_name", "archived"]
        ).astype({"archived": "boolean"}),
        "ui_54407332_clients.corps": pd.DataFrame(CORPS, columns=["corp_id", "corporation_name"]),
        "ui_54407332_clients.mids": mids,
        "ui_54407332_clients.steps": steps,
        "ui_54407332_clients.gateway_settings": settings.reset_index(drop=True),
        "processing.cap": cap.reset_index(drop=True),
        "processing.trailing_cap": trailing.reset_index(drop=True),
    }


def _bins(rng, n_bins):
    """BINs, how often customers carry each (a few issuers' BINs are most cards), and
    which are prepaid."""
    first = rng.choice(["4", "5", "6", "3"], size=n_bins * 2, p=[0.45, 0.3, 0.15, 0.1])
    rest = rng.integers(0, 100000, size=n_bins * 2)
    drawn = pd.unique(np.array([f"{f}{r:05d}" for f, r in zip(first, rest, strict=True)]))
    bins = np.array(drawn[:n_bins], dtype=object)
    weights = 1 / (np.arange(n_bins) + 5.0) ** 1.05
    return bins, weights / weights.sum(), rng.random(n_bins) < 0.08


def _blacklist(rng, bins, today) -> pd.DataFrame:
    rows = []
    for crm_id in _CRM_IDS:
        listed = bins[rng.random(len(bins)) < 0.25]
        listed = listed[listed != STORY.bin]  # its orders are approved: the issuer is fooled
        n = len(listed)
        # The most common BINs are never blocked outright.
        enabled = (rng.random(n) < 0.25) & ~np.isin(listed, bins[:10])
        shave = ~enabled & (rng.random(n) < 0.5)
        # Blocked entries that also shave stay 'block': enabled takes precedence.
        shave |= enabled & (rng.random(n) < 0.3)
        block_pct = pd.Series(rng.choice([0.0, 25.0, 50.0, 100.0], size=n)).where(
            rng.random(n) > 0.1
        )
        since = pd.Series(
            pd.Timestamp(today) - pd.to_timedelta(rng.integers(1, 400, size=n), "D")
        ).where(rng.random(n) > 0.3)
        rows.append(
            pd.DataFrame(
                {
                    "crm_id": crm_id,
                    "bin": listed,
                    "effective_from": since,
                    "enabled": enabled,
                    "block_pct": block_pct,
                    "enable_shave": shave,
                }
            )
        )
    return pd.concat(rows, ignore_index=True)


def _tintora_tables(today: dt.date) -> dict[str, pd.DataFrame]:
    stamp = pd.Timestamp(today) - dt.timedelta(days=3, hours=4, minutes=30)
    return {
        "ui_tintora.approval_bands": pd.DataFrame(
            {
                "band": ["low", "mid", "high"],
                "lower_bound": [0.0, 0.5, 0.75],
                "upper_bound": [0.5, 0.75, 1.0],
                "color": ["#d9534f", "#f0ad4e", "#5cb85c"],
                "note": [None, "watch", "it's fine: 100% ok"],
                "severity": ["bad", "warn", "ok"],
            }
        ),
        "ui_tintora.bin_category_colors": pd.DataFrame(
            {
                "bin_category": ["block", "shave", "normal"],
                "color": ["#000000", "#777777", "#ffffff"],
                "sort_order": [1, 2, 3],
                "highlighted": [True, False, False],
            }
        ),
        "ui_tintora.status_colors": pd.DataFrame(
            {
                "status_code": [200, 404, 500],
                "label": ["ok", "missing", "error"],
                "color": ["green", "grey", "red"],
                "weight": [1.5, np.nan, 0.25],
                "updated_at": [stamp, stamp + dt.timedelta(seconds=1), stamp],
            }
        ),
        # Card schemes start monitoring merchants at about 0.9% chargebacks of approved orders.
        "ui_tintora.chargeback_bands": pd.DataFrame(
            {
                "band": ["ok", "watch", "excessive"],
                "lower_bound": [0.0, 0.005, 0.009],
                "upper_bound": [0.005, 0.009, 1.0],
                "color": ["#5cb85c", "#f0ad4e", "#d9534f"],
                "note": [None, "near the schemes' monitoring threshold", "in monitoring"],
                "severity": ["ok", "warn", "bad"],
            }
        ),
        "ui_tintora.gateway_status_colors": pd.DataFrame(
            {
                "status": ["true", "false", "unknown"],
                "label": ["enabled", "disabled", "no setting"],
                "color": ["#5cb85c", "#d9534f", "#999999"],
                # A disabled gateway is its operators' choice: worth a look, not an alarm.
                "severity": ["ok", "warn", "warn"],
            }
        ),
        "ui_tintora.empty_palette": pd.DataFrame(
            {"name": pd.Series([], dtype=object), "color": pd.Series([], dtype=object)}
        ),
    }


@dataclass(frozen=True)
class World:
    """What every chunk of customers shares: the date, the span, the gateways, the BINs
    and the blacklist."""

    today: dt.date
    span_days: int
    gw: pd.DataFrame
    bins: np.ndarray
    weights: np.ndarray
    prepaid: np.ndarray
    blacklist: pd.DataFrame


def dimension_tables(scale: int, seed: int, today: dt.date, span_days: int):
    """The world every order chunk shares, and the tables that describe it: clients,
    gateways, caps, the BIN blacklist and the color tables."""
    rng = np.random.default_rng(seed)
    weekly_orders = scale * 7 // span_days
    n_gw = int(np.clip(min(scale // 40, weekly_orders // WEEKLY_ORDERS_PER_GATEWAY), 16, 4000))
    n_bins = min(max(48, scale // 3), 50_000)
    gw = _gateway_table(rng, n_gw, today)
    bins, weights, prepaid = _bins(rng, n_bins)
    tables = _client_tables(rng, gw)
    blacklist = _blacklist(rng, bins, today)
    tables["ui_54407332_bins.bin_blacklist"] = blacklist
    tables.update(_tintora_tables(today))
    world = World(today, span_days, gw, bins, weights, prepaid, blacklist)
    return world, tables
