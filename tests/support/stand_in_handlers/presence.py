"""Presence in the stand-in web application.

Configuration, in the webApp handler's "config":
    "leaveAnswerDelayMs"   the answer to a leave (a report whose body has "leave": true) is held
                           this long after the leave is recorded (default 0), as on a slow server

Endpoint:
    POST /api/halvo/presence
        Records the report and answers 204: its body read as JSON (null when it is not JSON),
        the "X-Halvo-Identity" header (null when missing) and whether the session cookie came.

Handler command (to the web application's handler at "/"):
    {"action":"presenceReports"} -> {"ok":true,"reports":[{"body","identityHeader","cookie"},...]}
        oldest first.
"""

import json

from stand_in_handlers.web_app import endpoint, handler_command, module_state


def reports_of(app):
    return module_state(app, "presence_reports", list)


@endpoint("POST", "/api/halvo/presence")
def presence(app, request):
    try:
        body = request.json()
    except ValueError:
        body = None
    reports_of(app).append({
        "body": body,
        "identityHeader": request.header("X-Halvo-Identity"),
        "cookie": app.session_of(request) is not None,
    })
    leave = isinstance(body, dict) and body.get("leave") is True
    return {"status": 204, "delayBeforeHeadMs": app.config.get("leaveAnswerDelayMs", 0) if leave else 0}


@handler_command("presenceReports")
def presence_reports(app, command):
    return {"ok": True, "reports": list(reports_of(app))}
