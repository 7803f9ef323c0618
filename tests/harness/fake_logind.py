#!/usr/bin/python3
"""A stand-in for logind on a test session's private system bus.

It owns org.freedesktop.login1 and plays the parts the application uses:
- the manager at /org/freedesktop/login1: GetSession(s) and GetSessionByPID(u), which both answer
  the one session's path, and the signal PrepareForSleep(b);
- one session at /org/freedesktop/login1/session/_31 with the properties Id, Active and LockedHint
  (org.freedesktop.DBus.Properties Get and GetAll, PropertiesChanged on every change).

Tests drive it through a control interface at /com/vantrel/Halvo/Test/FakeLogind:
- PrepareForSleep(b): emits the manager's PrepareForSleep(b);
- SetActive(b), SetLockedHint(b): change the session's property and emit PropertiesChanged;
- RefuseGetSession(b): while true, GetSession fails with NoSessionForPID, as logind does for a
  process outside any session;
- Calls() -> as: the manager and session methods called so far, oldest first, as
  "Interface.Method".

Run it with Debian's /usr/bin/python3, which has python3-dbus and python3-gi. It prints "ready"
on standard output once it owns its name, and exits on SIGTERM.
"""

import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.login1"
MANAGER_PATH = "/org/freedesktop/login1"
MANAGER_INTERFACE = "org.freedesktop.login1.Manager"
SESSION_PATH = "/org/freedesktop/login1/session/_31"
SESSION_INTERFACE = "org.freedesktop.login1.Session"
PROPERTIES_INTERFACE = "org.freedesktop.DBus.Properties"
CONTROL_PATH = "/com/vantrel/Halvo/Test/FakeLogind"
CONTROL_INTERFACE = "com.vantrel.Halvo.Test.FakeLogind"

calls = []
refuse_get_session = False


class NoSessionForPID(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.login1.NoSessionForPID"


class UnknownProperty(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.UnknownProperty"


class Manager(dbus.service.Object):
    @dbus.service.method(MANAGER_INTERFACE, in_signature="s", out_signature="o")
    def GetSession(self, session_id):
        calls.append(MANAGER_INTERFACE + ".GetSession")
        if refuse_get_session:
            raise NoSessionForPID("Caller does not belong to any known session")
        return dbus.ObjectPath(SESSION_PATH)

    @dbus.service.method(MANAGER_INTERFACE, in_signature="u", out_signature="o")
    def GetSessionByPID(self, pid):
        calls.append(MANAGER_INTERFACE + ".GetSessionByPID")
        return dbus.ObjectPath(SESSION_PATH)

    @dbus.service.signal(MANAGER_INTERFACE, signature="b")
    def PrepareForSleep(self, start):
        pass


class Session(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.properties = {
            "Id": dbus.String("1"),
            "Active": dbus.Boolean(True),
            "LockedHint": dbus.Boolean(False),
        }

    @dbus.service.method(PROPERTIES_INTERFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        calls.append(PROPERTIES_INTERFACE + ".Get")
        if interface != SESSION_INTERFACE or name not in self.properties:
            raise UnknownProperty(name)
        return self.properties[name]

    @dbus.service.method(PROPERTIES_INTERFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        calls.append(PROPERTIES_INTERFACE + ".GetAll")
        if interface != SESSION_INTERFACE:
            return dbus.Dictionary({}, signature="sv")
        return dbus.Dictionary(self.properties, signature="sv")

    @dbus.service.signal(PROPERTIES_INTERFACE, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def change(self, name, value):
        self.properties[name] = dbus.Boolean(value)
        self.PropertiesChanged(
            SESSION_INTERFACE,
            dbus.Dictionary({name: dbus.Boolean(value)}, signature="sv"),
            dbus.Array([], signature="s"),
        )


class Control(dbus.service.Object):
    def __init__(self, bus, path, manager, session):
        super().__init__(bus, path)
        self.manager = manager
        self.session = session

    @dbus.service.method(CONTROL_INTERFACE, in_signature="b", out_signature="")
    def PrepareForSleep(self, start):
        self.manager.PrepareForSleep(bool(start))

    @dbus.service.method(CONTROL_INTERFACE, in_signature="b", out_signature="")
    def SetActive(self, value):
        self.session.change("Active", bool(value))

    @dbus.service.method(CONTROL_INTERFACE, in_signature="b", out_signature="")
    def SetLockedHint(self, value):
        self.session.change("LockedHint", bool(value))

    @dbus.service.method(CONTROL_INTERFACE, in_signature="b", out_signature="")
    def RefuseGetSession(self, value):
        global refuse_get_session
        refuse_get_session = bool(value)

    @dbus.service.method(CONTROL_INTERFACE, in_signature="", out_signature="as")
    def Calls(self):
        return dbus.Array(calls, signature="s")


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    manager = Manager(bus, MANAGER_PATH)
    session = Session(bus, SESSION_PATH)
    Control(bus, CONTROL_PATH, manager, session)
    # Claimed only once every object is exported, so whoever sees the name can use them all.
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    print("ready", flush=True)
    loop.run()
    del name


if __name__ == "__main__":
    sys.exit(main())
