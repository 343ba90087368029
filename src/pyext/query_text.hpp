// A query written as one SQL text with named holes:
//
//     constexpr std::string_view kSql = R"sql(select * from t where d >= '{start_date}'
//         and d <= '{end_date}')sql";
//     const QueryText<kSql, "start_date", "end_date"> kQuery;
//     ...
//     Ref qry = kQuery.build(start, end);  // the values in the order of the names
//
// A hole is an identifier in braces and may stand more than once; "{{" and "}}" are one
// literal brace each. The text is split into its constant pieces at compile time, where
// a hole no value fills, a value without a hole, an unmatched brace or a malformed name
// stops the build; build() takes exactly one value per name. The pieces become Python
// strings when the module is executed, so a call only joins pieces and values: sized
// once, copied once.
#pragma once

#include <array>
#include <span>
#include <string_view>
#include <utility>

#include "pyext/query_layout.hpp"
#include "pyext/text.hpp"

namespace pyext {

// What fills one hole: a str, or several strs that follow each other.
using QueryValue = std::span<const Ref>;

// Calls `visit` with every str of a text in order, the values of `value_of_hole` between
// the pieces; stops at the first false.
template <typename Visit>
bool each_part(std::span<const ConstText> pieces, std::span<const uint8_t> value_of_hole,
               std::span<const QueryValue> values, Visit visit) noexcept {
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (!visit(pieces[i].get())) return false;
        if (i == value_of_hole.size()) break;
        for (const Ref& part : values[value_of_hole[i]]) {
            if (!visit(part.get())) return false;
        }
    }
    return true;
}

// The text of `pieces` with the values of `value_of_hole` between them; an empty Ref
// with the exception set when a value is missing or the text cannot be made.
Ref join_query(std::span<const ConstText> pieces, std::span<const uint8_t> value_of_hole,
               std::span<const QueryValue> values) noexcept;

template <const std::string_view& Text, query_layout::HoleName... Names>
class QueryText {
  public:
    QueryText() : QueryText(std::make_index_sequence<kHoles + 1>{}) {}
    QueryText(const QueryText&) = delete;
    QueryText& operator=(const QueryText&) = delete;

    // Each value a Ref, a TextParts or a span of Refs, in the order of the names.
    template <typename... Values>
    Ref build(const Values&... values) const noexcept {
        static_assert(sizeof...(Values) == sizeof...(Names), "one value per hole name, in order");
        const std::array<QueryValue, sizeof...(Values)> filled{as_value(values)...};
        return join_query(pieces_, kLayout.value_of_hole, filled);
    }

    template <typename... Values>
    bool append_to(TextParts& parts, const Values&... values) const noexcept {
        static_assert(sizeof...(Values) == sizeof...(Names), "one value per hole name, in order");
        const std::array<QueryValue, sizeof...(Values)> filled{as_value(values)...};
        return each_part(pieces_, kLayout.value_of_hole, filled,
                         [&](PyObject* s) { return parts.add(Ref::borrow(s)); });
    }

  private:
    static constexpr size_t kHoles = query_layout::count_holes(Text);
    static constexpr auto kLayout = query_layout::parse<Text.size(), kHoles, sizeof...(Names)>(
        Text, std::array<std::string_view, sizeof...(Names)>{Names.view()...});

    template <size_t... Piece>
    explicit QueryText(std::index_sequence<Piece...>)
        : pieces_{ConstText(kLayout.piece(Piece))...} {}

    static QueryValue as_value(const Ref& value) noexcept { return {&value, 1}; }
    static QueryValue as_value(const TextParts& value) noexcept { return value.parts(); }
    static QueryValue as_value(QueryValue value) noexcept { return value; }

    std::array<ConstText, kHoles + 1> pieces_;
};

}  // namespace pyext
