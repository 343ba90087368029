"""The command's settings: where it looks for a database URL, the sample warehouse's
size, and the names it gives what it leaves on disk."""

from __future__ import annotations

__all__ = [
    "COLOR_SCHEMA",
    "ENV_URL",
    "MAX_SCALE",
    "SAMPLE_SCALE",
    "SAMPLE_SPAN_DAYS",
    "SERVE_MARKER",
]

#: Environment variable read for the database URL when ``--db`` is not given.
ENV_URL = "REPORTS_DATABASE_URL"
#: Number of orders in the sample warehouse unless ``--scale`` says otherwise.
SAMPLE_SCALE = 48_000  # over SAMPLE_SPAN_DAYS: about 800 orders a week, 40 a MID
#: Days of history in the sample warehouse: a year and a month, for --compare year.
SAMPLE_SPAN_DAYS = 400
#: The largest sample warehouse.
MAX_SCALE = 10_000_000  # now streamed into its server a chunk at a time: about 1 GB
COLOR_SCHEMA = "ui_tintora"
#: Written into the directory of a server left running by ``serve --detach``: ``stop``
#: removes only directories that carry it, and a run never takes it for a leftover.
SERVE_MARKER = "reports-serve.json"
#: The most standbys ``serve --replicas`` starts: each is a full copy of the warehouse.
MAX_REPLICAS = 8
