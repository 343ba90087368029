"""The billing of the subscription business (see _business), step by step: a trial for
every customer, an upsell for some, then a rebill every month until the customer
cancels or the card keeps declining; a declined attempt is retried while the decline
is soft and retries are left. Every attempt is one order.

The steps draw from one random generator in a fixed order, so that a seed gives the
same orders whatever else changes around them.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

from ._business import (
    BLOCKED,
    CANCEL_NOTICE_DAYS,
    CARD_APPROVAL,
    CYCLE_DAYS,
    HARD_DECLINES,
    INITIAL_PRICE_SHARES,
    INITIAL_PRICES,
    INITIAL_RETRY_DAYS,
    MAX_RETRIES,
    PREPAID_REBILL_FACTOR,
    REBILL_PRICES,
    REBILL_RETRY_APPROVAL,
    REBILL_RETRY_DAYS,
    RETRY_DECAY,
    SOFT_DECLINE_REASON_SHARES,
    SOFT_DECLINE_SHARE,
    SOFT_DECLINE_SHARE_ON_RETRY,
    SOFT_DECLINES,
    TRIAL_APPROVAL,
    TRIAL_DAYS,
    TRIAL_MAX_RETRIES,
    TRIAL_RETRY_APPROVAL,
    UPSELL_APPROVAL,
    UPSELL_DELAY_DAYS,
    UPSELL_PRICE,
    UPSELL_SHARE,
    Customers,
    rebill_approval,
    stay_rate,
)
from ._story import STORY, STORY_APPROVAL_FACTOR, in_story

ATTEMPT_COLUMNS = (
    "sub", "customer", "step", "gateway_id", "cycle", "attempt", "time", "due",
    "price", "approved", "reason", "bin_pause",
)  # fmt: skip


@dataclass(frozen=True)
class Terms:
    """How one cycle of a subscription is billed."""

    approval: float  # of the first attempt
    retry_days: np.ndarray  # days after the due date of each attempt
    retry_approval: float  # of the first retry; each later one decays
    max_retries: np.ndarray  # per subscription
    price: np.ndarray  # per subscription


@dataclass
class Subscriptions:
    """One entry per subscription: the trials first, the upsells after them."""

    customer: np.ndarray
    step: np.ndarray
    gateway_id: np.ndarray
    start: np.ndarray
    rebill_price: np.ndarray

    def extended(self, other: Subscriptions) -> Subscriptions:
        pairs = zip(self.fields(), other.fields(), strict=True)
        return Subscriptions(*(np.concatenate(pair) for pair in pairs))

    def fields(self):
        return (self.customer, self.step, self.gateway_id, self.start, self.rebill_price)


class Billing:
    """The business's billing run over its customers, gathering every attempt and each
    subscription's last known state ("due", "retry", "declined" or "cancelled")."""

    def __init__(self, rng, customers: Customers, gw: pd.DataFrame, block):
        self.rng = rng
        self.c = customers
        self.gw = gw
        self.block = block  # (customers, times) -> the share of their orders blocked
        factor = gw.set_index("gateway_id")["factor"]
        self.gateway_factor = np.zeros(factor.index.max() + 1)
        self.gateway_factor[factor.index] = factor.to_numpy()
        by_id = gw.set_index("gateway_id")
        self.retired_day = np.full(len(self.gateway_factor), np.inf)
        self.retired_day[by_id.index] = by_id["retired_day"].to_numpy()
        self.successor = np.arange(len(self.gateway_factor))
        self.successor[by_id.index] = by_id["successor"].to_numpy()
        self.card_factor = pd.Series(customers.card).map(CARD_APPROVAL).to_numpy()
        self._subs: Subscriptions | None = None
        self.attempts: dict[str, list[Any]] = {k: [] for k in ATTEMPT_COLUMNS}
        self.states: dict[str, list[Any]] = {
            "sub": [],
            "status": [],
            "next_time": [],
            "cycle": [],
            "retries": [],
        }

    @property
    def subs(self) -> Subscriptions:
        """The subscriptions so far: the trial makes them."""
        if self._subs is None:
            raise RuntimeError("no subscriptions before the trial")
        return self._subs

    @subs.setter
    def subs(self, subs: Subscriptions) -> None:
        self._subs = subs

    def choose_gateways(self, crm, step) -> np.ndarray:
        """A gateway per order of the instance and step, weighted; 0 where none."""
        out = np.zeros(len(crm), dtype=np.int64)
        for (g_crm, g_step), group in self.gw.groupby(["crm_id", "step"]):
            at = (crm == g_crm) & (step == g_step)
            weight = group["weight"].to_numpy()
            out[at] = self.rng.choice(
                group["gateway_id"].to_numpy(), size=int(at.sum()), p=weight / weight.sum()
            )
        return out

    # -- the steps -----------------------------------------------------------------

    def trial(self):
        """Every customer's trial: cycle 0, step 1, retried within two days. Returns the
        approved subscriptions and when."""
        c, n = self.c, len(self.c.start)
        self.subs = Subscriptions(
            customer=np.arange(n),
            step=np.ones(n, dtype=np.int64),
            gateway_id=self.choose_gateways(c.crm_id, np.ones(n, dtype=np.int64)),
            start=c.start,
            rebill_price=np.where(c.cheap_plan, REBILL_PRICES[1][0], REBILL_PRICES[0][0]),
        )
        price = self.rng.choice(INITIAL_PRICES, size=n, p=INITIAL_PRICE_SHARES)
        terms = Terms(
            TRIAL_APPROVAL,
            INITIAL_RETRY_DAYS,
            TRIAL_RETRY_APPROVAL,
            np.full(n, TRIAL_MAX_RETRIES),
            price,
        )
        return self.bill(np.arange(n), 0, terms)

    def upsell(self, trial_ok, trial_at):
        """Offered right after an approved trial, on a step 2 gateway, billed once; test
        cards are not offered one, nor is an offer after midnight today counted. Returns
        the approved upsells."""
        c, n = self.c, len(self.subs.customer)
        takes = trial_ok[(self.rng.random(len(trial_ok)) < UPSELL_SHARE)]
        takes = takes[c.card[takes] != "TESTCARD"]
        gateway = self.choose_gateways(c.crm_id[takes], np.full(len(takes), 2))
        takes, gateway = takes[gateway > 0], gateway[gateway > 0]
        when = trial_at[np.searchsorted(trial_ok, takes)] + UPSELL_DELAY_DAYS
        now = when < 1
        takes, gateway, when = takes[now], gateway[now], when[now]
        m = len(takes)
        self.subs = self.subs.extended(
            Subscriptions(
                customer=takes,
                step=np.full(m, 2),
                gateway_id=gateway,
                start=when,
                rebill_price=np.where(
                    c.cheap_plan[takes], REBILL_PRICES[1][1], REBILL_PRICES[0][1]
                ),
            )
        )
        price = np.concatenate([np.zeros(n), np.full(m, UPSELL_PRICE)])
        terms = Terms(
            UPSELL_APPROVAL, INITIAL_RETRY_DAYS[:1], 0.0, np.zeros(n + m, np.int64), price
        )
        upsell_ok, _ = self.bill(np.arange(n, n + m), 0, terms)
        return upsell_ok

    def cancel(self, alive, cycles_billed: int):
        """Who stays for the next cycle: customers cancel a week before their next bill
        (test orders at once); one due later than a week from now has not decided yet."""
        c, subs = self.c, self.subs
        customer = subs.customer[alive]
        keep = self.rng.random(len(alive)) < stay_rate(cycles_billed) * np.minimum(
            c.quality[customer], 1
        )
        keep &= c.card[customer] != "TESTCARD"
        next_due = subs.start[alive] + TRIAL_DAYS + CYCLE_DAYS * cycles_billed
        keep |= next_due - CANCEL_NOTICE_DAYS >= 1
        cancelled = ~keep
        when = next_due[cancelled] - CANCEL_NOTICE_DAYS
        self._remember(alive[cancelled], "cancelled", when, cycles_billed, 0)
        return alive[keep]

    def rebill(self, alive):
        """Monthly cycles for the approved subscriptions, until none is left."""
        max_retries = pd.Series(self.c.crm_id[self.subs.customer]).map(MAX_RETRIES).to_numpy()
        cycle = 0
        while len(alive):
            staying = self.cancel(alive, cycle)
            cycle += 1
            terms = Terms(
                rebill_approval(cycle),
                REBILL_RETRY_DAYS,
                REBILL_RETRY_APPROVAL,
                max_retries,
                self.subs.rebill_price,
            )
            alive, _ = self.bill(staying, cycle, terms)
        return max_retries

    # -- one cycle's attempts ------------------------------------------------------

    def bill(self, sub_ids, cycle: int, terms: Terms):
        """The attempts of one cycle for ``sub_ids`` (ascending): the first on the due
        date, retries after soft declines. Attempts after today are left scheduled.
        Returns the subscriptions approved, ascending, and when."""
        offset = 0 if cycle == 0 else TRIAL_DAYS + CYCLE_DAYS * (cycle - 1)
        due = self.subs.start[sub_ids] + offset
        live = sub_ids
        approved_ids, approved_at = [np.empty(0, np.int64)], [np.empty(0)]
        for k, days in enumerate(terms.retry_days):
            live_due = due[np.searchsorted(sub_ids, live)]
            when = live_due + days
            future = when >= 1  # not yet attempted: scheduled
            if future.any():
                self._remember(live[future], "retry" if k else "due", when[future], cycle, k)
            live, when, live_due = live[~future], when[~future], live_due[~future]
            if not len(live):
                break
            ok, reason = self.attempt(live, when, live_due, cycle, k, terms)
            approved_ids.append(live[ok])
            approved_at.append(when[ok])
            live = self.retry(live, when, ok, reason, cycle, k, terms)
        ids = np.concatenate(approved_ids)
        order = np.argsort(ids, kind="stable")
        return ids[order], np.concatenate(approved_at)[order]

    def attempt(self, live, when, due, cycle: int, k: int, terms: Terms):
        """One attempt (the ``k``-th) for each of ``live``: approved or why not."""
        c, subs = self.c, self.subs
        customer = subs.customer[live]
        gateway = self.route(live, when)
        rate: float | np.ndarray = (
            terms.approval if k == 0 else terms.retry_approval * RETRY_DECAY ** (k - 1)
        )
        rate = np.clip(
            rate * self.gateway_factor[gateway] * self.card_factor[customer] * c.quality[customer],
            0,
            1,
        )
        story = (gateway == STORY.gateway_id) & in_story(when)
        rate = np.where(story, rate * STORY_APPROVAL_FACTOR, rate)
        if cycle > 0:
            rate = rate * np.where(c.prepaid[customer], PREPAID_REBILL_FACTOR, 1.0)
        share = self.block(customer, when)
        blocked = self.rng.random(len(live)) < share
        ok = ~blocked & (self.rng.random(len(live)) < rate)
        reason = self.decline_reasons(len(live), blocked, k > 0)
        self._record(
            sub=live, customer=customer, step=subs.step[live], gateway_id=gateway,
            cycle=np.full(len(live), cycle), attempt=np.full(len(live), k), time=when,
            due=due, price=terms.price[live], approved=ok,
            reason=np.where(ok, None, reason), bin_pause=share > 0,  # type: ignore[call-overload,unused-ignore]
        )  # fmt: skip
        return ok, reason

    def route(self, live, when):
        """The gateways of ``live`` for attempts at ``when``: a subscription whose
        gateway was retired by then moves to its successor for good."""
        gateway = self.subs.gateway_id[live]
        moved = when >= self.retired_day[gateway]
        if moved.any():
            gateway = np.where(moved, self.successor[gateway], gateway)
            self.subs.gateway_id[live] = gateway
        return gateway

    def retry(self, live, when, ok, reason, cycle: int, k: int, terms: Terms):
        """Those of ``live`` tried again: declined softly with retries left. The others
        declined end their subscription."""
        soft = np.isin(reason, SOFT_DECLINES) & ~ok
        out_of_retries = (k >= terms.max_retries[live]) | (k == len(terms.retry_days) - 1)
        ended = ~ok & (~soft | out_of_retries)
        self._remember(live[ended], "declined", when[ended], cycle, k)
        return live[soft & ~out_of_retries]

    def decline_reasons(self, n: int, blocked, retry: bool):
        share = SOFT_DECLINE_SHARE_ON_RETRY if retry else SOFT_DECLINE_SHARE
        soft = self.rng.random(n) < share
        reason = np.where(
            soft,
            self.rng.choice(SOFT_DECLINES, size=n, p=SOFT_DECLINE_REASON_SHARES),
            self.rng.choice(HARD_DECLINES, size=n),
        )
        return np.where(blocked, BLOCKED, reason).astype(object)

    # -- what the run gathers ------------------------------------------------------

    def _record(self, **values):
        for k in ATTEMPT_COLUMNS:
            self.attempts[k].append(np.asarray(values[k]))

    def _remember(self, subs, status, when, cycle, retries):
        n = len(subs)
        if not n:
            return
        self.states["sub"].append(subs)
        self.states["status"].append(np.full(n, status, dtype=object))
        self.states["next_time"].append(np.broadcast_to(when, (n,)).astype(float))
        self.states["cycle"].append(np.full(n, cycle))
        self.states["retries"].append(np.full(n, retries))

    def orders(self) -> pd.DataFrame:
        return pd.DataFrame({k: np.concatenate(v) for k, v in self.attempts.items()})

    def status(self, max_retries) -> pd.DataFrame:
        """Each subscription's last state, with what the fact tables need of it."""
        subs = self.subs
        status = pd.DataFrame({k: np.concatenate(v) for k, v in self.states.items()})
        status = status.sort_values("sub", kind="stable").drop_duplicates("sub", keep="last")
        status = status.set_index("sub").reindex(np.arange(len(subs.customer)))
        status["customer"] = subs.customer
        status["step"] = subs.step
        status["gateway_id"] = subs.gateway_id
        status["rebill_price"] = subs.rebill_price
        status["max_retries"] = max_retries
        return status


def simulate(rng, c: Customers, gw: pd.DataFrame, block) -> tuple[pd.DataFrame, pd.DataFrame]:
    """Every order (one per billing attempt) and every subscription's state today.

    ``block(customers, times)`` gives, per attempt, the blacklist entry's share of orders
    it blocks (0 when the BIN is not blocked then)."""
    billing = Billing(rng, c, gw, block)
    trial_ok, trial_at = billing.trial()
    upsell_ok = billing.upsell(trial_ok, trial_at)
    max_retries = billing.rebill(np.sort(np.concatenate([trial_ok, upsell_ok])))
    return billing.orders(), billing.status(max_retries)
