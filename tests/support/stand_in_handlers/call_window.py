"""The call page of the stand-in web application (see web_app.py), which the main page opens in a
window of its own.

    GET /call   the call page. Query: "title" (default "Halvo stand-in call") is its title;
                "post=1" makes it post {"kind":"focusHalvo","from":"call"} to halvoNative as it
                loads and record "call.postMessage" with "posted" or the error

Page global (app.js):
    __standInOpenCall(features, path)  window.open("", "_blank", FEATURES), then sends the new
                                       window to PATH (default "/call"); records
                                       "call.opened" with whether the page got a window
"""

import html
import urllib.parse

from stand_in_handlers.web_app import endpoint, page_script

CALL_HTML = """<!doctype html>
<meta charset="utf-8">
<title>{title}</title>
<script src="/stand-in/app.js"></script>
<h1>Call</h1>
<script>
  if ({post}) {{
    let outcome = "posted";
    try {{
      window.webkit.messageHandlers.halvoNative.postMessage({{ kind: "focusHalvo", from: "call" }});
    }} catch (error) {{
      outcome = String(error);
    }}
    window.__standIn.record("call.postMessage", [outcome]);
  }}
</script>
"""


@endpoint("GET", "/call")
def call_page(app, request):
    query = urllib.parse.parse_qs(request.query)
    title = query.get("title", ["Halvo stand-in call"])[0]
    post = "true" if query.get("post", ["0"])[0] == "1" else "false"
    return app.page(CALL_HTML.format(title=html.escape(title), post=post))


page_script(r"""
window.__standIn.define("__standInOpenCall", (features, path) => {
  const opened = window.open("", "_blank", features || "");
  window.__standIn.record("call.opened", [opened !== null]);
  if (opened !== null) opened.location.href = path || "/call";
  return opened !== null;
});
""")
