// Approval report: order cycles of a date range by corporation, processor, MID and card
// type, with the share approved per billing cycle; the filter applies to those rows.
#include "orvesta/common.hpp"
#include "pyext/api.hpp"

namespace orvesta {
namespace {

// The grouped rows form the subquery a, so the filter clause placed after it can see only
// corporation_name, processor, mid_number, cc_type and the computed columns. Each share divides
// approved orders by all orders in its cycle bucket. nullif turns a zero numerator into null, the
// division passes the null on, and coalesce makes it 0. So a bucket with no approvals or no orders
// reads 0 rather than failing, while 3 approved of 4 reads 0.75.
constexpr std::string_view kSql = R"sql( select * from(
        select e.corporation_name,  d.processor,  c.mid_number, b.cc_type,

       count(1) "order count",
       coalesce(nullif(count(1) filter (where decline_reason is null)::numeric,0) / count(1)::numeric ,0) "approval%%",
       coalesce(nullif(count(1) filter (where decline_reason is null and bc_inferred = '0')::numeric,0) / count(1) filter (where  bc_inferred = '0')::numeric ,0) "approval C0%%",
       coalesce(nullif(count(1) filter (where decline_reason is null and bc_inferred = '1')::numeric,0) / count(1) filter (where  bc_inferred = '1')::numeric ,0) "approval C1%%",
       coalesce(nullif(count(1) filter (where decline_reason is null and bc_inferred >= '2')::numeric,0) / count(1) filter (where bc_inferred >= '2')::numeric ,0) "approval C2+%%"


from (select crm_id, order_id, retry_attempt_count as attempt, decline_reason, bc_inferred
      from augmented_data.order_cycles
      where month_date >= '{start_date}'::date
        and month_date <= '{end_date}'::date) a
         inner join (select crm_id, order_id, gateway_id, cc_type
                     from crm_global.orders
                     where month_date >= '{start_date}'::date and month_date <= '{end_date}'::date) b
                    on b.crm_id = a.crm_id and b.order_id = a.order_id
         inner join (select gateway_id, mid_number, mid_id, crm_id from ui_54407332_clients.steps) c
                    on c.crm_id = b.crm_id and c.gateway_id = b.gateway_id
         inner join (select mid_id, processor, corp_id from ui_54407332_clients.mids) d on d.mid_id = c.mid_id
        inner join (select corporation_name, corp_id from ui_54407332_clients.corps ) e on e.corp_id = d.corp_id

        group by e.corporation_name, d.processor,  c.mid_number, b.cc_type) a
        {filters}

    )sql";
// build fills the placeholders in this order: start text, end text, filter text.
const QueryText<kSql, "start_date", "end_date", "filters"> kQuery;

// Filters are translated before the dates are read, so a failing helper call ends the report
// before reporting_query is touched. Every failure returns nullptr with the Python exception left
// set.
PyObject* run(Function& self, PyObject* const* args) noexcept {
    using namespace report_args;
    Ref filter_clause = get_filters_translated(self, args[kFilters]);
    if (!filter_clause) return nullptr;
    DateRange dates;
    // reporting_query must yield both start_date and end_date by subscription.
    if (!read_date_range(args[kReportingQuery], dates)) return nullptr;

    // Each date is formatted once, for both places it goes.
    Ref start = quoted_date_text(dates.start.get(), names::start_date);
    if (!start) return nullptr;
    Ref end = quoted_date_text(dates.end.get(), names::end_date);
    if (!end) return nullptr;
    // If build fails, the Ref overload of run_query returns nullptr without calling pandas.
    return run_query(self, args[kDb], kQuery.build(start, end, pyext::format(filter_clause.get())));
}

}  // namespace

const pyext::FunctionSpec approval_report = report_function(
    "approval_report", run,
    "Approval rates by corporation, processor, MID and card type for a date range.");

}  // namespace orvesta
