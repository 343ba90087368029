"""The whole check of a host's helper module, as ``reports check-helpers`` runs it: the
contract of names and calls, then the attack table, then (with a database) each attack
through a report with a canary. One line per finding."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass, field

from .attacks import ATTACKS, Attack
from .canary import FIRED, REPORT, Outcome, canary_run
from .judging import judge
from .loading import HelperModuleLoader
from .signatures import contract_findings

__all__ = ["CheckResult", "check_helpers"]


@dataclass
class CheckResult:
    module: str
    findings: list[str] = field(default_factory=list)
    attacks: int = 0
    outcomes: list[Outcome] = field(default_factory=list)

    def summary(self) -> str:
        text = f"{self.module}: {self.attacks} attacks, {len(self.findings)} findings"
        if self.outcomes:
            counts: dict[str, int] = {}
            for outcome in self.outcomes:
                counts[outcome.result] = counts.get(outcome.result, 0) + 1
            shown = ", ".join(f"{number} {result}" for result, number in counts.items())
            text += f"; through {REPORT}: {shown}"
        return text


def _line(attack: Attack, finding: str) -> str:
    return f"{attack.target}, {attack.label}: {finding}"


def check_helpers(
    target: str,
    db_url: str | None = None,
    emit: Callable[[str], None] = print,
    attacks: list[Attack] = ATTACKS,
) -> CheckResult:
    """Checks the helper module ``target`` (a dotted name or a path), passing each
    finding's line to ``emit`` as it is found. Import failures propagate: ModuleMissing
    when the module cannot be found, the module's own exception otherwise."""
    with HelperModuleLoader(target) as loader:
        result = CheckResult(loader.name)
        module = loader.fresh()
        for finding in contract_findings(module):
            result.findings.append(finding)
            emit(finding)
        if result.findings:
            return result  # the attacks need every helper callable as the reports call it
        result.attacks = len(attacks)
        for attack, finding in judge(loader.fresh, attacks):
            if finding is not None:
                result.findings.append(_line(attack, finding))
                emit(result.findings[-1])
        if db_url is not None:
            result.outcomes = canary_run(loader, attacks, db_url)
            for outcome in result.outcomes:
                if outcome.result == FIRED:
                    line = f"{outcome.attack.target}, {outcome.attack.label}: fired the canary"
                    result.findings.append(f"{line} in {REPORT}")
                    emit(result.findings[-1])
    return result
