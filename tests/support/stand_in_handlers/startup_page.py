"""The stand-in web application with a load beacon, for the start-up benchmark.

    {"cmd":"handler","path":"/","name":"startupPage","config":{...}}

Everything of "webApp" (web_app.py, same config), and its page script also tells the stand-in
when the page has loaded: on the window's "load" event it sends

    POST /stand-in/loaded     body: the page's URL

and the stand-in notes the time it arrived on its monotonic clock (CLOCK_MONOTONIC, the clock
the benchmark starts programs by). The page is the same for every program that loads it, so
the beacon's own cost is the same on both sides of a comparison.

With "signInVisitors": true in its config, a visitor who comes to "/" without a session is signed
in first (the answer of GET /signin: the session cookie and a redirect back to "/"), so every
program shows the signed-in page without anyone clicking.

The page at "/working" is the same page doing by itself the page work the application's timers
and injected script do in it: GET /api/halvo/bootstrap every 3 s (the call poll, its JSON answer
read), POST /api/halvo/presence every 10 s (a presence report), every 30 s the session link's
three requests (GET /api/halvo/app-session/config, GET /api/halvo/session, POST
/api/halvo/native/v1/session), and a one-second check of the unread count, each on its own page
timer. A bare window on it shows what that work costs the engine without any native code; a
visitor without a session is signed in back to it.

Commands: {"action":"loads"} -> {"ok":true,"loads":[{"page","monotonic"},...]} in arrival order,
{"action":"clearLoads"} forgets them; every "webApp" command works as well.
"""

import time

from stand_in_handlers.web_app import WebApp
from stand_in_server import register_handler

LOAD_BEACON = r"""
addEventListener("load", () => {
  try {
    fetch("/stand-in/loaded", { method: "POST", body: location.href, keepalive: true }).catch(() => {});
  } catch (error) {}
});
"""

# The periodic requests of the application's page work, made by the page itself (see above).
PAGE_WORK = r"""
if (location.pathname === "/working") {
  const identity = (window.__standInSession || {}).identity || null;
  const clientId = crypto.randomUUID();
  const send = (path, init) =>
    fetch(path, { credentials: "same-origin", cache: "no-store", redirect: "error", ...init })
      .then((response) => response.text())
      .catch(() => "");
  setInterval(() => {
    send("/api/halvo/bootstrap", {
      headers: { Accept: "application/json", "X-Halvo-Identity": JSON.stringify(identity) },
    }).then((text) => {
      try {
        JSON.parse(text);
      } catch (error) {}
    });
  }, 3000);
  setInterval(() => {
    send("/api/halvo/presence", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Halvo-Identity": JSON.stringify(identity) },
      body: JSON.stringify({ identity, clientId, active: true, leave: false }),
    });
  }, 10000);
  const deviceId = crypto.randomUUID();
  setInterval(async () => {
    await send("/api/halvo/app-session/config");
    await send("/api/halvo/session");
    await send("/api/halvo/native/v1/session", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Halvo-Identity": JSON.stringify(identity) },
      body: JSON.stringify({
        deviceId,
        bundleId: "bench.working",
        platform: "linux",
        environment: "development",
        notificationPolicy: { enabled: true, scope: "dm", previews: false },
      }),
    });
  }, 30000);
  let lastUnread = -1;
  setInterval(() => {
    const count = Number(window.__halvoUnread || 0) | 0;
    if (count !== lastUnread) lastUnread = count;
  }, 1000);
}
"""


@register_handler("startupPage")
class StartupPage(WebApp):
    def __init__(self, config):
        super().__init__(config)
        self.loads = []

    def handle(self, request):
        if request.method == "POST" and request.path == "/stand-in/loaded":
            arrived = time.monotonic()
            self.loads.append({"page": request.body.decode("utf-8", "replace"), "monotonic": arrived})
            return {"status": 204}
        if (self.config.get("signInVisitors") and request.method == "GET" and request.path in ("/", "/working")
                and self.session_of(request) is None):
            return dict(self.sign_in(request), location=request.path)
        if request.method == "GET" and request.path == "/working":
            return self.index(request)
        answer = super().handle(request)
        if request.method == "GET" and request.path == "/stand-in/app.js" and answer.get("status", 200) == 200:
            answer = dict(answer, body=answer["body"] + LOAD_BEACON + PAGE_WORK)
        return answer

    def command(self, command):
        action = command.get("action")
        if action == "loads":
            return {"ok": True, "loads": list(self.loads)}
        if action == "clearLoads":
            self.loads.clear()
            return {"ok": True}
        return super().command(command)
