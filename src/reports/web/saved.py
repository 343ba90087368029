"""The saved reports of the command's reports.toml as links on the index page: each
link opens the report's page with the saved date range, grouping, filters and ordering
filled in, each filter in its own box where the page has one. Options that the page has
no field for (output, --limit, --columns) are named beside the link instead."""

from __future__ import annotations

import dataclasses
import datetime as dt
from collections.abc import Iterable
from urllib.parse import urlencode

from reports.core import read_filter
from reports.core.request.where import VOLUME_COLUMNS

from .screens import FILTER_COLUMNS, SCREENS

__all__ = ["SavedLink", "saved_links"]

#: Saved option -> the page's form field; lists of grouping and ordering items are joined.
_FIELDS = {"period": "period", "start": "start", "end": "end", "group-by": "group_by",
           "order-by": "order_by"}  # fmt: skip


@dataclasses.dataclass(frozen=True)
class SavedLink:
    name: str
    report: str
    description: str
    href: str
    #: Saved options the page leaves out, as --option names.
    left_out: tuple[str, ...] = ()


def _texts(value) -> list[str]:
    values = value if isinstance(value, list) else [value]
    return [v.isoformat() if isinstance(v, dt.date) else str(v) for v in values]


def _filter_fields(report: str, filters: list[str]) -> list[tuple[str, str]]:
    """The form fields of saved COLUMN=VALUE filters: each in the box the page has for its
    column, the others (and a value with a comma, which a box would split) in "More"."""
    screen = SCREENS.get(report)
    boxes = {FILTER_COLUMNS.get(name, name): name for name, _ in screen.filters} if screen else {}
    fields, more = [], []
    for text in filters:
        try:
            column, value = read_filter(text)
        except ValueError:  # the page says why, as it does for the box
            more.append(text)
            continue
        if column in boxes and "," not in value:
            fields.append((f"f.{boxes[column]}", value))
        else:
            more.append(text)
    return fields + ([("more", "\n".join(more))] if more else [])


def saved_links(presets: Iterable) -> list[SavedLink]:
    """One link per saved report (``reports.cli.presets.Preset``), in the file's order."""
    links = []
    for preset in presets:
        items: list[tuple[str, str]] = []
        left_out = []
        where: list[str] = []
        for option, value in preset.options:
            if option in _FIELDS:
                items.append((_FIELDS[option], ",".join(_texts(value))))
            elif option == "filter":
                items += _filter_fields(preset.report, _texts(value))
            elif option in ("where", "min-volume"):
                conditions = _texts(value)
                if option == "min-volume":
                    conditions = [f"{VOLUME_COLUMNS.get(preset.report)} >= {conditions[0]}"]
                where.extend(conditions)
            elif option == "include-test-cards":
                if value:
                    items.append(("test_cards", "on"))
            else:
                left_out.append(f"--{option}")
        if where:  # the Where box takes one condition a line
            items.append(("where", "\n".join(where)))
        query = urlencode(items)
        href = f"/report/{preset.report}" + (f"?{query}" if query else "")
        links.append(SavedLink(preset.name, preset.report, preset.description, href,
                               tuple(left_out)))  # fmt: skip
    return links
