"""The subscription business the sample warehouse models: its affiliates, its customers,
its prices and the rates at which cards approve, customers stay and disputes come.
The simulation of its billing is in _billing."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from ._story import STORY, STORY_TRAFFIC_SHARE, in_story

AFFIDS = np.array(["AFF-100", "AFF-200", "AFF-300", "50%OFF", "O'Reilly"], dtype=object)
AFFID_SHARES = [0.3, 0.25, 0.2, 0.15, 0.1]
# A coupon site: cheap, and its customers decline, cancel and dispute more.
POOR_AFFID = "50%OFF"
AFFID_CPA = np.array([35.0, 30.0, 40.0, 20.0, 45.0])
AFFID_QUALITY = np.array([1.0, 0.97, 1.03, 0.75, 1.0])
AFFID_CAMPAIGNS = np.array([[4, 6], [1, 5], [2, 3], [3, 6], [1, 2]])

# Retried declines; the others end the subscription.
SOFT_DECLINES = np.array(["Insufficient funds", "Issuer unavailable"], dtype=object)
HARD_DECLINES = np.array(["Do not honor", "Card expired"], dtype=object)
BLOCKED = "Blocked BIN"
TRIAL_DAYS, CYCLE_DAYS = 14, 30
# Days after the due date of each attempt: initials are retried within days, rebills
# every other day for as long as the instance allows (MAX_RETRIES).
INITIAL_RETRY_DAYS = np.array([0, 1, 2])
REBILL_RETRY_DAYS = np.arange(0, 22, 2)
MAX_RETRIES = {1: 4, 2: 6, 3: 10, 4: 8}
UPSELL_SHARE = 0.3
INITIAL_PRICES, INITIAL_PRICE_SHARES = [4.95, 6.95, 1.95, 0.0], [0.45, 0.3, 0.15, 0.1]
UPSELL_PRICE = 5.95
# (step 1, step 2) monthly prices; the cheaper plan for a third of the customers.
REBILL_PRICES = [(89.85, 87.99), (59.95, 39.95)]

# Approval rates before the gateway's, the card's and the customer's factors. A retry
# approves less than a first attempt, and each further retry less again.
TRIAL_APPROVAL = 0.82
TRIAL_RETRY_APPROVAL = 0.35
TRIAL_MAX_RETRIES = 2
UPSELL_APPROVAL = 0.9
REBILL_APPROVAL = {1: 0.6, 2: 0.7}  # by cycle; later cycles are the loyal customers
LATER_REBILL_APPROVAL = 0.78
REBILL_RETRY_APPROVAL = 0.3
RETRY_DECAY = 0.85  # each retry after the first approves this share of the one before
PREPAID_REBILL_FACTOR = 0.6  # prepaid cards run dry after the trial
CARD_APPROVAL = {"Visa": 1.0, "Master": 0.98, "Discover": 0.93, "Amex": 0.95, "TESTCARD": 1.0}
# A card that declined softly once mostly keeps declining softly.
SOFT_DECLINE_SHARE, SOFT_DECLINE_SHARE_ON_RETRY = 0.6, 0.85
SOFT_DECLINE_REASON_SHARES = [0.8, 0.2]
UPSELL_DELAY_DAYS = 1 / 1440  # offered a minute after the approved trial

# Chances to stay for the next cycle: after the trial, after the first rebill, then on.
STAY_AFTER_TRIAL, STAY_AFTER_FIRST_REBILL, STAY_LATER = 0.8, 0.75, 0.85
CANCEL_NOTICE_DAYS = 7  # customers cancel a week before their next bill


def rebill_approval(cycle: int) -> float:
    """The approval rate of a first rebill attempt of ``cycle`` (1, 2, ...)."""
    return REBILL_APPROVAL.get(cycle, LATER_REBILL_APPROVAL)


def stay_rate(cycles_billed: int) -> float:
    """The chance that a customer with ``cycles_billed`` cycles approved stays on."""
    if cycles_billed == 0:
        return STAY_AFTER_TRIAL
    return STAY_AFTER_FIRST_REBILL if cycles_billed == 1 else STAY_LATER


@dataclass
class Customers:
    """One entry per customer, in order of arrival."""

    start: np.ndarray  # days from today (negative), with the time of day as fraction
    crm_id: np.ndarray
    affid: np.ndarray  # index into AFFIDS
    campaign_id: np.ndarray
    bin: np.ndarray
    card: np.ndarray  # "Visa", "Master", "Discover", "Amex" or "TESTCARD"
    card_known: np.ndarray  # False: the reporting tables lost the card type
    prepaid: np.ndarray
    cap_fill: np.ndarray
    cheap_plan: np.ndarray
    quality: np.ndarray
    at_midnight: np.ndarray  # acquired on a date without a time of day


def draw_customers(rng, n, span_days, bins, bin_weights, prepaid_bins) -> Customers:
    start = np.sort(rng.uniform(-(span_days - 1), 1, size=n))
    start = np.minimum(start, 1 - 1 / 86400)  # not after today
    affid = rng.choice(len(AFFIDS), size=n, p=AFFID_SHARES)
    pick = rng.choice(len(bins), size=n, p=bin_weights)
    bin_ = bins[pick]
    by_digit = {"4": "Visa", "5": "Master", "6": "Discover", "3": "Amex"}
    card = np.array([by_digit[b[0]] for b in bin_], dtype=object)
    card[np.arange(n) % 41 == 13] = "TESTCARD"  # the shop's own test orders
    customers = Customers(
        start=start,
        crm_id=rng.choice([1, 2, 3, 4], size=n, p=[0.35, 0.3, 0.25, 0.1]),
        affid=affid,
        campaign_id=AFFID_CAMPAIGNS[affid, rng.integers(0, 2, size=n)],
        bin=bin_,
        card=card,
        card_known=np.arange(n) % 31 != 5,  # one customer in 31
        prepaid=prepaid_bins[pick],
        cap_fill=rng.random(n) < 0.05,
        cheap_plan=rng.random(n) < 0.33,
        quality=AFFID_QUALITY[affid] * rng.uniform(0.9, 1.1, size=n),
        at_midnight=rng.random(n) < 0.03,
    )
    # The story's new traffic source: the affiliate's, with cards of one BIN (a Visa
    # debit, not prepaid).
    story = in_story(start) & (card != "TESTCARD") & (rng.random(n) < STORY_TRAFFIC_SHARE)
    story_affid = int(np.flatnonzero(AFFIDS == STORY.affid)[0])
    customers.affid[story] = story_affid
    customers.campaign_id[story] = AFFID_CAMPAIGNS[story_affid, 0]
    customers.bin[story] = STORY.bin
    customers.card[story] = "Visa"
    customers.prepaid[story] = False
    return customers


def story_bin_customers(c: Customers) -> np.ndarray:
    """Which customers are the story's stolen cards (see _story)."""
    return (c.bin == STORY.bin) & in_story(c.start)


def story_affid_customers(c: Customers) -> np.ndarray:
    """Which customers the story's affiliate brought during the story (see _story)."""
    return (AFFIDS[c.affid] == STORY.affid) & in_story(c.start)
