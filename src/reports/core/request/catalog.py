"""The reports: what the front ends need to know of each report function of ``orvesta``
beyond its query (help texts, default grouping, which options apply, how its rows are
filtered and ordered). Differences between reports live here, as data."""

from __future__ import annotations

import dataclasses
from collections.abc import Sequence

__all__ = ["REPORTS", "Report"]


@dataclasses.dataclass(frozen=True)
class Report:
    """What the command needs to know of one report function of ``orvesta``."""

    name: str
    summary: str
    description: str
    #: Where filter columns come from, for a report without a `source` table.
    filter_hint: str = ""
    #: The grouping used when --group-by is not given; empty for reports that do not group.
    group_by: tuple[str, ...] = ()
    #: A column that every grouping of this report must hold.
    required_group: str | None = None
    filters: bool = True
    #: False for reports whose rows do not depend on a date range.
    dates: bool = True
    #: How the query takes an ordering: "" not at all (the result is ordered instead),
    #: "names" as the helper's items ("-initials", "initials desc"; plain names only, any
    #: other name orders the result), "sql" as SQL text (quoted names pass).
    query_ordering: str = ""
    #: For a report whose query leaves the row order open: the orderings that follow
    #: its grouping columns on the result, so that rows come in the same order each run.
    result_order: tuple[str, ...] = ()
    test_cards: bool = False
    #: The table (schema.name) whose columns grouping and filters name.
    source: str | None = None
    #: For a report whose filters apply to result columns: the names they take.
    filter_names: tuple[str, ...] = ()
    #: Columns after the grouping columns that still identify a row (the BIN report's
    #: category and card brand); for reports that do not group, the leading columns
    #: that identify a row. They are repeated in every block of a wide table.
    label_columns: int = 0
    #: For a report that applies its filters to its grouped rows rather than to its
    #: table: the columns those rows carry besides the grouping columns.
    grouped_row_columns: tuple[str, ...] = ()
    #: The result's columns after the grouping columns ("{provider}" stands for each of
    #: ``orvesta.ALERT_PROVIDERS``): the names an ordering may take besides grouping ones.
    result_columns: tuple[str, ...] = ()
    #: (name, replacement): a column the report's query tries again under another name
    #: when its table lacks it (mtd: mid_id for mid_number), so it is taken as known.
    retried_names: tuple[tuple[str, str], ...] = ()
    #: The most rows the report's own query returns (its text ends in LIMIT), or None.
    row_limit: int | None = None

    @property
    def columns_hint(self) -> str:
        """Where grouping and filter columns come from, said when the database does not
        know a column."""
        if self.source:
            return f"grouping and filter columns are those of {self.source}"
        return self.filter_hint

    @property
    def function_name(self) -> str:
        return f"{self.name}_report"

    def labels(self, group_by: Sequence[str]) -> int:
        return len(group_by) + self.label_columns

    @property
    def filters_grouped_rows(self) -> bool:
        return bool(self.grouped_row_columns)

    def known_result_columns(self) -> list[str]:
        """``result_columns`` with each provider written out."""
        names = []
        for name in self.result_columns:
            if "{provider}" in name:
                from reports import orvesta

                names += [name.format(provider=p) for p in orvesta.ALERT_PROVIDERS]
            else:
                names.append(name)
        return names


REPORTS: dict[str, Report] = {
    report.name: report
    for report in (
        Report(
            "inactive",
            "gateways carrying inactive recurring orders, with their caps and settings",
            "One row per gateway that carries inactive recurring orders (no longer active, "
            "no retry date): how many in all, through a dead-MID cascade and per card "
            "type, with the gateway's corporation, MID number, close date, enabled "
            "setting and remaining caps. The rows show the current state, so the report "
            "takes no date range.",
            filters=False,
            dates=False,
            label_columns=4,
            result_columns=(
                "corporation_name",
                "mid_number",
                "gateway_id",
                "crm_id",
                "close_date",
                "enabled",
                "daily_available_cap",
                "monthly_available_cap",
                "available_daily_transaction_cap",
                "available_trailing30_cap",
                "total_inactive",
                "dead_mid_cascade",
                "total_inactive_visa",
                "total_inactive_master",
                "total_inactive_discover",
            ),
        ),
        Report(
            "continuity",
            "upcoming recurring cycles: counts, projected approvals and revenue",
            "Looks ahead at the recurring orders whose next cycle falls after today and "
            "that were retried fewer than 6 times, and gives per group the natural, "
            "cycle 1, cycle 2+ and retried-decline counts, projected approvals and "
            "revenue. The rows do not depend on a date range, and it takes none. "
            "Grouping, filter and ordering columns are those of reporting.continuity; "
            "--order-by also takes "
            'result columns ("projected_revenue $" desc).',
            source="reporting.continuity",
            group_by=("crm_id",),
            query_ordering="sql",
            dates=False,
            result_columns=(
                "natural_recurring_count",
                "c1_recurring_count",
                "c1_projected_count",
                "c1_projected_approval %",
                "c2+_projected_count",
                "c2+_projected_approval %",
                "natural_projected_count",
                "natural_projected_approval %",
                "decline_recurring_count",
                "average_decline_attempt",
                "decline_approval %",
                "decline_approved_count",
                "projected_revenue $",
                "recurring_revenue $",
                "natural_recurring_revenue $",
            ),
        ),
        Report(
            "approval",
            "approval rates per corporation, processor, MID number and card type",
            "Order cycles of the date range per corporation, processor, MID number and "
            "card type, with the share approved over all cycles and for cycle 0, 1 and "
            "2+. Filters apply to these result columns: corporation_name (or corp), "
            "processor, mid_number, cc_type.",
            filter_hint="filters apply to corporation_name (or corp), processor, "
            "mid_number and cc_type",
            filter_names=("corporation_name", "corp", "processor", "mid_number", "cc_type"),
            label_columns=4,
            result_order=("corporation_name", "processor", "mid_number", "cc_type"),
            result_columns=(
                "corporation_name",
                "processor",
                "mid_number",
                "cc_type",
                "order count",
                "approval%",
                "approval C0%",
                "approval C1%",
                "approval C2+%",
            ),
        ),
        Report(
            "bin",
            "approval, retention, refund and chargeback ratios per card BIN",
            "Orders of the date range per group and BIN category (block, shave, normal), "
            "with approval, pending, retention, refund, chargeback and margin ratios: the "
            "1000 groups with most approved initial orders, in grouping order. The grouping "
            "must hold bin; grouping columns are those of reporting.cpa_orders. Filters "
            "apply to the grouped rows: they take grouping columns and the figures the "
            "report sums up (initial, chargeback, order_total, ...).",
            source="reporting.cpa_orders",
            group_by=("bin",),
            required_group="bin",
            label_columns=2,
            result_order=("-initial", "bin_category"),
            row_limit=1000,
            grouped_row_columns=(
                "bin_category",
                "order_total",
                "natural_approval",
                "natural_approval_initial",
                "natural_approval_initial_attempt",
                "attempt",
                "approval",
                "all_cycles_approved",
                "approval_real",
                "refund",
                "chargeback",
                "initial",
                "retention_cycle_0",
                "retention_cycle_1",
                "retention_cycle_2",
                "cpa",
                "processing_cost",
                "product_cost",
                "total_refund",
                "alert_cost",
                "chargeback_cost",
                "orders_provider",
                "orders_diverted",
                "orders_saves",
                "pending",
                "cycle_2_pending",
                "ds_pending",
                "attempted_pending",
                "cycle_2_attempted_pending",
                "ds_attempted_pending",
                "distinct_customer_id",
                "block_pct",
            ),
            result_columns=(
                "bin_category",
                "Card",
                "initial",
                "Natural Approval Initial %",
                "pending",
                "Pending %",
                "DS Pending %",
                "C1 Approved",
                "Natural Approval C1 %",
                "Rebill C1 %",
                "Retention C1 %",
                "Cycle 2 Pending %",
                "Retention C2 %",
                "Refund %",
                "chargeback",
                "CB %",
                "CB Cost %",
                "Alert Cost %",
                "Scrub %",
                "GM %",
                "CLTV $",
                "GM no Block %",
                "CLTV no Block $",
            ),
        ),
        Report(
            "affid",
            "affiliate figures: initials, approvals, rebills, retention, refunds, margins",
            "Orders of the date range per group: initial, pending, approval, rebill, "
            "retention, refund, chargeback, cost and margin figures. Test cards are left "
            "out unless --include-test-cards is given; orders with no card type count. "
            "Grouping and filter columns are "
            "those of reporting.cpa_orders; --order-by also takes result columns "
            "(initials, '\"mc %\" desc').",
            source="reporting.cpa_orders",
            group_by=("affid",),
            query_ordering="names",
            test_cards=True,
            result_columns=(
                "initials",
                "IAOV $",
                "pending",
                "pending %",
                "C2 Pending %",
                "C3 Pending %",
                "DS Pending %",
                "C2 DS Pending %",
                "scrub %",
                "refund %",
                "natural approval cf %",
                "rebill 1 cf %",
                " c1 approved",
                "natural approval %",
                "rebill 1 %",
                "rebill 2+ %",
                "retention c1 %",
                "Retention C2 %",
                "Retention C3 %",
                "chargeback %",
                "chargeback cost %",
                "alert cost %",
                "cltv $",
                "average cpa $",
                "gm %",
                "mc %",
            ),
        ),
        Report(
            "mtd",
            "money movements: revenue by cycle, refunds, alerts, chargebacks, costs",
            "Revenue transactions of the date range per group: revenue per cycle and in "
            "total, refunds and alert costs per provider, chargebacks, reserves, costs, "
            "the grand total and its ratio to revenue. Grouping and filter columns are "
            "those of reporting.ui_revenue_transactions; --order-by also takes result "
            'columns ("revenue_$ desc").',
            source="reporting.ui_revenue_transactions",
            group_by=("crm_id",),
            query_ordering="names",
            retried_names=(("mid_number", "mid_id"),),
            result_columns=(
                "cycle_0_$",
                "cycle_1_$",
                "cycle_2_$",
                "cycle_3_$",
                "revenue_$",
                "{provider}_refunds_$",
                "cs_refunds_$",
                "total_refunds_$",
                "{provider}_cost_$",
                "alerts_$",
                "cb_costs_$",
                "cb_amount_$",
                "reserves_$",
                "processing_cost_$",
                "transaction_cost_$",
                "cpa_$",
                "total_$",
                "gm_%",
            ),
        ),
    )
}
