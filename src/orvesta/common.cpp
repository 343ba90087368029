/*
 * Holds what every report shares: interned names, calls into the helper functions bound in the
 * module namespace, reading and checking the date range, joining grouping columns, and running the
 * finished query through pandas. Helpers and pd are fetched from the function's module globals on
 * each call. They must therefore be bound by module initialisation first, and a rebinding takes
 * effect at the next report. On failure every function returns an empty Ref or false with the
 * Python exception set, stopping at the first failing step.
 */
#include "orvesta/common.hpp"

#include "pyext/api.hpp"

namespace orvesta {

namespace names {
const pyext::Name pd{"pd"}, read_sql{"read_sql"}, engine{"engine"};
const pyext::Name start_date{"start_date"}, end_date{"end_date"};
const pyext::Name get_filters{"get_filters"}, format_group_by{"format_group_by"},
    get_order_by{"get_order_by"}, now{"now"}, alert_providers{"ALERT_PROVIDERS"};
}  // namespace names

namespace {

const pyext::Name kTranslate{"translate"}, kPrefix{"prefix"};
const ConstText kCorp{"corp"}, kCorporationName{"corporation_name"};
const ConstText kIsCascade{"is_cascade"}, kIsDeadMidCascade{"is_dead_mid_cascade"};
const ConstText kWhere{"WHERE"};
const ConstText kQualifier{"a."}, kQualifiedSeparator{", a."}, kPlainSeparator{","};

}  // namespace

// N hands the new list and dict to the tuple, while O adds a reference to the shared False. The
// five items line up with group_by, filters, reporting_query, order_by and inc_test_cc.
Ref report_defaults() noexcept {
    return Ref::steal(
        Py_BuildValue("(NNOOO)", PyList_New(0), PyDict_New(), Py_False, Py_False, Py_False));
}

// The end date is read only after the start succeeds; on failure the caller gets false with the
// lookup's exception set.
bool read_date_range(PyObject* reporting_query, DateRange& range) {
    range.start = pyext::getitem(reporting_query, names::start_date.get());
    if (!range.start) return false;
    range.end = pyext::getitem(reporting_query, names::end_date.get());
    return static_cast<bool>(range.end);
}

Ref quoted_date_text(PyObject* date, const pyext::Name& key) {
    Ref text = pyext::format(date);
    if (!text) return {};
    // Any result other than -1, including -2 for an error, counts as found and leads to the
    // ValueError.
    const auto holds = [&](Py_UCS4 c) {
        return PyUnicode_FindChar(text.get(), c, 0, PY_SSIZE_T_MAX, 1) != -1;
    };
    // Quotes and backslashes are checked before percent signs, so a text holding both reports the
    // quote.
    if (holds('\'') || holds('\\')) {
        PyErr_Format(PyExc_ValueError, "%U must not contain a single quote or a backslash, got %R",
                     key.get(), text.get());
        return {};
    }
    // The driver reads the whole text as a format string ("%%" for one percent sign),
    // so a lone one would fail there or be read as a parameter marker.
    if (holds('%')) {
        PyErr_Format(PyExc_ValueError, "%U must not contain a percent sign, got %R", key.get(),
                     text.get());
        return {};
    }
    return text;
}

// Each field is replaced in place; if the start fails, end keeps its unconverted value.
bool quote_date_range(DateRange& range) {
    range.start = quoted_date_text(range.start.get(), names::start_date);
    if (!range.start) return false;
    range.end = quoted_date_text(range.end.get(), names::end_date);
    return static_cast<bool>(range.end);
}

Ref get_filters(const Function& f, PyObject* filters) {
    Ref helper = f.global(names::get_filters.get());
    return helper ? pyext::call(helper.get(), filters) : Ref{};
}

Ref get_filters(const Function& f, PyObject* filters, const ConstText& qualifier) {
    Ref helper = f.global(names::get_filters.get());
    return helper ? pyext::call(helper.get(), filters, qualifier.get()) : Ref{};
}

Ref get_filters_translated(const Function& f, PyObject* filters) {
    Ref helper = f.global(names::get_filters.get());
    if (!helper) return {};
    // A new mapping for every call, so nothing a helper does to it outlives the call.
    Ref translate = Ref::steal(PyDict_New());
    if (!translate || PyDict_SetItem(translate.get(), kCorp.get(), kCorporationName.get()) < 0 ||
        PyDict_SetItem(translate.get(), kIsCascade.get(), kIsDeadMidCascade.get()) < 0) {
        return {};
    }
    // The key names must match the order of the last two values passed below: filters stays
    // positional, then translate, then prefix.
    Ref kwnames = Ref::steal(PyTuple_Pack(2, kTranslate.get(), kPrefix.get()));
    if (!kwnames) return {};
    return pyext::call_with_keywords(helper.get(), kwnames.get(), filters, translate.get(),
                                     kWhere.get());
}

Ref format_group_by(const Function& f, PyObject* group_by) {
    Ref helper = f.global(names::format_group_by.get());
    return helper ? pyext::call(helper.get(), group_by) : Ref{};
}

Ref order_by_clause(const Function& f, PyObject* group_by, PyObject* order_by) {
    Ref helper = f.global(names::get_order_by.get());
    Ref clause = helper ? pyext::call(helper.get(), group_by, order_by) : Ref{};
    return clause ? pyext::format(clause.get()) : Ref{};
}

// For columns x and y the join gives "x, a.y", and with "a." written first the query sees "a.x,
// a.y".
std::array<Ref, 2> qualified_columns(PyObject* columns) {
    return {Ref::borrow(kQualifier.get()), pyext::join(kQualifiedSeparator, columns)};
}

bool grouping_text(PyObject* columns, GroupingText& text) {
    text.qualified = qualified_columns(columns);
    if (!text.qualified[1]) return false;
    text.plain = pyext::join(kPlainSeparator, columns);
    return static_cast<bool>(text.plain);
}

Ref run_query(const Function& f, PyObject* db, PyObject* qry) {
    Ref pd = f.global(names::pd.get());
    if (!pd) return {};
    Ref read_sql = pyext::getattr(pd.get(), names::read_sql.get());
    if (!read_sql) return {};
    Ref engine = pyext::getattr(db, names::engine.get());
    if (!engine) return {};
    return pyext::call(read_sql.get(), qry, engine.get());
}

PyObject* run_query(const Function& f, PyObject* db, const Ref& qry) {
    return qry ? run_query(f, db, qry.get()).release() : nullptr;
}

}  // namespace orvesta
