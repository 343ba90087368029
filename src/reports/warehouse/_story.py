"""What happened in the sample business's last week: the story the reports must find.

From ``STORY.days`` days before today on (so through the whole of the last
``STORY.days`` whole days, and today):

* the MID ``STORY.mid_number`` (gateway ``STORY.gateway_id``) approves a fraction of
  what it approved before: its acquirer has started declining;
* the affiliate ``STORY.affid`` brings a new traffic source whose cards mostly come from
  one issuer's BIN, ``STORY.bin``: their owners dispute the charges within days, so that
  BIN's chargebacks (and the affiliate's) rise far into the bad band;
* the same affiliate's new customers ask for their money back: its refunds jump.

Before that, the business is the healthy one of _business; the two poor gateways it ran
were retired weeks earlier (see _generate), so that a check of any whole week before
the story finds nothing.
"""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class Story:
    #: The story begins this many days before today.
    days: int
    #: The MID whose approval falls, and its gateway.
    mid_number: str
    gateway_id: int
    #: The BIN whose chargebacks rise.
    bin: str
    #: The affiliate whose refunds jump (and whose new traffic brings the BIN).
    affid: str


STORY = Story(days=7, mid_number="MN700000", gateway_id=1, bin="476134", affid="AFF-200")

#: The story MID approves this share of what it approved before.
STORY_APPROVAL_FACTOR = 0.25
#: Of all customers who arrive during the story, the share the affiliate's new traffic
#: source brings, every one with a card of the BIN.
STORY_TRAFFIC_SHARE = 0.35
#: Approved orders of the BIN's story customers that are charged back, and how soon
#: (days after the order).
STORY_CHARGEBACK_RATE = 0.2
STORY_CHARGEBACK_DAYS = (0.1, 1.5)
#: Approved orders of the affiliate's story customers that are refunded, and how soon.
STORY_REFUND_RATE = 0.5
STORY_REFUND_DAYS = (0.1, 2.0)


def in_story(days_from_today):
    """Whether a time (days from today's midnight, fractional) lies in the story."""
    return days_from_today >= -STORY.days
