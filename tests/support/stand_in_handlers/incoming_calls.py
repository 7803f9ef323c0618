"""Incoming calls in the stand-in web application: the bootstrap, the callers' pictures and the
web application's own list of call previews the user dismissed.

Endpoints:
    GET /api/halvo/bootstrap
        {"identity","calls","channels","members"} for the signed-in user, the lists as the last
        "ring" command gave them (all empty at first). 401 without the session cookie, 403 unless
        "X-Halvo-Identity" is the JSON of the session's identity.
    GET /api/halvo/members/{id}/avatar?v=N
        The picture the last "avatar" command gave member {id} (the id percent-decoded), with its
        media type. 401 without the session cookie, 404 for a member without a picture.

Handler commands (to the web application's handler at "/"):
    {"action":"ring","calls":[...],"channels":[...],"members":[...]}
        What the bootstrap lists from now on, each item as the page reads it: calls {id,
        channelId, callerId, participants, startedAt}, channels {id, kind, muted, members},
        members {id, name, avatar: {updatedAt}}.
    {"action":"avatar","member":ID,"contentType":TYPE,"bodyBase64":BYTES}
        Member ID's picture from now on.
    {"action":"callRequests"} -> {"ok":true,"requests":[{"path","identityHeader","cookie",
        "status"},...]}: the bootstrap and picture requests so far, oldest first ("identityHeader"
        is null when the header was missing; "cookie" says whether the session cookie came).

Page side (app.js): __standIn.dismissCallPreview({id, startedAt, expiresAt}) adds an item to the
signed-in user's list under "halvo.notifications." + the JSON of [workspaceId, id] +
".call-previews", as the web application does when the user dismisses a call in the page; and
every read of such a list from local storage is recorded as "localStorage.getItem" with its key.
"""

import base64
import json
import urllib.parse

from stand_in_handlers.web_app import endpoint, endpoint_under, handler_command, module_state, page_script

MEMBERS_PREFIX = "/api/halvo/members/"
AVATAR_SUFFIX = "/avatar"


class IncomingCalls:
    def __init__(self):
        self.calls = []
        self.channels = []
        self.members = []
        self.avatars = {}  # member id -> (media type, bytes)
        self.requests = []


def state_of(app):
    return module_state(app, "incoming_calls", IncomingCalls)


def identity_header(request):
    """The X-Halvo-Identity header read as JSON; None when it is missing or not JSON."""
    text = request.header("X-Halvo-Identity")
    if text is None:
        return None
    try:
        return json.loads(text)
    except ValueError:
        return None


def record(app, request, status):
    identity = app.session_of(request)
    state_of(app).requests.append({
        "path": request.target,
        "identityHeader": request.header("X-Halvo-Identity"),
        "cookie": identity is not None,
        "status": status,
    })
    return status


@endpoint("GET", "/api/halvo/bootstrap")
def bootstrap(app, request):
    identity = app.session_of(request)
    if identity is None:
        return {"status": record(app, request, 401)}
    if identity_header(request) != identity:
        return {"status": record(app, request, 403)}
    state = state_of(app)
    record(app, request, 200)
    return app.json({
        "identity": identity,
        "calls": state.calls,
        "channels": state.channels,
        "members": state.members,
    })


@endpoint_under("GET", MEMBERS_PREFIX)
def avatar(app, request):
    rest = request.path[len(MEMBERS_PREFIX):]
    if not rest.endswith(AVATAR_SUFFIX) or "/" in rest[: -len(AVATAR_SUFFIX)]:
        return {"status": record(app, request, 404)}
    if app.session_of(request) is None:
        return {"status": record(app, request, 401)}
    member = urllib.parse.unquote(rest[: -len(AVATAR_SUFFIX)])
    picture = state_of(app).avatars.get(member)
    if picture is None:
        return {"status": record(app, request, 404)}
    content_type, body = picture
    record(app, request, 200)
    return {
        "contentType": content_type,
        "bodyBase64": base64.b64encode(body).decode("ascii"),
        "headers": [["Cache-Control", "no-store"]],
    }


@handler_command("ring")
def ring(app, command):
    state = state_of(app)
    state.calls = command.get("calls", [])
    state.channels = command.get("channels", [])
    state.members = command.get("members", [])
    return {"ok": True}


@handler_command("avatar")
def set_avatar(app, command):
    body = base64.b64decode(command["bodyBase64"], validate=True)
    state_of(app).avatars[command["member"]] = (command["contentType"], body)
    return {"ok": True}


@handler_command("callRequests")
def call_requests(app, command):
    return {"ok": True, "requests": list(state_of(app).requests)}


page_script(r"""
(() => {
  const standIn = window.__standIn;
  const prefix = "halvo.notifications.";
  const suffix = ".call-previews";
  const getItem = Storage.prototype.getItem;
  Storage.prototype.getItem = function (key) {
    if (this === window.localStorage && typeof key === "string" && key.startsWith(prefix) && key.endsWith(suffix)) {
      standIn.record("localStorage.getItem", [key]);
    }
    return getItem.call(this, key);
  };
  standIn.dismissCallPreview = (item) => {
    const identity = standIn.session.identity;
    const key = prefix + JSON.stringify([identity.workspaceId, identity.id]) + suffix;
    const list = JSON.parse(getItem.call(localStorage, key) || "[]");
    list.push(item);
    localStorage.setItem(key, JSON.stringify(list));
  };
})();
""")
