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
        if (self.config.get("signInVisitors") and request.method == "GET" and request.path == "/"
                and self.session_of(request) is None):
            return self.sign_in(request)
        answer = super().handle(request)
        if request.method == "GET" and request.path == "/stand-in/app.js" and answer.get("status", 200) == 200:
            answer = dict(answer, body=answer["body"] + LOAD_BEACON)
        return answer

    def command(self, command):
        action = command.get("action")
        if action == "loads":
            return {"ok": True, "loads": list(self.loads)}
        if action == "clearLoads":
            self.loads.clear()
            return {"ok": True}
        return super().command(command)
