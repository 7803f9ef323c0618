"""Scripts a test runs in the stand-in's page while a program shows it, for tests that drive the
page of a program they cannot reach into (the application itself): the user's actions on the
page (signing in, following a link, opening a window) as the page's own script would do them.

Configuration, in the webApp handler's "config": "pageCommands": true makes every page's script
(/stand-in/app.js) ask the stand-in for the next script every 100 ms; without it nothing polls.

    GET  /stand-in/next    {"id","script"}: the oldest script not yet handed out, or 204

Handler command (to the web application's handler at "/"):
    {"action":"runInPage","script":"..."} -> {"ok":true,"id":N}: queues SCRIPT; the first page that
        asks runs it once, as a script of its own, and records the call "stand-in.ran" [N] before
        running it (so a script that navigates away is recorded too).
"""

import threading

from stand_in_handlers.web_app import answer_hook, endpoint, handler_command, module_state

POLL_SCRIPT = r"""
(() => {
  const next = async () => {
    try {
      const answer = await fetch("/stand-in/next", { cache: "no-store", credentials: "same-origin" });
      if (answer.status === 200) {
        const command = await answer.json();
        window.__standIn.record("stand-in.ran", [command.id]);
        (0, eval)(command.script);
      }
    } catch (error) {}
    setTimeout(next, 100);
  };
  next();
})();
"""


class PageCommands:
    def __init__(self):
        self.lock = threading.Lock()
        self.queue = []
        self.count = 0


def commands_of(app):
    return module_state(app, "page_commands", PageCommands)


@answer_hook
def add_poll(app, request, answer):
    if (app.config.get("pageCommands") and request.method == "GET" and request.path == "/stand-in/app.js"
            and answer.get("status", 200) == 200):
        return dict(answer, body=answer["body"] + POLL_SCRIPT)
    return answer


@endpoint("GET", "/stand-in/next")
def next_script(app, request):
    state = commands_of(app)
    with state.lock:
        command = state.queue.pop(0) if state.queue else None
    if command is None:
        return {"status": 204, "headers": [["Cache-Control", "no-store"]]}
    return app.json(command)


@handler_command("runInPage")
def run_in_page(app, command):
    state = commands_of(app)
    with state.lock:
        state.count += 1
        state.queue.append({"id": state.count, "script": command["script"]})
        return {"ok": True, "id": state.count}
