"""The pages' links, made under the address the application answers at.

A host may mount the application under a prefix of its own (``/reports`` in a FastAPI
or Starlette app), and a reverse proxy may pass it a prefix it strips
(``uvicorn --root-path``): either way the request's ``root_path`` holds it. Every link,
form, download, static file and redirect is made from that prefix and the route's
name, never written as an absolute path, so that no click leaves the mount. The links
are paths without scheme or host: they hold behind a proxy whatever Host header it
passes on.
"""

from __future__ import annotations

import jinja2
from starlette.routing import Router

__all__ = ["install_links", "mount_prefix"]


def mount_prefix(scope) -> str:
    """The path the application is mounted at (empty at the root of its server)."""
    return str(scope.get("root_path", "")).rstrip("/")


def install_links(environment: jinja2.Environment, router: Router) -> None:
    """Gives the templates ``path_for(name, **params)``, the path of one of ``router``'s
    routes under the request's mount, and ``rooted(path)``, a path of the application
    (``/report/affid?period=90``) under it."""

    @jinja2.pass_context
    def path_for(context, name: str, /, **params) -> str:
        return mount_prefix(context["request"].scope) + str(router.url_path_for(name, **params))

    @jinja2.pass_context
    def rooted(context, path: str) -> str:
        return mount_prefix(context["request"].scope) + path

    environment.globals.update(path_for=path_for, rooted=rooted)
