"""What the web host holds from start to stop: its engines, report slots, templates,
caches and saved reports, made once by ``HostState.start`` and kept on the
application's ``state``. Every route takes it from its request (``host_state``), so
that the handlers are plain functions of a request, whatever application they are
mounted in."""

from __future__ import annotations

import dataclasses
from collections.abc import Sequence
from importlib import resources
from typing import TYPE_CHECKING

import jinja2
import sqlalchemy
from starlette.requests import Request
from starlette.templating import Jinja2Templates

from reports.core import PERIODS, REPORTS
from reports.core.store.result_cache import ResultCache
from reports.database.engines import page_engine, read_only_engine
from reports.database.replicas import ReadPolicy

from .form import period_label
from .page_cache import PageCache
from .report_slots import ReportSlots
from .saved import SavedLink
from .screens import install_filter_names
from .startup import token_problem

if TYPE_CHECKING:
    from reports.tintora import Tintora

__all__ = ["PACKAGE", "SUGGESTIONS_QUEUED", "SUGGESTIONS_RUNNING", "HostState", "host_state"]

PACKAGE = resources.files(__package__)

#: Filter suggestions read at a time, and waiting for a turn; more are answered 503 at
#: once (see values_route).
SUGGESTIONS_RUNNING = 2
SUGGESTIONS_QUEUED = 4


def _templates(database_label: str) -> Jinja2Templates:
    # Every template is HTML: escape every value, whatever its file name.
    # A name the templates use that the context lacks is an error, not an empty text.
    environment = jinja2.Environment(
        loader=jinja2.FileSystemLoader(str(PACKAGE / "templates")),
        autoescape=True,
        undefined=jinja2.StrictUndefined,
    )
    templates = Jinja2Templates(env=environment)
    templates.env.globals.update(
        reports=REPORTS, periods=PERIODS, database_label=database_label, period_label=period_label
    )
    return templates


@dataclasses.dataclass(frozen=True)
class HostState:
    """One host's lasting objects; the settings it was started with come along."""

    #: The pages' engine: read-only, each statement on its own (see
    #: reports.database.engines.page_engine).
    read_only: sqlalchemy.Engine
    #: Suggestions and hints read in one transaction each (with savepoints), read-only.
    reading_only: sqlalchemy.Engine
    slots: ReportSlots
    #: Filter suggestions have slots of their own: they never take a report's place.
    suggestion_slots: ReportSlots
    templates: Jinja2Templates
    #: The report module's table class, with the screens' filter names installed.
    tintora: type[Tintora]
    saved: tuple[SavedLink, ...]
    read_policy: ReadPolicy | None
    #: Most rows a page, chart or download holds at once.
    row_cap: int
    database_label: str
    result_cache: ResultCache | None
    #: Kept pages and responses, where there is a result cache.
    pages: PageCache | None

    @classmethod
    def start(
        cls,
        engine: sqlalchemy.Engine,
        *,
        token: str | None,
        database_label: str,
        saved: Sequence[SavedLink],
        read_policy: ReadPolicy | None,
        slots: ReportSlots | None,
        row_cap: int,
        result_cache: ResultCache | None,
    ) -> HostState:
        """The state of a host on ``engine`` (see create_app for the arguments); a
        ValueError for a token too weak to guard it."""
        from reports.tintora import Tintora

        if token is not None and token_problem(token):
            raise ValueError(token_problem(token))
        install_filter_names(Tintora)
        read_only = page_engine(engine)
        pages = None if result_cache is None else PageCache(result_cache, read_only, read_policy)
        return cls(
            read_only=read_only,
            reading_only=read_only_engine(engine),
            slots=slots or ReportSlots(),
            suggestion_slots=ReportSlots(SUGGESTIONS_RUNNING, SUGGESTIONS_QUEUED),
            templates=_templates(database_label),
            tintora=Tintora,
            saved=tuple(saved),
            read_policy=read_policy,
            row_cap=row_cap,
            database_label=database_label,
            result_cache=result_cache,
            pages=pages,
        )


def host_state(request: Request) -> HostState:
    """The state of the host application that serves ``request`` (also when it is
    mounted in another one)."""
    return request.app.state.host
