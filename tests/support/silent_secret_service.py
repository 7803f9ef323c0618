#!/usr/bin/python3
"""A Secret Service that takes the name org.freedesktop.secrets on the session bus and never answers.

    silent_secret_service.py

It prints "ready" once it owns the name, then swallows every method call addressed to it without a
reply or an error, as a keyring daemon that hangs would. It ends with its standard input.

For each call it swallows it prints "asked MEMBER", except for a call of the member "Marker" with
one string argument, for which it prints "marker ARGUMENT". A test sends markers over the bus
connection its program uses: the bus keeps the order of one connection's messages, so the lines
before a marker are the calls the program made before it.
"""

import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib

NAME = "org.freedesktop.secrets"


def swallow(_connection, message):
    if message.get_type() == dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
        arguments = message.get_args_list()
        if message.get_member() == "Marker" and len(arguments) == 1:
            print(f"marker {arguments[0]}", flush=True)
        else:
            print(f"asked {message.get_member()}", flush=True)
        return dbus.lowlevel.HANDLER_RESULT_HANDLED
    return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    bus.add_message_filter(swallow)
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
