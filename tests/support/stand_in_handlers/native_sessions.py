"""The stand-in web application's sessions: the web session behind the page's cookie, its renewal
inside the page, and the native device sessions that the page links and the native side renews
and revokes. One stand-in plays both sides of the server, so a session the page links is one the
native API knows.

Configuration, in the webApp handler's "config" beside "identity" and "preferences":
    "renewal"              true (default): the app-session config names the installation renewal
                           protocol, and linked sessions carry a renewal credential; false: the
                           config answers 404 and sessions carry none
    "resetSessionCookie"   true: every answer to a request that carries a live session cookie sets
                           that cookie again, to the same value (a sliding web session)
    "linkAnswerDelayMs"    the answer that links a device session is held this long after the link
                           is recorded (default 0), as on a slow server

Endpoints, for the page (with its session cookie):
    GET  /api/halvo/app-session/config   {"protocol": "halvo-installation-renewal-v1"}, or 404
    POST /api/halvo/app-session/refresh  renews a lapsed web session: body {requestId}; answers
                                         {protocol, identity} and sets a fresh session cookie;
                                         the same requestId answers the same renewal again
    POST /api/halvo/native/v1/session    links this device: body {deviceId, bundleId, platform,
                                         environment, notificationPolicy[, renewal {protocol,
                                         requestId}]} with "X-Halvo-Identity" naming the cookie's
                                         account; answers a device session. A renewal request
                                         with the requestId of a live installation of the same
                                         account and device answers that installation's current
                                         session again
    GET  /logout                         the sign-out page: ends the web session on the server,
                                         removes the cookie and answers 303 to "/"
and for the native side (a bearer refresh token, no cookie; other native endpoints take the bearer
access token of a live device session, see native_identity):
    POST /api/halvo/native/v1/session/refresh   {deviceId, bundleId, platform, requestId}: a new
                                         session of the same installation (rotated tokens, the
                                         same absolute lapse time); 401 {"code":"refresh_expired"}
                                         for a credential that is not current
    POST /api/halvo/native/v1/session/revoke    ends the installation: {"revoked": true}

Commands (handlerCommand on the webApp's path, by "action"):
    "sessionEvents"      -> {"ok", "events": [...]}: what happened, in the order the requests
                            arrived: {"event":"link","body","installationId"}, {"event":"refresh",
                            "installationId"}, {"event":"revoke","installationId"},
                            {"event":"signOut"}, {"event":"webRenewal","requestId"}
    "lapseWebSessions"   every live web session lapses: /api/halvo/session answers {} for it until
                         the page renews it through /api/halvo/app-session/refresh
    "installations"      -> {"ok", "installations": [{"id","identity","deviceId","revoked"}]}
"""

import json
import secrets
import time
import uuid

from stand_in_handlers.web_app import (SESSION_COOKIE, SESSION_MAX_AGE, answer_hook, endpoint, handler_command,
                                      module_state)

RENEWAL_PROTOCOL = "halvo-installation-renewal-v1"
ACCESS_LIFETIME_MS = 15 * 60 * 1000
IDLE_LIFETIME_MS = 24 * 3600 * 1000
ABSOLUTE_LIFETIME_MS = 30 * 24 * 3600 * 1000
REFRESH_AFTER_MS = 10 * 60 * 1000


class Sessions:
    """What the stand-in keeps of sessions, beside the WebApp's own table of web sessions."""

    def __init__(self):
        self.lapsed = {}  # web session token -> identity, renewable in the page
        self.web_renewals = {}  # requestId -> {"tokens": (lapsed, renewed), "identity"}
        self.installations = []  # dicts, see installation()
        self.events = []
        self.access_tokens = {}  # access token of a live device session -> its identity


def sessions_of(app):
    return module_state(app, "native_sessions", Sessions)


def now_ms():
    return time.time() * 1000


def cookie_token(request):
    for header in (value for name, value in request.headers if name.lower() == "cookie"):
        for part in header.split(";"):
            name, _, value = part.strip().partition("=")
            if name == SESSION_COOKIE:
                return value
    return None


def session_cookie(token):
    return f"{SESSION_COOKIE}={token}; Path=/; Max-Age={SESSION_MAX_AGE}; Secure; HttpOnly; SameSite=Lax"


def bearer(request):
    value = request.header("Authorization") or ""
    scheme, _, credential = value.partition(" ")
    return credential if scheme == "Bearer" and credential else None


def identity_header(request):
    try:
        value = json.loads(request.header("X-Halvo-Identity") or "null")
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


def same_account(a, b):
    return bool(a) and bool(b) and a.get("id") == b.get("id") and a.get("workspaceId") == b.get("workspaceId")


def json_body(request):
    try:
        body = request.json()
    except ValueError:
        return None
    return body if isinstance(body, dict) else None


def new_token(prefix):
    return prefix + secrets.token_urlsafe(32)


def issue_session(identity, installation=None):
    """A fresh device session for IDENTITY, renewable by INSTALLATION when one is given."""
    now = now_ms()
    session = {
        "token": new_token("at_"),
        "identity": {"id": identity["id"], "workspaceId": identity["workspaceId"]},
        "expiresAt": now + ACCESS_LIFETIME_MS,
        "capabilities": {"push": True, "voip": True, "nativeCalls": False},
    }
    if installation is not None:
        installation["refreshToken"] = new_token("rt_")
        session["renewal"] = {
            "protocol": RENEWAL_PROTOCOL,
            "installationId": installation["id"],
            "refreshToken": installation["refreshToken"],
            "idleExpiresAt": min(now + IDLE_LIFETIME_MS, installation["absoluteExpiresAt"]),
            "absoluteExpiresAt": installation["absoluteExpiresAt"],
            "refreshAfter": now + REFRESH_AFTER_MS,
        }
        installation["session"] = session
    return session


def native_identity(app, request):
    """The identity of the request's bearer access token when that is a live device session and
    "X-Halvo-Identity" names the same account, else None."""
    credential = bearer(request)
    identity = sessions_of(app).access_tokens.get(credential) if credential else None
    if identity is None or not same_account(identity_header(request), identity):
        return None
    return identity


def remember(state, session):
    state.access_tokens[session["token"]] = session["identity"]
    return session


def live_installation(state, credential):
    for installation in state.installations:
        if not installation["revoked"] and installation["refreshToken"] == credential:
            return installation
    return None


def refused(app, status, code=None):
    return app.json({"code": code} if code else {}, status=status)


# --- The page's side -------------------------------------------------------------------------------


@endpoint("GET", "/api/halvo/app-session/config")
def app_session_config(app, request):
    if not app.config.get("renewal", True):
        return refused(app, 404)
    return app.json({"protocol": RENEWAL_PROTOCOL})


@endpoint("POST", "/api/halvo/app-session/refresh")
def app_session_refresh(app, request):
    state = sessions_of(app)
    body = json_body(request) or {}
    request_id = body.get("requestId")
    if not isinstance(request_id, str) or not request_id:
        return refused(app, 400)
    token = cookie_token(request)
    repeated = state.web_renewals.get(request_id)
    if repeated is not None and token in repeated["tokens"]:
        # The same renewal asked again (its answer may have been lost): the same new session.
        return app.json({"protocol": RENEWAL_PROTOCOL, "identity": repeated["identity"]},
                        setCookie=session_cookie(repeated["tokens"][1]))
    if token in app.sessions:
        return app.json({"protocol": RENEWAL_PROTOCOL, "identity": app.sessions[token]})
    identity = state.lapsed.pop(token, None) if token else None
    if identity is None:
        return refused(app, 401, "session_expired")
    renewed = secrets.token_urlsafe(24)
    app.sessions[renewed] = identity
    state.web_renewals[request_id] = {"tokens": (token, renewed), "identity": identity}
    state.events.append({"event": "webRenewal", "requestId": request_id})
    return app.json({"protocol": RENEWAL_PROTOCOL, "identity": identity}, setCookie=session_cookie(renewed))


@endpoint("POST", "/api/halvo/native/v1/session")
def native_session(app, request):
    state = sessions_of(app)
    identity = app.session_of(request)
    if identity is None:
        return refused(app, 401)
    if not same_account(identity_header(request), identity):
        return refused(app, 403, "identity_mismatch")
    body = json_body(request)
    if body is None or not isinstance(body.get("deviceId"), str) or not body["deviceId"]:
        return refused(app, 400)
    renewal = body.get("renewal")
    installation = None
    if isinstance(renewal, dict):
        if not app.config.get("renewal", True) or renewal.get("protocol") != RENEWAL_PROTOCOL:
            return refused(app, 400)
        request_id = renewal.get("requestId")
        for candidate in state.installations:
            if (not candidate["revoked"] and candidate["requestId"] == request_id
                    and candidate["deviceId"] == body["deviceId"] and same_account(candidate["identity"], identity)):
                installation = candidate
        if installation is not None:
            state.events.append({"event": "link", "body": body, "installationId": installation["id"]})
            return held_link(app, app.json(installation["session"]))
        installation = {
            "id": str(uuid.uuid4()).upper(),
            "identity": identity,
            "deviceId": body["deviceId"],
            "requestId": request_id,
            "absoluteExpiresAt": now_ms() + ABSOLUTE_LIFETIME_MS,
            "revoked": False,
            "answers": {},  # requestId of a refresh or revoke -> its answer, for repeats
        }
        state.installations.append(installation)
    session = remember(state, issue_session(identity, installation))
    state.events.append({"event": "link", "body": body, "installationId": installation and installation["id"]})
    return held_link(app, app.json(session))


def held_link(app, answer):
    """ANSWER to a link, held as the "linkAnswerDelayMs" config says."""
    return dict(answer, delayBeforeHeadMs=app.config.get("linkAnswerDelayMs", 0))


@endpoint("GET", "/logout")
def log_out(app, request):
    state = sessions_of(app)
    state.events.append({"event": "signOut"})
    token = cookie_token(request)
    if token:
        app.sessions.pop(token, None)
        state.lapsed.pop(token, None)
    cookie = f"{SESSION_COOKIE}=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Lax"
    return {"status": 303, "location": "/", "setCookie": cookie, "headers": [["Cache-Control", "no-store"]]}


# --- The native side -------------------------------------------------------------------------------


def renewal_request(app, request):
    """The installation and request identifier of a refresh or revoke, or an answer refusing it."""
    state = sessions_of(app)
    body = json_body(request)
    credential = bearer(request)
    if body is None or not isinstance(body.get("requestId"), str) or credential is None:
        return None, None, refused(app, 400)
    request_id = body["requestId"]
    for installation in state.installations:
        # A repeat of an operation already answered: the credential it was sent with is still the
        # one the client holds, whatever the server rotated meanwhile.
        repeat = installation["answers"].get(request_id)
        if repeat is not None and repeat[0] == credential:
            return installation, request_id, repeat[1]
    installation = live_installation(state, credential)
    if installation is None or body.get("deviceId") != installation["deviceId"]:
        return None, None, refused(app, 401, "refresh_expired")
    if not same_account(identity_header(request), installation["identity"]):
        return None, None, refused(app, 403, "identity_mismatch")
    return installation, request_id, None


@endpoint("POST", "/api/halvo/native/v1/session/refresh")
def native_refresh(app, request):
    installation, request_id, answer = renewal_request(app, request)
    if answer is not None:
        return answer
    credential = installation["refreshToken"]
    # The access token it replaces stays good until it expires, as a server's would.
    answer = app.json(remember(sessions_of(app), issue_session(installation["identity"], installation)))
    installation["answers"][request_id] = (credential, answer)
    sessions_of(app).events.append({"event": "refresh", "installationId": installation["id"]})
    return answer


@endpoint("POST", "/api/halvo/native/v1/session/revoke")
def native_revoke(app, request):
    installation, request_id, answer = renewal_request(app, request)
    if answer is not None:
        return answer
    installation["revoked"] = True
    sessions_of(app).access_tokens.pop(installation["session"]["token"], None)
    answer = app.json({"revoked": True})
    installation["answers"][request_id] = (installation["refreshToken"], answer)
    sessions_of(app).events.append({"event": "revoke", "installationId": installation["id"]})
    return answer


# --- The sliding web session -----------------------------------------------------------------------


@answer_hook
def reset_session_cookie(app, request, answer):
    if not app.config.get("resetSessionCookie"):
        return answer
    token = cookie_token(request)
    if not token or token not in app.sessions:
        return answer
    cookies = answer.get("setCookie", [])
    cookies = [cookies] if isinstance(cookies, str) else list(cookies)
    if any(cookie.startswith(SESSION_COOKIE + "=") for cookie in cookies):
        return answer  # the answer sets the session itself (a sign-in, a renewal, a sign-out)
    answer = dict(answer)
    answer["setCookie"] = cookies + [session_cookie(token)]
    return answer


# --- Commands --------------------------------------------------------------------------------------


@handler_command("sessionEvents")
def session_events(app, command):
    return {"ok": True, "events": list(sessions_of(app).events)}


@handler_command("lapseWebSessions")
def lapse_web_sessions(app, command):
    state = sessions_of(app)
    state.lapsed.update(app.sessions)
    app.sessions.clear()
    return {"ok": True}


@handler_command("installations")
def installations(app, command):
    return {
        "ok": True,
        "installations": [
            {key: installation[key] for key in ("id", "identity", "deviceId", "revoked")}
            for installation in sessions_of(app).installations
        ],
    }
