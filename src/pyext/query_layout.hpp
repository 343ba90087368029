// The compile-time half of a query text with named holes: splitting the text into its
// constant pieces and matching each hole with the value the code passes for it. Any
// mismatch stops the build; query_text.hpp is what the reports use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pyext::query_layout {

// Reaching one of these while a text is parsed at compile time is not a constant
// expression, so the build stops with the function's name in the error.
inline void unmatched_brace_in_query_text() {}
inline void hole_name_is_not_an_identifier() {}
inline void hole_has_no_value() {}
inline void value_has_no_hole() {}
inline void value_named_twice() {}
inline void too_many_holes() {}

// A hole's name, passed as a template argument: QueryText<kSql, "start_date">.
template <size_t N>
struct HoleName {
    char chars[N]{};
    consteval HoleName(const char (&name)[N]) {
        for (size_t i = 0; i < N; ++i) chars[i] = name[i];
    }
    constexpr std::string_view view() const { return {chars, N - 1}; }
};

consteval bool is_name_char(char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Calls `on_char(c)` for each character of the constant text and `on_hole(name)` for
// each hole, in order; "{{" and "}}" are one literal brace each.
template <typename OnChar, typename OnHole>
consteval void scan(std::string_view text, OnChar on_char, OnHole on_hole) {
    for (size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        const bool doubled = at + 1 < text.size() && text[at + 1] == c;
        if (c == '}') {
            if (!doubled) unmatched_brace_in_query_text();
            on_char(c);
            ++at;
        } else if (c != '{') {
            on_char(c);
        } else if (doubled) {
            on_char(c);
            ++at;
        } else {
            const size_t end = text.find('}', at);
            if (end == std::string_view::npos) unmatched_brace_in_query_text();
            const std::string_view name = text.substr(at + 1, end - at - 1);
            if (name.empty() || (name[0] >= '0' && name[0] <= '9')) {
                hole_name_is_not_an_identifier();
            }
            for (const char n : name) {
                if (!is_name_char(n)) hole_name_is_not_an_identifier();
            }
            on_hole(name);
            at = end;
        }
    }
}

consteval size_t count_holes(std::string_view text) {
    size_t holes = 0;
    scan(text, [](char) {}, [&](std::string_view) { ++holes; });
    return holes;
}

// The constant text with its escapes resolved, cut into Holes + 1 pieces; hole i stands
// between piece i and piece i + 1 and takes the value at position value_of_hole[i].
template <size_t Chars, size_t Holes>
struct Layout {
    std::array<char, Chars> chars{};
    std::array<size_t, Holes + 2> starts{};  // piece i is chars[starts[i], starts[i + 1])
    std::array<uint8_t, Holes> value_of_hole{};

    constexpr std::string_view piece(size_t i) const {
        return {chars.data() + starts[i], starts[i + 1] - starts[i]};
    }
};

// `names` are the values' names in the order the code passes the values.
template <size_t Chars, size_t Holes, size_t Values>
consteval Layout<Chars, Holes> parse(std::string_view text,
                                     const std::array<std::string_view, Values>& names) {
    if (Values > UINT8_MAX) too_many_holes();
    for (size_t i = 0; i < Values; ++i) {
        for (size_t j = i + 1; j < Values; ++j) {
            if (names[i] == names[j]) value_named_twice();
        }
    }
    Layout<Chars, Holes> layout;
    std::array<bool, Values> filled{};
    size_t length = 0, hole = 0;
    scan(
        text, [&](char c) { layout.chars[length++] = c; },
        [&](std::string_view name) {
            size_t value = 0;
            while (value < Values && names[value] != name) ++value;
            if (value == Values) hole_has_no_value();
            filled[value] = true;
            layout.value_of_hole[hole] = static_cast<uint8_t>(value);
            layout.starts[++hole] = length;
        });
    layout.starts[Holes + 1] = length;
    for (const bool used : filled) {
        if (!used) value_has_no_hole();
    }
    return layout;
}

}  // namespace pyext::query_layout
