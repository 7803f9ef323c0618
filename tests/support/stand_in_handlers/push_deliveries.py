"""Remote deliveries in the stand-in web application: the device registration the native side
sends once it is signed in, and the server's side of a remote notification (its preview for the
notification service and its resolution when the user taps it).

Endpoints, for the native side (the bearer access token of a live device session and
"X-Halvo-Identity" naming its account; 401 otherwise):
    POST /api/halvo/native/v1/devices
        Records the registration body and answers {"ok": true}.
    POST /api/halvo/native/v1/deliveries/ID/preview
        The delivery's preview: {account, deliveryId, target, title, body, image}.
    POST /api/halvo/native/v1/deliveries/ID/resolve
        Where the tap goes: {account, target}.
    ID is the lower-case form of a delivery made by the "newDelivery" command below; another one,
    or one of another account, answers 404.

Handler commands (to the web application's handler at "/"):
    {"action":"newDelivery","title","body","target":{"kind","id"}[,"image":{"mimeType","data"}]
     [,"account":{"id","workspaceId"}][,"holdPreview":NAME]}
        -> {"ok":true,"payload":{...}}: a new delivery for the account (the signed-in identity of
        the configuration by default), and the remote notification's payload announcing it, with
        mutable content, a generic alert and an expiry an hour ahead, as the push sender sends it.
        With "holdPreview", its preview answers wait until the test sends the stand-in's
        {"cmd":"release","name":NAME}; the "preview" event is recorded when the request arrives.
    {"action":"deliveryEvents"} -> {"ok":true,"events":[...]} oldest first:
        {"event":"register","body"}, {"event":"preview","deliveryId"}, {"event":"resolve","deliveryId"}.
"""

import time
import uuid

from stand_in_handlers.native_sessions import native_identity, same_account
from stand_in_handlers.web_app import endpoint, endpoint_under, handler_command, module_state

DELIVERIES_PREFIX = "/api/halvo/native/v1/deliveries/"
DELIVERY_LIFETIME_MS = 3600 * 1000


class Deliveries:
    def __init__(self):
        self.deliveries = {}  # lower-case delivery id -> {"account","target","title","body","image"}
        self.events = []


def deliveries_of(app):
    return module_state(app, "push_deliveries", Deliveries)


@endpoint("POST", "/api/halvo/native/v1/devices")
def register_device(app, request):
    if native_identity(app, request) is None:
        return app.json({}, status=401)
    try:
        body = request.json()
    except ValueError:
        return app.json({}, status=400)
    deliveries_of(app).events.append({"event": "register", "body": body})
    return app.json({"ok": True})


@endpoint_under("POST", DELIVERIES_PREFIX)
def delivery(app, request):
    identity = native_identity(app, request)
    if identity is None:
        return app.json({}, status=401)
    delivery_id, _, operation = request.path[len(DELIVERIES_PREFIX):].partition("/")
    state = deliveries_of(app)
    found = state.deliveries.get(delivery_id)
    if found is None or operation not in ("preview", "resolve") or not same_account(found["account"], identity):
        return app.json({}, status=404)
    state.events.append({"event": operation, "deliveryId": delivery_id})
    if operation == "resolve":
        return app.json({"account": found["account"], "target": found["target"]})
    answer = app.json({
        "account": found["account"],
        "deliveryId": delivery_id.upper(),
        "target": found["target"],
        "title": found["title"],
        "body": found["body"],
        "image": found["image"],
    })
    if found["holdPreview"] is not None:
        answer["holdUntilReleased"] = found["holdPreview"]
    return answer


@handler_command("newDelivery")
def new_delivery(app, command):
    account = command.get("account", app.identity)
    delivery_id = str(uuid.uuid4())
    deliveries_of(app).deliveries[delivery_id] = {
        "account": account,
        "target": command["target"],
        "title": command["title"],
        "body": command["body"],
        "image": command.get("image"),
        "holdPreview": command.get("holdPreview"),
    }
    payload = {
        "aps": {"alert": {"title": "Halvo", "body": "New message"}, "mutable-content": 1, "sound": "default"},
        "deliveryId": delivery_id.upper(),
        "account": account,
        "expiresAt": time.time() * 1000 + DELIVERY_LIFETIME_MS,
    }
    return {"ok": True, "payload": payload}


@handler_command("deliveryEvents")
def delivery_events(app, command):
    return {"ok": True, "events": list(deliveries_of(app).events)}
