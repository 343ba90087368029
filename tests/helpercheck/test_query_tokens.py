"""Query text as the server reads it, which the helper check relies on to tell a quoted
value from text that runs: each quoting form's end and content, under both settings of
standard_conforming_strings, and the driver's percent pass."""

from __future__ import annotations

import pytest

from reports.helpercheck.sql_tokens import (
    COMMENT,
    NAME,
    NUMBER,
    QUOTED_NAME,
    SIGN,
    STRING,
    DriverRefused,
    after_driver,
    tokens,
)


@pytest.mark.parametrize(
    "text, standard, expected",
    [
        ("'it''s' x", True, [(STRING, "it's"), (NAME, "x")]),
        # A backslash ends nothing under the standard setting, and escapes without it.
        ("'a\\' OR x", True, [(STRING, "a\\"), (NAME, "or"), (NAME, "x")]),
        ("'a\\' OR x'", False, [(STRING, "a' OR x")]),
        ("E'a\\x41\\n\\101\\''", True, [(STRING, "aA\nA'")]),
        ("$q$it's $x$ 1$q$ y", True, [(STRING, "it's $x$ 1"), (NAME, "y")]),
        ('"We""ird" "a -- b"', True, [(QUOTED_NAME, 'We"ird'), (QUOTED_NAME, "a -- b")]),
        ("x -- 'c\ny", True, [(NAME, "x"), (COMMENT, "-- 'c"), (NAME, "y")]),
        ("/* a /* b */ ' */ x", True, [(COMMENT, "/* a /* b */ ' */"), (NAME, "x")]),
        ("a.b::text >= -1.5e3;", True, [
            (NAME, "a"), (SIGN, "."), (NAME, "b"), (SIGN, ":"), (SIGN, ":"), (NAME, "text"),
            (SIGN, ">="), (SIGN, "-"), (NUMBER, "1.5e3"), (SIGN, ";"),
        ]),
    ],
)  # fmt: skip
def test_tokens_end_where_the_server_ends_them(text, standard, expected):
    assert [(t.kind, t.value) for t in tokens(text, standard_strings=standard)] == expected


def test_the_driver_halves_doubled_percent_signs_and_refuses_lone_ones():
    assert after_driver("LIKE '4%%' AND x = '100%%%%'") == "LIKE '4%' AND x = '100%%'"
    for text in ("'100%'", "%(name)s", "%s", "x %"):
        with pytest.raises(DriverRefused):
            after_driver(text)
