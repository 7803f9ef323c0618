#!/usr/bin/python3
"""A Secret Service that gives up the name org.freedesktop.secrets in the middle of a client's work.

    vanishing_secret_service.py MEMBER

It takes the name on the session bus and prints "ready". It holds one unlocked default collection
with one item, found by the attribute account=installation, whose secret is "kept", and answers, in
a plain (unencrypted) session, what a client needs to read, update or delete that item or to
create another one. When it is first asked the method MEMBER, it gives up the name
and prints "released" before it answers, as a keyring daemon that exits between a client's name
check and its next call would: from then on the bus has no owner for the name, and a call to the
name could only start another daemon. It goes on answering at its own unique name.

For each call it prints "asked MEMBER". It ends with its standard input.
"""

import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib

NAME = "org.freedesktop.secrets"
SERVICE_PATH = "/org/freedesktop/secrets"
COLLECTION = "/org/freedesktop/secrets/collection/login"
ITEM = COLLECTION + "/1"
SESSION = "/org/freedesktop/secrets/session/1"
SECRET = b"kept"


def answer(message):
    """The reply's signature and values, or an error's name and text."""
    member = message.get_member()
    arguments = message.get_args_list()
    if member == "GetAll":
        properties = {
            "org.freedesktop.Secret.Service": {"Collections": dbus.Array([COLLECTION], signature="o")},
            "org.freedesktop.Secret.Collection": {
                "Items": dbus.Array([ITEM], signature="o"),
                "Label": "Login",
                "Locked": dbus.Boolean(False),
                "Created": dbus.UInt64(0),
                "Modified": dbus.UInt64(0),
            },
            "org.freedesktop.Secret.Item": {
                "Attributes": dbus.Dictionary({"account": "installation"}, signature="ss"),
                "Label": "Item",
                "Locked": dbus.Boolean(False),
                "Created": dbus.UInt64(0),
                "Modified": dbus.UInt64(0),
            },
        }.get(arguments[0], {})
        return "a{sv}", [dbus.Dictionary(properties, signature="sv")]
    if member == "Get" and arguments[1] == "Locked":
        return "v", [dbus.Boolean(False, variant_level=1)]
    if member == "OpenSession":
        if arguments[0] != "plain":
            return "org.freedesktop.DBus.Error.NotSupported", "only plain sessions"
        return "vo", [dbus.String("", variant_level=1), dbus.ObjectPath(SESSION)]
    if member == "ReadAlias":
        return "o", [dbus.ObjectPath(COLLECTION if arguments[0] == "default" else "/")]
    if member == "SearchItems":
        found = [ITEM] if arguments[0].get("account") == "installation" else []
        return "ao", [dbus.Array(found, signature="o")]
    if member == "CreateItem":
        return "oo", [dbus.ObjectPath(COLLECTION + "/2"), dbus.ObjectPath("/")]
    if member == "SetSecret":
        return "", []
    secret = dbus.Struct((dbus.ObjectPath(SESSION), dbus.ByteArray(b""), dbus.ByteArray(SECRET), "text/plain"))
    if member == "GetSecrets":
        return "a{o(oayays)}", [dbus.Dictionary({ITEM: secret}, signature="o(oayays)")]
    if member == "GetSecret":
        return "(oayays)", [secret]
    if member == "Delete":
        return "o", [dbus.ObjectPath("/")]
    return "org.freedesktop.DBus.Error.UnknownMethod", f"{member} is not answered here"


def main():
    release_at = sys.argv[1]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    released = False

    def serve(connection, message):
        nonlocal released
        if message.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        print(f"asked {message.get_member()}", flush=True)
        if message.get_member() == release_at and not released:
            # The bus has dropped the name once this call returns, before the answer goes out.
            bus.release_name(NAME)
            released = True
            print("released", flush=True)
        first, second = answer(message)
        if isinstance(second, str):
            reply = dbus.lowlevel.ErrorMessage(message, first, second)
        else:
            reply = dbus.lowlevel.MethodReturnMessage(message)
            reply.append(signature=first, *second)
        connection.send_message(reply)
        return dbus.lowlevel.HANDLER_RESULT_HANDLED

    bus.add_message_filter(serve)
    if bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        print("the name is taken", file=sys.stderr)
        return 1
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, lambda *_: loop.quit() or False)
    print("ready", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
