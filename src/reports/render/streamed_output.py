"""A result streamed in chunks, written as CSV or JSON a piece at a time: the text is
the same, byte for byte, as ``format_csv`` or the JSON of ``frame_records`` of the whole
result, but no more than one chunk is held at once."""

from __future__ import annotations

import json
from collections.abc import Iterable, Iterator

from .output import format_csv, frame_records

__all__ = ["csv_pieces", "json_pieces"]


def csv_pieces(frames: Iterable, *, null: str = "", formulas: bool = False) -> Iterator[str]:
    """CSV text of ``frames`` (chunks of one result), the header once."""
    for number, frame in enumerate(frames):
        yield format_csv(frame, null=null, formulas=formulas, header=number == 0)


def _indented(text: str) -> str:
    return "  " + text.replace("\n", "\n  ")


def json_pieces(frames: Iterable) -> Iterator[str]:
    """``json.dumps(records, indent=2, ensure_ascii=False) + "\\n"`` of the rows of
    ``frames``, a chunk at a time."""
    opened = False
    for frame in frames:
        records = frame_records(frame)
        if not records:
            continue
        text = ",\n".join(
            _indented(json.dumps(record, indent=2, ensure_ascii=False)) for record in records
        )
        yield (",\n" if opened else "[\n") + text
        opened = True
    yield "\n]\n" if opened else "[]\n"
