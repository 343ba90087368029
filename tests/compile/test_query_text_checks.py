"""A query text whose holes and values do not match stops the build: each case is
compiled against the layer's header, as a report file would use it."""

import shutil
import subprocess
import sysconfig
import textwrap
from pathlib import Path

import pytest

SOURCES = Path(__file__).parents[2] / "src"
COMPILER = shutil.which("g++") or shutil.which("c++")

pytestmark = pytest.mark.skipif(COMPILER is None, reason="no C++ compiler")


def compile_source(tmp_path, body):
    source = tmp_path / "query.cpp"
    source.write_text('#include "pyext/query_text.hpp"\n' + textwrap.dedent(body))
    return subprocess.run(
        [
            COMPILER,
            "-std=c++20",
            "-fsyntax-only",
            f"-I{SOURCES}",
            f"-I{sysconfig.get_paths()['include']}",
            str(source),
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )


def test_pieces_and_holes_of_a_text_with_escaped_braces(tmp_path):
    result = compile_source(
        tmp_path,
        """
        using namespace pyext::query_layout;
        constexpr std::string_view kText = "a '{{b}}' {x} c {y}{x}";
        constexpr auto kLayout =
            parse<kText.size(), count_holes(kText), 2>(kText, {"y", "x"});
        static_assert(kLayout.piece(0) == "a '{b}' ");
        static_assert(kLayout.piece(1) == " c ");
        static_assert(kLayout.piece(2) == "" && kLayout.piece(3) == "");
        static_assert(kLayout.value_of_hole[0] == 1 && kLayout.value_of_hole[1] == 0 &&
                      kLayout.value_of_hole[2] == 1);
        constexpr std::string_view kSql = "select {x} from {y}";
        const pyext::QueryText<kSql, "x", "y"> kQuery;
        pyext::Ref build(const pyext::Ref& x, const pyext::Ref& y) { return kQuery.build(x, y); }
        """,
    )
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize(
    ("text", "names", "use", "refusal"),
    [
        ("d >= '{start}'", '"start_date"', "", "hole_has_no_value"),
        ("d >= '{start_date}'", '"start_date", "end_date"', "", "value_has_no_hole"),
        ("d >= '{start_date}'", '"start_date", "start_date"', "", "value_named_twice"),
        ("select '{' || x", '"x"', "", "unmatched_brace_in_query_text"),
        ("select {x}}", '"x"', "", "unmatched_brace_in_query_text"),
        ("select {x y}", '"x"', "", "hole_name_is_not_an_identifier"),
        ("select {}", '"x"', "", "hole_name_is_not_an_identifier"),
        ("{x} {y}", '"x", "y"', "kQuery.build(value)", "one value per hole name"),
    ],
)
def test_a_mismatch_stops_the_build(tmp_path, text, names, use, refusal):
    result = compile_source(
        tmp_path,
        f"""
        constexpr std::string_view kSql = "{text}";
        const pyext::QueryText<kSql, {names}> kQuery;
        pyext::Ref build(const pyext::Ref& value) {{ return {use or "value"}; }}
        """,
    )
    assert result.returncode != 0
    assert refusal in result.stderr
