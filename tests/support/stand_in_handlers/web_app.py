"""The stand-in web application: Halvo's page side, served by the loopback stand-in for GUI tests.

A test mounts it on every path the scripted routes do not answer:

    {"cmd":"handler","path":"/","name":"webApp","config":{"identity":{...},"preferences":{...}}}

"identity" ({"id","workspaceId"}, default user-1 / workspace-1) is who signs in; "preferences"
({"enabled","scope","previews"}, default true / "all" / true) are the web application's saved
notification preferences; "sendRecords" (default true) false keeps the recorder's calls in the page
(window.__standIn.calls) without sending them here. The stand-in's certificate names both 127.0.0.1 and localhost, so one
server plays two origins: https://127.0.0.1:PORT is the web application's, https://localhost:PORT
a foreign one.

Pages and endpoints:
    GET  /                    the index page; it runs /stand-in/app.js and links to /signin while
                              signed out, to /logout (native_sessions.py) while signed in
    GET  /framed              the index page with a frame from the other origin
    GET  /frame               the page for that frame: it posts {"kind":"focusHalvo","from":"frame"}
                              to halvoNative, and tries the parent's handler too
    GET  /signin              signs in: sets the session cookie (persistent, Secure, HttpOnly) and
                              answers 303 to "/"
    GET  /signout             removes it and answers 303 to "/"
    GET  /api/halvo/session   {"identity":{...}} while signed in, {} otherwise
    POST /stand-in/record     the recorder's entry point (below)
    GET  /stand-in/app.js     the page script

Page globals (app.js), each recorded when called:
    __halvoNativeNotificationPolicy()  {identity, preferences} while signed in, null otherwise
    __halvoOpen(target)                true
and the recorder itself, window.__standIn: calls (what the page recorded), record(name, args),
define(name, fn) (a page global that records its calls before running fn), session.

The recorder: every call of a recorded page global is kept in the page and sent here. A test reads
them with {"cmd":"handlerCommand","path":"/","command":{"action":"calls"}} -> {"ok":true,"calls":
[{"name","args","page"},...]} in the order they arrived, and forgets them with {"action":"clear"}.

Later parts of the stand-in add their own endpoints and page globals from modules of their own in
this folder, without touching this one:

    from stand_in_handlers.web_app import endpoint, page_script

    @endpoint("GET", "/api/halvo/bootstrap")
    def bootstrap(app, request):          # app: the WebApp handler; answers an ANSWER dict
        return app.json({...})

    page_script("window.__halvoUnread = 0;")   # appended to app.js, in registration order

    @endpoint_under("GET", "/api/halvo/members/")
    def avatar(app, request):             # every path beneath the prefix, exact endpoints first
        ...

    @handler_command("ring")
    def ring(app, command):               # {"cmd":"handlerCommand","path":"/","command":
        return {"ok": True}               #  {"action":"ring",...}} -> the JSON-ready answer

    @answer_hook
    def stamp(app, request, answer):      # sees every answer before it goes out, in
        return answer                     # registration order, and returns the one to send
"""

import html
import json
import secrets
import threading
import urllib.parse

from stand_in_server import Handler, register_handler

SESSION_COOKIE = "halvo_session"
SESSION_MAX_AGE = 30 * 24 * 3600

ENDPOINTS = {}  # (method, path) -> function(app, request) -> ANSWER
PREFIX_ENDPOINTS = []  # [(method, prefix, function(app, request) -> ANSWER)]
COMMANDS = {}  # action -> function(app, command) -> the JSON-ready answer
PAGE_SCRIPTS = []  # page script texts appended to app.js
ANSWER_HOOKS = []  # function(app, request, answer) -> ANSWER, applied to every answer in order
MODULE_STATE_LOCK = threading.Lock()  # the stand-in answers each connection on a thread of its own


def endpoint(method, path):
    """Registers function(app, request) -> ANSWER for METHOD PATH (compared without the query)."""

    def register(function):
        ENDPOINTS[(method, path)] = function
        return function

    return register


def endpoint_under(method, prefix):
    """Registers function(app, request) -> ANSWER for METHOD and every path that starts with PREFIX."""

    def register(function):
        PREFIX_ENDPOINTS.append((method, prefix, function))
        return function

    return register


def handler_command(action):
    """Registers function(app, command) -> answer for the handler command with this "action"."""

    def register(function):
        COMMANDS[action] = function
        return function

    return register


def page_script(text):
    """Appends TEXT to the page script that every page of the stand-in runs."""
    PAGE_SCRIPTS.append(text)


def module_state(app, name, make):
    """The state a module keeps on the web application under NAME, made by MAKE() on first use."""
    with MODULE_STATE_LOCK:
        state = getattr(app, name, None)
        if state is None:
            state = make()
            setattr(app, name, state)
        return state


def answer_hook(function):
    """Registers function(app, request, answer) -> ANSWER, run on every answer before it is sent."""
    ANSWER_HOOKS.append(function)
    return function


APP_JS = r"""
(() => {
  const standIn = {
    calls: [],
    session: window.__standInSession || null,
    record(name, args) {
      let copy;
      try {
        copy = JSON.parse(JSON.stringify(args));
      } catch (error) {
        copy = String(args);
      }
      const entry = { name, args: copy, page: location.href };
      standIn.calls.push(entry);
      if (window.__standInSendRecords === false) return;
      try {
        fetch("/stand-in/record", {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify(entry),
          credentials: "same-origin",
          keepalive: true,
        }).catch(() => {});
      } catch (error) {}
    },
    define(name, fn) {
      window[name] = function (...args) {
        standIn.record(name, args);
        return fn.apply(this, args);
      };
    },
  };
  window.__standIn = standIn;

  standIn.define("__halvoNativeNotificationPolicy", () =>
    standIn.session
      ? { identity: { ...standIn.session.identity }, preferences: { ...standIn.session.preferences } }
      : null);
  standIn.define("__halvoOpen", () => true);
})();
"""

FRAME_HTML = """<!doctype html>
<meta charset="utf-8">
<title>Foreign frame</title>
<p>A frame of another origin.</p>
<script>
  const tries = {};
  try {
    window.webkit.messageHandlers.halvoNative.postMessage({ kind: "focusHalvo", from: "frame" });
    tries.own = "posted";
  } catch (error) {
    tries.own = String(error);
  }
  try {
    parent.webkit.messageHandlers.halvoNative.postMessage({ kind: "focusHalvo", from: "frame-through-parent" });
    tries.parent = "posted";
  } catch (error) {
    tries.parent = String(error);
  }
  fetch("/stand-in/record", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ name: "frame.postMessage", args: [tries], page: location.href }),
    keepalive: true,
  }).catch(() => {});
</script>
"""


def script_json(value):
    """JSON for an inline script: nothing in it can close the script element."""
    return json.dumps(value).replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


@register_handler("webApp")
class WebApp(Handler):
    def __init__(self, config):
        super().__init__(config)
        self.identity = config.get("identity", {"id": "user-1", "workspaceId": "workspace-1"})
        self.preferences = config.get("preferences", {"enabled": True, "scope": "all", "previews": True})
        # Each recorded call is sent in a request of its own, on a connection of its own (the
        # engine opens a new one for every POST); a benchmark, which reads no records, turns this
        # off so that the stand-in's instrumentation does not count as the program's own work.
        self.send_records = bool(config.get("sendRecords", True))
        self.sessions = {}  # cookie value -> identity
        self.calls = []

    # --- Helpers for endpoints --------------------------------------------------------------------

    @staticmethod
    def json(value, status=200, **extra):
        answer = {"status": status, "contentType": "application/json", "body": json.dumps(value)}
        answer.update(extra)
        answer.setdefault("headers", [["Cache-Control", "no-store"]])
        return answer

    @staticmethod
    def page(text, content_type="text/html; charset=utf-8"):
        return {"contentType": content_type, "body": text, "headers": [["Cache-Control", "no-store"]]}

    def session_of(self, request):
        """The identity of the request's session cookie, or None."""
        for header in (value for name, value in request.headers if name.lower() == "cookie"):
            for part in header.split(";"):
                name, _, value = part.strip().partition("=")
                if name == SESSION_COOKIE and value in self.sessions:
                    return self.sessions[value]
        return None

    @staticmethod
    def other_origin(request):
        """The stand-in's other origin, seen from the host the request came to."""
        host = request.header("Host") or ""
        name, _, port = host.rpartition(":")
        other = "localhost" if name == "127.0.0.1" else "127.0.0.1"
        return f"https://{other}:{port}"

    # --- Pages ------------------------------------------------------------------------------------

    def index(self, request, framed=False):
        identity = self.session_of(request)
        session = {"identity": identity, "preferences": self.preferences} if identity else None
        state = f"Signed in as {html.escape(identity['id'])}" if identity else "Signed out"
        # What a person trying the application clicks; tests navigate there themselves.
        action = '<a href="/logout">Sign out</a>' if identity else '<a href="/signin">Sign in</a>'

        frame = f'<iframe src="{html.escape(self.other_origin(request))}/frame"></iframe>' if framed else ""
        return self.page(
            "<!doctype html>\n<meta charset=\"utf-8\">\n<title>Halvo stand-in</title>\n"
            f"<script>window.__standInSession = {script_json(session)};"
            f"window.__standInSendRecords = {script_json(self.send_records)};</script>\n"
            "<script src=\"/stand-in/app.js\"></script>\n"
            f"<h1>Halvo stand-in</h1>\n<p id=\"state\">{state}</p>\n<p>{action}</p>\n{frame}\n")

    def sign_in(self, request):
        query = urllib.parse.parse_qs(request.query)
        identity = dict(self.identity)
        for key in ("id", "workspaceId"):
            if key in query:
                identity[key] = query[key][0]
        token = secrets.token_urlsafe(24)
        self.sessions[token] = identity
        cookie = f"{SESSION_COOKIE}={token}; Path=/; Max-Age={SESSION_MAX_AGE}; Secure; HttpOnly; SameSite=Lax"
        return {"status": 303, "location": "/", "setCookie": cookie}

    def sign_out(self, request):
        cookie = f"{SESSION_COOKIE}=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Lax"
        return {"status": 303, "location": "/", "setCookie": cookie}

    def handle(self, request):
        answer = self.answer(request)
        for hook in ANSWER_HOOKS:
            answer = hook(self, request, answer)
        return answer

    def answer(self, request):
        function = ENDPOINTS.get((request.method, request.path))
        if function is not None:
            return function(self, request)
        for method, prefix, function in PREFIX_ENDPOINTS:
            if method == request.method and request.path.startswith(prefix):
                return function(self, request)
        if request.method == "GET":
            if request.path == "/":
                return self.index(request)
            if request.path == "/framed":
                return self.index(request, framed=True)
            if request.path == "/frame":
                return self.page(FRAME_HTML)
            if request.path == "/signin":
                return self.sign_in(request)
            if request.path == "/signout":
                return self.sign_out(request)
            if request.path == "/api/halvo/session":
                identity = self.session_of(request)
                return self.json({"identity": identity} if identity else {})
            if request.path == "/stand-in/app.js":
                return self.page("\n".join([APP_JS, *PAGE_SCRIPTS]), "text/javascript; charset=utf-8")
        if request.method == "POST" and request.path == "/stand-in/record":
            try:
                entry = request.json()
            except ValueError:
                return {"status": 400}
            if isinstance(entry, dict) and isinstance(entry.get("name"), str):
                self.calls.append({"name": entry["name"], "args": entry.get("args"), "page": entry.get("page")})
            return {"status": 204}
        return {"status": 404, "contentType": "text/plain", "body": f"no page at {request.method} {request.path}\n"}

    def command(self, command):
        action = command.get("action")
        if action in COMMANDS:
            return COMMANDS[action](self, command)
        if action == "calls":
            return {"ok": True, "calls": list(self.calls)}
        if action == "clear":
            self.calls.clear()
            return {"ok": True}
        return {"ok": False, "error": f"webApp has no action {action!r}"}
