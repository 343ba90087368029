"""What every response and request passes: the browser's safety headers, and the token.

The headers keep a page from running script that is not the package's own (even if
some value ever escaped unescaped), from being framed by another site, and from
handing its address to other sites.

The token rule for a server reachable from other machines: every request carries the
token, as ``Authorization: Bearer TOKEN``, as the cookie this middleware sets, or once
as ``?token=TOKEN`` in the address that the server printed. An address that holds a
token answers with a redirect to itself without it (setting the cookie when the token
is right), whatever else the request carries, so that the token leaves the address bar
and the browser's history, never reaches a page's links, and goes along with every
later request (static files and downloads included). The cookie is HttpOnly (no script
reads it), SameSite=Strict (no other site's page sends it), Secure when the request
came over HTTPS (as a reverse proxy's forwarded headers say), and limited to the path
the application is mounted at, so that the host's other pages never receive it."""

from __future__ import annotations

import hmac
from http.cookies import SimpleCookie
from urllib.parse import parse_qsl, quote, urlencode

from starlette.responses import PlainTextResponse, RedirectResponse, Response

from .links import mount_prefix
from .startup import token_problem

__all__ = ["COOKIE", "SafetyHeadersMiddleware", "TokenMiddleware"]


COOKIE = "reports_token"


_SAFETY_HEADERS = [
    (
        b"content-security-policy",
        b"default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
        b"frame-ancestors 'none'; form-action 'self'; base-uri 'none'",
    ),
    (b"x-content-type-options", b"nosniff"),
    (b"referrer-policy", b"no-referrer"),
]


class SafetyHeadersMiddleware:
    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return

        async def send_with_headers(message):
            if message["type"] == "http.response.start":
                message = {**message, "headers": [*message.get("headers", []), *_SAFETY_HEADERS]}
            await send(message)

        await self.app(scope, receive, send_with_headers)


def _same(given: str | None, token: str) -> bool:
    return given is not None and hmac.compare_digest(given.encode(), token.encode())


def _own_path(scope) -> str:
    """The request's path as sent, as a path of this server: ``//evil.com/`` (or
    ``/\\evil.com/``, which browsers read alike) would send the browser to another site."""
    raw = scope.get("raw_path") or quote(scope["path"]).encode("ascii")
    return "/" + raw.decode("latin-1").lstrip("/\\")


class TokenMiddleware:
    def __init__(self, app, *, token: str):
        problem = token_problem(token)
        if problem:  # a cookie could not carry it: every request would end in a 500
            raise ValueError(problem)
        self.app = app
        self.token = token

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        headers = {k.decode("latin-1").lower(): v.decode("latin-1") for k, v in scope["headers"]}
        scheme, _, credentials = headers.get("authorization", "").partition(" ")
        cookies = SimpleCookie()
        try:
            cookies.load(headers.get("cookie", ""))
        except Exception:
            cookies = SimpleCookie()
        cookie = cookies.get(COOKIE)
        carried = (scheme.lower() == "bearer" and _same(credentials.strip(), self.token)) or (
            cookie is not None and _same(cookie.value, self.token)
        )
        query = parse_qsl(scope.get("query_string", b"").decode("latin-1"), keep_blank_values=True)
        given = [value for key, value in query if key == "token"]
        exchanged = bool(given) and _same(given[-1], self.token)
        if carried and not given:
            await self.app(scope, receive, send)
            return
        if exchanged or (given and carried):
            rest = urlencode([(key, value) for key, value in query if key != "token"])
            path = _own_path(scope)
            response: Response = RedirectResponse(f"{path}?{rest}" if rest else path, 303)
            if exchanged:
                response.set_cookie(
                    COOKIE,
                    self.token,
                    path=mount_prefix(scope) or "/",
                    secure=scope.get("scheme") == "https",
                    httponly=True,
                    samesite="strict",
                )
        else:
            response = PlainTextResponse(
                "This server needs its token: open the address it printed when it started, "
                "or send the header 'Authorization: Bearer TOKEN'.\n",
                status_code=401,
                headers={"WWW-Authenticate": "Bearer"},
            )
        await response(scope, receive, send)
