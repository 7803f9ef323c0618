#!/usr/bin/python3
"""A fake freedesktop notification service on the session bus, driven by a test.

    fake_notification_server.py [--capabilities actions,body-markup,...]

It owns org.freedesktop.Notifications on the bus of DBUS_SESSION_BUS_ADDRESS, prints
"ready UNIQUE-NAME" once it does, then reads one JSON command per line on standard input and
answers each with one JSON line holding "ok" (and "error" when a command fails). Nothing else is
written to standard output.

Every Notify and CloseNotification call is recorded before it is answered:
    {"method":"Notify","id":N,"app_name","replaces_id","app_icon","summary","body","actions",
     "hints":{name: value},"expire_timeout"}
    {"method":"CloseNotification","id":N}
Ids count up from 1; a Notify that replaces a notification of ours keeps its id. A
CloseNotification is followed by NotificationClosed(id, 3), as the desktop notification protocol asks.

    {"cmd":"records"}  -> {"ok":true,"records":[RECORD,...]}
    {"cmd":"invoke","id":N,"action":"default","token":T}
        Emits ActivationToken(N, T) when "token" is given, then ActionInvoked(N, ACTION), from the
        connection that owns the name.
    {"cmd":"close","id":N,"reason":R}   Emits NotificationClosed(N, R) (R defaults to 2).
    {"cmd":"hold","method":M}           From now on, calls of M ("GetCapabilities" or "Notify") are
                                        taken (a Notify is recorded and given its id) but not answered.
    {"cmd":"held","method":M}  -> {"ok":true,"count":N}: how many calls of M wait for an answer.
    {"cmd":"release","method":M}        Answers the waiting calls of M in order and stops holding it.
    {"cmd":"quit"}                      Gives up the name, answers, and stops the server; the end of
                                        standard input stops it too.
"""

import argparse
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
INTERFACE = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


def plain(value):
    """A D-Bus value as JSON can hold it; image data is summarised by its size."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature, str)):
        return str(value)
    if isinstance(value, (int, dbus.Byte, dbus.Int16, dbus.UInt16, dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64)):
        return int(value)
    if isinstance(value, (float, dbus.Double)):
        return float(value)
    if isinstance(value, dbus.Struct) and len(value) == 7:  # image-data (iiibiiay)
        return {"width": int(value[0]), "height": int(value[1]), "bytes": len(value[6])}
    if isinstance(value, (list, tuple, dbus.Array, dbus.Struct)):
        return [plain(item) for item in value]
    if isinstance(value, (dict, dbus.Dictionary)):
        return {str(key): plain(item) for key, item in value.items()}
    return repr(value)


class Server(dbus.service.Object):
    def __init__(self, bus, capabilities):
        super().__init__(bus, PATH)
        self.capabilities = capabilities
        self.records = []
        self.next_id = 1
        self.ours = set()
        self.holding = set()
        self.waiting = {}

    def answer(self, method, reply):
        """Answers a call now, or keeps the answer while the test holds the method."""
        if method in self.holding:
            self.waiting.setdefault(method, []).append(reply)
        else:
            reply()

    @dbus.service.method(INTERFACE, in_signature="", out_signature="as", async_callbacks=("reply", "error"))
    def GetCapabilities(self, reply, error):
        self.answer("GetCapabilities", lambda: reply(self.capabilities))

    @dbus.service.method(INTERFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake-notifications", "halvo-tests", "1.0", "1.2")

    @dbus.service.method(INTERFACE, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout, reply, error):
        if int(replaces_id) in self.ours:
            notification = int(replaces_id)
        else:
            notification = self.next_id
            self.next_id += 1
        self.ours.add(notification)
        self.records.append({
            "method": "Notify",
            "id": notification,
            "app_name": str(app_name),
            "replaces_id": int(replaces_id),
            "app_icon": str(app_icon),
            "summary": str(summary),
            "body": str(body),
            "actions": [str(action) for action in actions],
            "hints": {str(key): plain(value) for key, value in hints.items()},
            "expire_timeout": int(expire_timeout),
        })
        self.answer("Notify", lambda: reply(dbus.UInt32(notification)))

    @dbus.service.method(INTERFACE, in_signature="u", out_signature="")
    def CloseNotification(self, notification):
        self.records.append({"method": "CloseNotification", "id": int(notification)})
        if int(notification) in self.ours:
            self.ours.discard(int(notification))
            self.NotificationClosed(notification, 3)

    @dbus.service.signal(INTERFACE, signature="us")
    def ActionInvoked(self, notification, action):
        pass

    @dbus.service.signal(INTERFACE, signature="us")
    def ActivationToken(self, notification, token):
        pass

    @dbus.service.signal(INTERFACE, signature="uu")
    def NotificationClosed(self, notification, reason):
        pass

    def cmd_records(self, command):
        return {"ok": True, "records": self.records}

    def cmd_invoke(self, command):
        notification = dbus.UInt32(command["id"])
        if "token" in command:
            self.ActivationToken(notification, command["token"])
        self.ActionInvoked(notification, command.get("action", "default"))
        return {"ok": True}

    def cmd_hold(self, command):
        self.holding.add(command["method"])
        return {"ok": True}

    def cmd_held(self, command):
        return {"ok": True, "count": len(self.waiting.get(command["method"], []))}

    def cmd_release(self, command):
        self.holding.discard(command["method"])
        for reply in self.waiting.pop(command["method"], []):
            reply()
        return {"ok": True}

    def cmd_close(self, command):
        notification = int(command["id"])
        self.ours.discard(notification)
        self.NotificationClosed(dbus.UInt32(notification), dbus.UInt32(command.get("reason", 2)))
        return {"ok": True}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--capabilities", default="actions,body,body-markup")
    options = parser.parse_args()
    capabilities = [name for name in options.capabilities.split(",") if name]

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    server = Server(bus, capabilities)

    protocol = sys.stdout
    sys.stdout = sys.stderr
    loop = GLib.MainLoop()
    pending = b""

    def say(answer):
        protocol.write(json.dumps(answer) + "\n")
        protocol.flush()

    def on_input(fd, condition):
        nonlocal pending
        data = os.read(fd, 65536)
        if not data:
            loop.quit()
            return False
        pending += data
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            if not line.strip():
                continue
            try:
                command = json.loads(line)
                if command["cmd"] == "quit":
                    # Released before the answer, so that the name is free once the test has it.
                    bus.release_name(NAME)
                    say({"ok": True})
                    loop.quit()
                    return False
                method = getattr(server, "cmd_" + command["cmd"], None)
                if method is None:
                    raise ValueError(f"unknown command {command['cmd']!r}")
                say(method(command))
            except Exception as error:  # the test sees every mistake in its answer
                say({"ok": False, "error": f"{type(error).__name__}: {error}"})
        return True

    def ready(*_):
        protocol.write(f"ready {bus.get_unique_name()}\n")
        protocol.flush()

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_input)
    # A server that a test has just stopped may still hold the name for a moment: wait in the
    # queue instead of failing, and say "ready" only once the name is ours.
    if bus.request_name(NAME, 0) == dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        ready()
    else:
        bus.add_signal_receiver(ready, signal_name="NameAcquired", dbus_interface="org.freedesktop.DBus",
                                arg0=NAME)
    loop.run()


if __name__ == "__main__":
    main()
