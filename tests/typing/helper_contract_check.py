"""The reference helper module and two host helper modules against the helper contract,
checked with mypy --strict and pyright strict (scripts/check-typing); never run."""

from __future__ import annotations

import helpers_off_contract
import helpers_on_contract

import reports.dependencies
from reports.helper_contract import HelperModule

reference: HelperModule = reports.dependencies
host: HelperModule = helpers_on_contract
# Each ignore must stay needed: a helper module off the contract is refused.
off: HelperModule = helpers_off_contract  # type: ignore[assignment]  # pyright: ignore[reportAssignmentType]
