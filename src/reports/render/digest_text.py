"""A digest as text: a plain table, Markdown, an HTML e-mail body, JSON, and the short
lines chat webhooks take. Each line says what it names, its evidence (value, interval,
orders, impact) and the report page that shows it."""

from __future__ import annotations

import html
import json
from collections.abc import Iterator

from reports.core.digest.compose import Digest, DigestLine
from reports.core.shaping.impact import impact_words

__all__ = ["digest_html", "digest_json", "digest_markdown", "digest_table", "line_summary"]


def _percent(value: float | None) -> str:
    return "" if value is None else f"{value * 100:.2f}%"


def evidence(line: DigestLine) -> str:
    """The line's figures in one text."""
    if line.section == "health":
        return line.detail
    parts = [f"{line.ratio} {_percent(line.value)}"]
    if line.lower is not None and line.upper is not None:
        parts.append(f"({_percent(line.lower)}–{_percent(line.upper)})")
    if line.then is not None and line.section == "movers":
        parts.append(f"was {_percent(line.then)}")
    if line.orders is not None:
        parts.append(f"over {line.orders:,} orders")
    if line.significance == "not significant":
        parts.append("(not significant)")
    if line.band:
        parts.append(f"band {line.band}")
    if line.since:
        parts.append(f"since {line.since}")
    return " ".join(parts)


def impact(line: DigestLine) -> str:
    """What the change cost or gained, rounded: orders of the ratio's numerator
    ("≈ 96 approvals lost", "≈ 10 chargebacks more"), and dollars."""
    if line.impact_orders is None:
        return ""
    text = impact_words(line.report, line.impact_orders)
    if not text:
        return ""
    if line.impact_value is not None:
        text += f" (${abs(line.impact_value):,.0f})"
    return text


def line_summary(line: DigestLine) -> str:
    """One short line for a chat message."""
    head = f"[{line.section}] {line.report} {line.key}"
    rest = "; ".join(filter(None, [evidence(line), impact(line), line.explanation]))
    return f"{head}: {rest}"


def _named(line: DigestLine) -> str:
    return f"{line.grain} {line.key}" if line.section == "health" else line.key


_Row = tuple[str, str, str, str, str, tuple[str, ...], str]


def _rows(digest: Digest) -> Iterator[tuple[str, list[_Row]]]:
    """Per section: its title and, per line, (report, what it names, evidence, impact,
    link, finer rows, explanation)."""
    for title, lines in digest.sections():
        yield (
            title,
            [
                (
                    line.report,
                    _named(line),
                    evidence(line),
                    impact(line),
                    line.link,
                    line.finer,
                    line.explanation,
                )
                for line in lines
            ],
        )


def _header(digest: Digest) -> str:
    return (
        f"Digest of {digest.start} to {digest.end}, data as of "
        f"{digest.computed_at:%Y-%m-%d %H:%M:%S} UTC"
        + (f" (version {digest.position})" if digest.position else "")
    )


def digest_table(digest: Digest) -> str:
    out = [_header(digest), ""]
    for title, rows in _rows(digest):
        out.append(f"{title} ({len(rows)})")
        if not rows:
            out.append("  none")
        for report, key, said, cost, link, finer, why in rows:
            out.append(f"  {report:<8}  {key}")
            out.append(f"            {said}" + (f"; {cost}" if cost else ""))
            if why:
                out.append(f"            why: {why}")
            out.extend(f"              beneath: {item}" for item in finer)
            out.append(f"            {link}")
        out.append("")
    return "\n".join(out)


def digest_markdown(digest: Digest, base: str = "") -> str:
    out = [f"# {_header(digest)}", ""]
    for title, rows in _rows(digest):
        out.append(f"## {title}")
        out.append("")
        if not rows:
            out.append("None.")
        for report, key, said, cost, link, finer, why in rows:
            cell = f"- [{report} {key}]({base}{link}): {said}" + (f"; {cost}" if cost else "")
            out.append(cell.replace("|", "\\|"))
            if why:
                out.append(f"  - why: {why}".replace("|", "\\|"))
            out.extend(f"  - {item}" for item in finer)
        out.append("")
    return "\n".join(out)


def digest_html(digest: Digest, base: str = "") -> str:
    """A whole HTML document for an e-mail body: inline styles, no scripts."""
    esc = html.escape
    out = [
        "<!doctype html>",
        '<html><body style="font-family: sans-serif">',
        f'<h1 style="font-size: 1.2em">{esc(_header(digest))}</h1>',
    ]
    for title, rows in _rows(digest):
        out.append(f'<h2 style="font-size: 1.05em">{esc(title)}</h2>')
        if not rows:
            out.append("<p>None.</p>")
            continue
        out.append("<ul>")
        for report, key, said, cost, link, finer, why in rows:
            item = f'<a href="{esc(base + link)}">{esc(report)} {esc(key)}</a>: {esc(said)}'
            if cost:
                item += f"; <strong>{esc(cost)}</strong>"
            if why:
                item += f"<br><em>why: {esc(why)}</em>"
            if finer:
                item += "<ul>" + "".join(f"<li>{esc(f)}</li>" for f in finer) + "</ul>"
            out.append(f"<li>{item}</li>")
        out.append("</ul>")
    out.append("</body></html>")
    return "\n".join(out)


def digest_json(digest: Digest) -> str:
    return json.dumps(digest.as_json(), indent=2, ensure_ascii=False)
