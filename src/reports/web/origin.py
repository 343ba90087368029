"""Which requests the server answers at all: those addressed to a name it serves under,
and those that do not come from another site.

The host check keeps a page on a loopback address from being read through a hostile DNS
name that resolves to it (DNS rebinding). The site check keeps any page the analyst has
open in the same browser from firing heavy reports at the server (a link, an image or a
form on another site reaches a loopback address as readily as any other): the browser
says where a request comes from in ``Sec-Fetch-Site``, older ones in ``Origin``. Both
hold with and without a token, since a browser sends the token's cookie along.
"""

from __future__ import annotations

import ipaddress

from starlette.responses import PlainTextResponse

__all__ = ["CrossSiteMiddleware", "HostCheckMiddleware", "host_name"]

# What a browser sends for a page of this server, or for an address typed or opened
# from elsewhere (a bookmark, the printed URL).
_OWN_SITE = ("same-origin", "none")


def _headers(scope) -> dict[str, str]:
    return {k.decode("latin-1").lower(): v.decode("latin-1") for k, v in scope["headers"]}


def host_name(value: str) -> str:
    """The name or address of a Host header (``[::1]:8765`` gives ``::1``), lower case."""
    value = value.strip().lower()
    if value.startswith("["):
        end = value.find("]")
        return value[1:end] if end > 0 else value
    name, colon, port = value.rpartition(":")
    return name if colon and port.isdigit() else value


def _is_loopback(name: str) -> bool:
    try:
        return ipaddress.ip_address(name).is_loopback
    except ValueError:
        return False


class HostCheckMiddleware:
    """Answers 400 unless the Host header names one of ``allowed`` or a loopback
    address."""

    def __init__(self, app, *, allowed: tuple[str, ...]):
        self.app = app
        self.allowed = {host_name(name) for name in allowed}

    async def __call__(self, scope, receive, send):
        if scope["type"] == "http":
            name = host_name(_headers(scope).get("host", ""))
            if name not in self.allowed and not _is_loopback(name):
                response = PlainTextResponse("Invalid host header", status_code=400)
                await response(scope, receive, send)
                return
        await self.app(scope, receive, send)


def _cross_site(headers: dict[str, str]) -> bool:
    site = headers.get("sec-fetch-site")
    if site is not None:
        return site.strip().lower() not in _OWN_SITE
    origin = headers.get("origin")
    if origin is None:  # not sent by a page of another site
        return False
    host = headers.get("host", "").strip().lower()
    return origin.strip().lower() not in (f"http://{host}", f"https://{host}")


class CrossSiteMiddleware:
    """Answers 403 to a request that a page of another site made."""

    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        if scope["type"] == "http" and _cross_site(_headers(scope)):
            response = PlainTextResponse(
                "Refused: this request came from another site. Open the reports from "
                "their own address.\n",
                status_code=403,
            )
            await response(scope, receive, send)
            return
        await self.app(scope, receive, send)
