// What the report functions share: their signatures, the names they look up at each
// call, the calls into the host's helper module, the date range and running the query.
#pragma once

#include <array>
#include <string_view>

#include "pyext/function.hpp"
#include "pyext/query_text.hpp"

namespace orvesta {

using pyext::ConstText;
using pyext::Function;
using pyext::QueryText;
using pyext::Ref;

// Whether each argument enumerator names the parameter at its position and every
// parameter has one, so that an enum and its parameter names cannot drift apart.
struct ParameterAt {
    int index;
    std::string_view name;
};
consteval bool names_match(std::initializer_list<const char*> parameters,
                           std::initializer_list<ParameterAt> enumerators) {
    if (enumerators.size() != parameters.size()) return false;
    for (const ParameterAt& at : enumerators) {
        if (at.index < 0 || static_cast<size_t>(at.index) >= parameters.size() ||
            parameters.begin()[at.index] != at.name) {
            return false;
        }
    }
    return true;
}

// The signature of inactive, continuity, approval, BIN and affiliate reports:
// (db, group_by=[], filters={}, reporting_query=False, order_by=False, inc_test_cc=False,
// **kwargs). The positions of the bound arguments; further keywords follow in kKeywords.
namespace report_args {
enum : int { kDb, kGroupBy, kFilters, kReportingQuery, kOrderBy, kIncTestCc, kKeywords };
}
inline constexpr std::initializer_list<const char*> kReportParameters = {
    "db", "group_by", "filters", "reporting_query", "order_by", "inc_test_cc"};
static_assert(names_match(kReportParameters, {{report_args::kDb, "db"},
                                              {report_args::kGroupBy, "group_by"},
                                              {report_args::kFilters, "filters"},
                                              {report_args::kReportingQuery, "reporting_query"},
                                              {report_args::kOrderBy, "order_by"},
                                              {report_args::kIncTestCc, "inc_test_cc"}}) &&
              report_args::kKeywords == kReportParameters.size());
// Every report owns one grouping list and one filter dictionary as its defaults.
Ref report_defaults() noexcept;

namespace names {
extern const pyext::Name pd, read_sql, engine, start_date, end_date;
extern const pyext::Name get_filters, format_group_by, get_order_by, now, alert_providers;
}  // namespace names

// A report function with the shared signature and a keyword catch-all.
inline pyext::FunctionSpec report_function(
    const char* name, pyext::FunctionBody body, const char* doc,
    std::source_location where = std::source_location::current()) {
    return {.name = name,
            .qualname = name,
            .parameters = kReportParameters,
            .defaults = report_defaults,
            .var_keywords = true,
            .body = body,
            .doc = doc,
            .location = where};
}

// The report functions and get_first_dom, each defined in its own source.
extern const pyext::FunctionSpec inactive_report, continuity_report, approval_report, bin_report,
    affid_report, mtd_report, get_first_dom;

// The report request's range: "start_date" first, then "end_date".
struct DateRange {
    Ref start;
    Ref end;
};
bool read_date_range(PyObject* reporting_query, DateRange& range);

// A date as it goes between the single quotes of a query: its text form, which may
// not hold a quote or a backslash that would end the literal early, nor a percent sign
// that the driver would read as a parameter marker.
Ref quoted_date_text(PyObject* date, const pyext::Name& key);
// Both dates of the range replaced by their quoted_date_text, the start first.
bool quote_date_range(DateRange& range);

// Calls into the host helper module, looked up in the module namespace at each call.
Ref get_filters(const Function& f, PyObject* filters);
Ref get_filters(const Function& f, PyObject* filters, const ConstText& qualifier);
// get_filters(filters, translate={"corp": ..., "is_cascade": ...}, prefix="WHERE")
Ref get_filters_translated(const Function& f, PyObject* filters);
Ref format_group_by(const Function& f, PyObject* group_by);
// get_order_by(group_by, order_by), in its text form.
Ref order_by_clause(const Function& f, PyObject* group_by, PyObject* order_by);

// The grouping columns (the list format_group_by returned) in the two forms a query
// writes them, each joined once per call however often it appears.
struct GroupingText {
    std::array<Ref, 2> qualified;  // "a." and the columns joined with ", a.", one after the other
    Ref plain;                     // the columns joined with ","
};
// The qualified form alone; the second str is empty, with the exception set, on failure.
std::array<Ref, 2> qualified_columns(PyObject* columns);
// Both forms, the qualified one joined first.
bool grouping_text(PyObject* columns, GroupingText& text);

// pd.read_sql(qry, db.engine)
Ref run_query(const Function& f, PyObject* db, PyObject* qry);
// The same for a query text that may have failed to build; the report's result as a new
// reference or nullptr.
PyObject* run_query(const Function& f, PyObject* db, const Ref& qry);

}  // namespace orvesta
