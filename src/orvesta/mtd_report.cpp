// Month-to-date report: revenue transactions between two dates, totalled per group of
// the caller's columns, with one refund and one alert-cost column per alert provider.
#include "orvesta/common.hpp"
#include "pyext/api.hpp"
#include "pyext/exceptions.hpp"

namespace orvesta {
namespace {

// mtd_report(db, group_by=[], reporting_query=False, filters={}, order_by=False, **kwargs):
// its own parameter order, the report request before the filters.
enum : int { kDb, kGroupBy, kReportingQuery, kFilters, kOrderBy, kKeywords };
// The order differs from kReportParameters: reporting_query comes before filters, and there is no
// inc_test_cc.
constexpr std::initializer_list<const char*> kParameters = {"db", "group_by", "reporting_query",
                                                            "filters", "order_by"};
static_assert(names_match(kParameters, {{kDb, "db"},
                                        {kGroupBy, "group_by"},
                                        {kReportingQuery, "reporting_query"},
                                        {kFilters, "filters"},
                                        {kOrderBy, "order_by"}}) &&
              kKeywords == kParameters.size());
// Defaults for group_by, reporting_query, filters and order_by, in that order: a new list, False,
// a new dict, False. N hands the new objects to the tuple.
Ref defaults() noexcept {
    return Ref::steal(Py_BuildValue("(NONO)", PyList_New(0), Py_False, PyDict_New(), Py_False));
}

// The outer select reads the grouped subquery "a". gm_% is total over revenue, so 30 of 120 gives
// 0.25, and nullif with coalesce makes a zero revenue give 0. The provider placeholders fill gaps
// between fixed columns, and the doubled percent reaches the server as one.
constexpr std::string_view kSql = R"sql(
      SELECT {group_by_qualified},

       cycle_0                                               AS "cycle_0_$",
       cycle_1                                               AS "cycle_1_$",
       cycle_2                                               AS "cycle_2_$",
       cycle_3                                               AS "cycle_3_$",
       revenue_$,
       {refund_columns},
       cs_refunds_$,
       total_refunds_$,
       {alert_columns},
       alerts_$,
       cb_costs_$,
       cb_amount_$,
       reserves_$,
       processing_cost_$,
       transaction_cost_$,
       cpa_$,
       total_$,
       coalesce((a.total_$ / nullif(a.revenue_$, '0')), '0') AS "gm_%%"
FROM (SELECT  {group_by},
             --coalesce(sum(value) FILTER ( WHERE type = 'revenue' AND step = '1' AND bc_inferred = '0' AND value > '0' ), '0') AS "cycle_0_step_1",
             coalesce(sum(value) FILTER ( WHERE type = 'revenue' AND bc_inferred = '0' AND value > '0' ),
                      '0')                                                          AS "cycle_0",
             coalesce(sum(value) FILTER ( WHERE type = 'revenue' AND bc_inferred = '1' AND value > '0' ),
                      '0')                                                          AS "cycle_1",
             coalesce(sum(value) FILTER ( WHERE type = 'revenue' AND bc_inferred = '2' AND value > '0' ),
                      '0')                                                          AS "cycle_2",
             coalesce(sum(value) FILTER ( WHERE type = 'revenue' AND bc_inferred = '3' AND value > '0' ),
                      '0')                                                          AS "cycle_3",             
             coalesce((sum(value) FILTER ( WHERE type = 'revenue' )), '0')          AS "revenue_$",
             {alert_sums},
             {refund_sums},
             coalesce((sum(value) FILTER ( WHERE type = 'refund' and alert_provider is NULL )), '0')           AS "cs_refunds_$",
             coalesce((sum(value) FILTER ( WHERE type = 'refund' )), '0')           AS "total_refunds_$",
             coalesce((sum(value) FILTER ( WHERE type = 'alert' )), '0')            AS "alerts_$",
             coalesce((sum(value) FILTER ( WHERE type = 'cb_cost' )), '0')          AS "cb_costs_$",
             coalesce((sum(value) FILTER ( WHERE type = 'cb_amount' )), '0')          AS "cb_amount_$",
             coalesce((sum(value) FILTER ( WHERE type = 'reserves' )), '0')         AS "reserves_$",
             coalesce((sum(value) FILTER ( WHERE type = 'processing_cost' )), '0')  AS "processing_cost_$",
             coalesce((sum(value) FILTER ( WHERE type = 'transaction_cost' )), '0') AS "transaction_cost_$",
             coalesce((sum(value) FILTER ( WHERE type = 'cpa' )), '0')              AS "cpa_$",
             coalesce((sum(value)), '0')                                            AS "total_$"
      FROM reporting.ui_revenue_transactions
      WHERE date >= '{start_date}'::date AND date <= '{end_date}'::date
      {filters}
      GROUP BY  {group_by}
       -- corporation_name, processor, mid_id
      ) AS "a"
     ORDER BY  {order_by}

--a.corporation_name, a.processor, a.mid_id;
    )sql";
// build takes its arguments in this placeholder order, so the call in run must list the ten pieces
// the same way.
const QueryText<kSql, "alert_columns", "refund_columns", "alert_sums", "refund_sums",
                "group_by_qualified", "group_by", "start_date", "end_date", "filters", "order_by">
    kQuery;

// The items of the four lists, one per alert provider. A sum ends in a blank, and the
// separator of two sums has one before its line break, as the text always had.
constexpr std::string_view kAlertColumn = "{provider}_cost_$";
constexpr std::string_view kRefundColumn = "{provider}_refunds_$";
// The provider's text goes both inside a quoted literal and into the column name, so a provider p
// yields a column p_cost_$.
constexpr std::string_view kAlertSum =
    R"sql(coalesce((sum(value) FILTER( WHERE type='alert' and alert_provider='{provider}')),0) as "{provider}_cost_$" )sql";
constexpr std::string_view kRefundSum =
    R"sql(coalesce((sum(value) FILTER( WHERE type='refund' and alert_provider='{provider}')),0) as "{provider}_refunds_$" )sql";
const QueryText<kAlertColumn, "provider"> kAlertColumnItem;
const QueryText<kRefundColumn, "provider"> kRefundColumnItem;
const QueryText<kAlertSum, "provider"> kAlertSumItem;
const QueryText<kRefundSum, "provider"> kRefundSumItem;
// Columns are joined with a bare comma; sums are joined with a comma, a blank and a line break.
const ConstText kColumnSeparator{","}, kSumSeparator{", \n"};

// Used only by run_with_retry, which swaps every mid_number in the built text for mid_id.
const ConstText kMidNumber{"mid_number"}, kMidId{"mid_id"};

// One item per entry of ALERT_PROVIDERS (read now, not at import), joined by
// `separator`, as pieces of `text`: they are copied once, into the query itself.
template <typename Item>
bool provider_parts(const Function& self, const Item& item, const ConstText& separator,
                    pyext::TextParts& text) {
    // ALERT_PROVIDERS is fetched at each call, so all four lists follow its current value, and
    // rebinding it changes the next report's columns.
    Ref providers = self.global(names::alert_providers.get());
    if (!providers) return false;
    // The separator is written before every item but the first, so providers p and q with the
    // alert column item give "p_cost_$,q_cost_$". Any failed format or append stops the walk.
    const auto add = [&](PyObject* provider, bool first) {
        Ref name = pyext::format(provider);
        return name && (first || text.text(separator)) && item.append_to(text, name);
    };
    if (PyList_CheckExact(providers.get())) {  // walked as its iterator would walk it
        // The size is read on every pass, and each item is held while it is formatted, since str()
        // of a provider may run Python code that changes the list.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(providers.get()); ++i) {
            if (!add(Ref::borrow(PyList_GET_ITEM(providers.get(), i)).get(), i == 0)) return false;
        }
        return true;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(providers.get()));
    if (!iterator) return false;
    bool first = true;
    // PyIter_Next returns NULL both at the end and on error; the PyErr_Occurred check below tells
    // the two apart.
    while (Ref provider = Ref::steal(PyIter_Next(iterator.get()))) {
        if (!add(provider.get(), first)) return false;
        first = false;
    }
    return !PyErr_Occurred();
}

// A failed first run is tried once more with mid_id for every mid_number, for revenue
// tables that carry the MID's id rather than its number. Only ordinary errors are
// retried: an interrupt or an exit stops the report at once.
Ref run_with_retry(const Function& self, PyObject* db, const Ref& qry) {
    // A success on the first run skips all retry work.
    if (Ref result = run_query(self, db, qry.get())) return result;
    // Only subclasses of Exception are retried; KeyboardInterrupt, SystemExit and other
    // BaseException errors return at once with their exception.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return {};
    pyext::HandlingException first_failure;
    // Every occurrence is replaced, across columns, filters and ordering, so a.mid_number becomes
    // a.mid_id everywhere. If the retry fails too, the report fails.
    Ref retry = Ref::steal(PyUnicode_Replace(qry.get(), kMidNumber.get(), kMidId.get(), -1));
    return retry ? run_query(self, db, retry.get()) : Ref{};
}

PyObject* run(Function& self, PyObject* const* args) noexcept {
    // The filter, grouping and date steps run in this order, and each failure returns nullptr with
    // the exception set. Nothing reaches the database until every piece is built.
    Ref filter_clause = get_filters(self, args[kFilters]);
    if (!filter_clause) return nullptr;
    Ref columns = format_group_by(self, args[kGroupBy]);
    if (!columns) return nullptr;
    DateRange dates;
    if (!read_date_range(args[kReportingQuery], dates)) return nullptr;

    pyext::TextParts alert_columns(8), refund_columns(8), alert_sums(16), refund_sums(16);
    // Four walks of the provider list, stopping at the first failure.
    if (!provider_parts(self, kAlertColumnItem, kColumnSeparator, alert_columns) ||
        !provider_parts(self, kRefundColumnItem, kColumnSeparator, refund_columns) ||
        !provider_parts(self, kAlertSumItem, kSumSeparator, alert_sums) ||
        !provider_parts(self, kRefundSumItem, kSumSeparator, refund_sums)) {
        return nullptr;
    }
    GroupingText grouping;
    // The dates are checked and quoted only after the provider pieces are built, replacing the raw
    // values in place.
    if (!grouping_text(columns.get(), grouping) || !quote_date_range(dates)) return nullptr;
    Ref filter_text = pyext::format(filter_clause.get());
    if (!filter_text) return nullptr;
    // The ordering is built from the formatted grouping columns, not from the raw group_by
    // argument.
    Ref order_text = order_by_clause(self, columns.get(), args[kOrderBy]);
    if (!order_text) return nullptr;

    Ref text =
        kQuery.build(alert_columns, refund_columns, alert_sums, refund_sums, grouping.qualified,
                     grouping.plain, dates.start, dates.end, filter_text, order_text);
    // A failed build returns nullptr at once; otherwise the retrying run's result is handed to the
    // caller.
    return text ? run_with_retry(self, args[kDb], text).release() : nullptr;
}

}  // namespace

// Declared directly rather than through report_function, so its own parameter list and defaults
// apply while extra keywords are still accepted.
const pyext::FunctionSpec mtd_report{
    .name = "mtd_report",
    .qualname = "mtd_report",
    .parameters = kParameters,
    .defaults = defaults,
    .var_keywords = true,
    .body = run,
    .doc = "Revenue, refunds, alert and chargeback costs between two dates, per group.",
};

}  // namespace orvesta
