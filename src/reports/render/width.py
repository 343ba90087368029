"""How many terminal columns a text takes, and cutting it to a width."""

from __future__ import annotations

__all__ = ["display_width", "fitted"]


def display_width(text: str) -> int:
    """Columns that ``text`` takes on a terminal: wide (East Asian) characters and emoji
    two, combining marks and control characters none, everything else one."""
    if text.isascii() and text.isprintable():
        return len(text)
    # Imported for the first text that needs it: its tables cost more than the rest of
    # the command's start, and most texts are plain ASCII.
    import wcwidth

    return wcwidth.width(text, control_codes="ignore")


def fitted(text: str, width: int) -> str:
    """``text`` cut to at most ``width`` terminal columns, never inside a character
    (a letter and its combining marks, an emoji sequence)."""
    if display_width(text) <= width:
        return text
    import wcwidth

    out, used = [], 0
    for grapheme in wcwidth.iter_graphemes(text):
        used += display_width(grapheme)
        if used > width:
            break
        out.append(grapheme)
    return "".join(out)
