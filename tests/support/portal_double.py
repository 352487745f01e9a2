#!/usr/bin/python3
"""A desktop portal on the session bus named by DBUS_SESSION_BUS_ADDRESS, standing in for the
portal of a desktop that has the global-shortcuts and remote-desktop interfaces: it owns
org.freedesktop.portal.Desktop at /org/freedesktop/portal/desktop and speaks the documented
org.freedesktop.portal.GlobalShortcuts and org.freedesktop.portal.RemoteDesktop methods.

Every call it gets is printed as one JSON line ({"call": "BindShortcuts", ...}); {"ready": true}
comes once it owns its name. A remote-desktop Start without a restore token it issued prints
{"consent": true} (the desktop's dialog), one with such a token {"consent": false}.

Commands, one JSON object a line on standard input:
  {"activate": "dictation"}    Activated for the shortcut of that id in every bound session
  {"deactivate": "dictation"}  Deactivated likewise

Options:
  --interfaces gs,rd  the interfaces offered (default both)
  --short-signals     Activated/Deactivated without their trailing a{sv}, as older portals sent them
  --silent METHOD     that method's request never gets a response (a user who never answers)
  --deny METHOD       that method's request is answered with response 1 (the user cancelled)
  --keys xdotool|wtype|none  how the keyboard keys of NotifyKeyboardKeysym are delivered: each
                      chord, once all its keys are up again, is sent for real to the X server
                      (xdotool) or to the compositor's virtual keyboard (wtype)
"""
import argparse
import json
import queue
import subprocess
import sys
import threading

from gi.repository import Gio, GLib

PATH = "/org/freedesktop/portal/desktop"
GS = "org.freedesktop.portal.GlobalShortcuts"
RD = "org.freedesktop.portal.RemoteDesktop"

XML = """
<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <signal name="Deactivated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="SelectDevices">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <method name="NotifyKeyboardKeysym">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="in"/><arg type="u" direction="in"/>
    </method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

SESSION_XML = """
<node>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>
"""

# Modifier keysyms as wtype names them.
WTYPE_MODIFIERS = {0xffe1: "shift", 0xffe2: "shift", 0xffe3: "ctrl", 0xffe4: "ctrl",
                   0xffe9: "alt", 0xffea: "alt", 0xffeb: "logo", 0xffec: "logo"}


def say(obj):
    print(json.dumps(obj), flush=True)


def plain(value):
    """A GLib variant's Python value, for the JSON record."""
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


class Portal:
    def __init__(self, args):
        self.args = args
        self.conn = None
        self.sessions = {}  # session path -> {"interface", "sender", "shortcuts", "devices", "started"}
        self.issued_tokens = set()
        self.token_count = 0
        self.chord = []  # keysyms of the chord being posted, in press order
        self.held = set()
        # Chords are delivered by one thread, one after another, in the order they were posted:
        # a desktop types keys in the order it was sent them.
        self.chords = queue.Queue()
        threading.Thread(target=self.deliver_in_order, daemon=True).start()

    def sender_part(self, sender):
        return sender.lstrip(":").replace(".", "_")

    def request_path(self, sender, options):
        token = options.get("handle_token", "t")
        return "%s/request/%s/%s" % (PATH, self.sender_part(sender), token)

    def respond(self, method, request, results):
        if method in self.args.silent:
            return
        code = 1 if method in self.args.deny else 0
        GLib.idle_add(lambda: (self.conn.emit_signal(
            None, request, "org.freedesktop.portal.Request", "Response",
            GLib.Variant("(ua{sv})", (code, results if code == 0 else {}))), False)[1])

    def new_session(self, sender, options, interface):
        token = options.get("session_handle_token", "s")
        path = "%s/session/%s/%s" % (PATH, self.sender_part(sender), token)
        node = Gio.DBusNodeInfo.new_for_xml(SESSION_XML)

        def on_close(conn, s, p, i, m, params, invocation):
            say({"call": "Session.Close", "session": p})
            self.sessions.pop(p, None)
            invocation.return_value(None)

        try:
            reg = self.conn.register_object(path, node.interfaces[0], on_close, None, None)
        except GLib.Error:
            reg = None
        self.sessions[path] = {"interface": interface, "sender": sender, "shortcuts": [], "reg": reg,
                               "devices": 0, "started": False}
        return path

    def on_call(self, conn, sender, path, iface, method, params, invocation):
        values = params.unpack()
        record = {"call": method, "interface": "GlobalShortcuts" if iface == GS else "RemoteDesktop"}
        try:
            if method == "CreateSession":
                (options,) = values
                record["options"] = plain(options)
                say(record)
                request = self.request_path(sender, options)
                session = self.new_session(sender, options, iface)
                invocation.return_value(GLib.Variant("(o)", (request,)))
                self.respond(method, request, {"session_handle": GLib.Variant("s", session)})
                return
            if iface == GS and method == "BindShortcuts":
                session, shortcuts, parent, options = values
                record.update({"session": session, "shortcuts": plain(shortcuts), "options": plain(options)})
                say(record)
                request = self.request_path(sender, options)
                invocation.return_value(GLib.Variant("(o)", (request,)))
                if session not in self.sessions:
                    return
                self.sessions[session]["shortcuts"] = [s[0] for s in shortcuts]
                bound = []
                for shortcut_id, props in shortcuts:
                    desc = props.get("description", "")
                    trigger = props.get("preferred_trigger", "")
                    bound.append((shortcut_id, {"description": GLib.Variant("s", desc),
                                                "trigger_description": GLib.Variant("s", trigger)}))
                self.respond(method, request, {"shortcuts": GLib.Variant("a(sa{sv})", bound)})
                return
            if iface == GS and method == "ListShortcuts":
                session, options = values
                say(record)
                request = self.request_path(sender, options)
                invocation.return_value(GLib.Variant("(o)", (request,)))
                self.respond(method, request, {})
                return
            if iface == RD and method == "SelectDevices":
                session, options = values
                record.update({"session": session, "options": plain(options)})
                say(record)
                request = self.request_path(sender, options)
                invocation.return_value(GLib.Variant("(o)", (request,)))
                if session in self.sessions:
                    self.sessions[session]["devices"] = options.get("types", 0)
                    self.sessions[session]["restore_token"] = options.get("restore_token", "")
                    self.sessions[session]["persist_mode"] = options.get("persist_mode", 0)
                self.respond(method, request, {})
                return
            if iface == RD and method == "Start":
                session, parent, options = values
                record.update({"session": session, "options": plain(options)})
                say(record)
                request = self.request_path(sender, options)
                invocation.return_value(GLib.Variant("(o)", (request,)))
                state = self.sessions.get(session)
                if state is None:
                    return
                known = state.get("restore_token", "") in self.issued_tokens
                if known:
                    # A restore token is good for one session only.
                    self.issued_tokens.discard(state["restore_token"])
                if method not in self.args.silent and method not in self.args.deny:
                    say({"consent": not known})
                state["started"] = True
                results = {"devices": GLib.Variant("u", state["devices"] or 1)}
                if state.get("persist_mode", 0):
                    self.token_count += 1
                    token = "restore-%d" % self.token_count
                    self.issued_tokens.add(token)
                    results["restore_token"] = GLib.Variant("s", token)
                self.respond(method, request, results)
                return
            if iface == RD and method == "NotifyKeyboardKeysym":
                session, options, keysym, state = values
                record.update({"session": session, "keysym": keysym, "state": state})
                say(record)
                started = self.sessions.get(session, {}).get("started", False)
                if not started:
                    invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied",
                                                 "session not started")
                    return
                invocation.return_value(None)
                self.key(keysym, state == 1)
                return
        except Exception as error:  # a fault of the double shows in its log and in the call
            print("portal double: %s failed: %r" % (method, error), file=sys.stderr, flush=True)
            invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", str(error))
            return
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def on_get(self, conn, sender, path, iface, name):
        if name == "version":
            return GLib.Variant("u", 1 if iface == GS else 2)
        if name == "AvailableDeviceTypes":
            return GLib.Variant("u", 1 | 2)
        return None

    def key(self, keysym, down):
        if down:
            if keysym not in self.held:
                self.held.add(keysym)
                self.chord.append(keysym)
            return
        self.held.discard(keysym)
        if self.held or not self.chord:
            return
        chord, self.chord = self.chord, []
        self.chords.put(chord)

    def deliver_in_order(self):
        while True:
            self.deliver(self.chords.get())

    def deliver(self, chord):
        mode = self.args.keys
        if mode == "none":
            return
        if mode == "xdotool":
            names = ["0x%x" % k if k > 0xff else chr(k) for k in chord]
            argv = ["xdotool", "key", "--clearmodifiers", "+".join(names)]
        else:
            argv = ["wtype"]
            mods = [WTYPE_MODIFIERS[k] for k in chord if k in WTYPE_MODIFIERS]
            keys = [k for k in chord if k not in WTYPE_MODIFIERS]
            for m in mods:
                argv += ["-M", m]
            for k in keys:
                argv += ["-k", chr(k) if k <= 0xff else "0x%x" % k]
            for m in reversed(mods):
                argv += ["-m", m]
        done = subprocess.run(argv, capture_output=True, text=True)
        say({"delivered": argv[1:], "status": done.returncode})

    def emit(self, signal, shortcut_id):
        for path, state in self.sessions.items():
            if state["interface"] != GS or shortcut_id not in state["shortcuts"]:
                continue
            now = GLib.get_real_time() // 1000
            if self.args.short_signals:
                value = GLib.Variant("(ost)", (path, shortcut_id, now))
            else:
                value = GLib.Variant("(osta{sv})", (path, shortcut_id, now, {}))
            self.conn.emit_signal(state["sender"], PATH, GS, signal, value)
        self.conn.flush_sync(None)
        say({"emitted": signal, "id": shortcut_id})

    def read_commands(self):
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            command = json.loads(line)
            if "activate" in command:
                GLib.idle_add(lambda c=command: (self.emit("Activated", c["activate"]), False)[1])
            elif "deactivate" in command:
                GLib.idle_add(lambda c=command: (self.emit("Deactivated", c["deactivate"]), False)[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--interfaces", default="gs,rd")
    parser.add_argument("--short-signals", action="store_true")
    parser.add_argument("--silent", action="append", default=[])
    parser.add_argument("--deny", action="append", default=[])
    parser.add_argument("--keys", default="none", choices=["none", "xdotool", "wtype"])
    args = parser.parse_args()
    portal = Portal(args)
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    offered = args.interfaces.split(",")
    loop = GLib.MainLoop()

    def on_bus(conn, name):
        portal.conn = conn
        for iface in node.interfaces:
            short = "gs" if iface.name == GS else "rd"
            if short in offered:
                conn.register_object(PATH, iface, portal.on_call, portal.on_get, None)

    def on_name(conn, name):
        threading.Thread(target=portal.read_commands, daemon=True).start()
        say({"ready": True})

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                     on_bus, on_name, lambda c, n: (say({"lost": True}), loop.quit()))
    loop.run()


if __name__ == "__main__":
    sys.exit(main())
