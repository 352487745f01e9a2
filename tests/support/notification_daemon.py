#!/usr/bin/python3
"""A desktop notification service on the session bus named by DBUS_SESSION_BUS_ADDRESS, standing
in for the desktop's own: it owns org.freedesktop.Notifications and prints one JSON line per
notification shown ({"app": ..., "summary": ..., "body": ...}). It prints {"ready": true} once
it owns its name."""
import json
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""

shown = 0


def say(obj):
    print(json.dumps(obj, ensure_ascii=False), flush=True)


def on_call(conn, sender, path, iface, method, params, invocation):
    global shown
    if method == "Notify":
        app, _replaces, _icon, summary, body = params.unpack()[:5]
        shown += 1
        say({"app": app, "summary": summary, "body": body})
        invocation.return_value(GLib.Variant("(u)", (shown,)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("rig", "quorix-tests", "1", "1.2")))
    else:
        invocation.return_value(None)


def main():
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    loop = GLib.MainLoop()

    def on_bus(conn, name):
        conn.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                     on_bus, lambda *_: say({"ready": True}), lambda *_: sys.exit(1))
    loop.run()


if __name__ == "__main__":
    main()
