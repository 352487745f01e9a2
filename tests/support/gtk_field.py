#!/usr/bin/python3
"""The focused field of the desktop rig: a GTK 3 window with an entry and a text view.

Prints one JSON object per line on standard output:
  {"event": "ready", "xid": N, "pid": N}      once the window is mapped (xid 0 on Wayland)
  {"event": "text", "entry": "...", "view": "..."}   after every change of either field
Lines on standard input are commands:
  {"focus": "entry"} or {"focus": "view"}     gives that widget the keyboard focus
  {"focus": "password"}                        focuses the password entry
  {"entry": "text"}                            replaces the entry's text
  {"caret": N}                                 puts the entry's caret at character N, selecting nothing
  {"refuse_accessibility": true}               the entry takes no accessibility writes, keys and
                                               pastes still (false: takes both again)
  {"dock": true} or {"dock": false}            shows the panel of --dock, or takes it away
  {"activation_token": true}                   asks the desktop for a permission to hand the focus
                                               to another application, as a launcher does, and
                                               prints {"event": "activation-token", "token": "..."}
  {"quit": true}
Optional arguments: --title TEXT (window title), --label TEXT (a large label line; repeatable),
--prgname NAME (the program name the accessibility bus and WM_CLASS carry), --large-fields (the
entry and the text view in the labels' large font, for reading them off the screen), --menu-bar
(a menu bar above everything: "File" with "New" and "Quit", "Edit" with "Copy", which is
insensitive, and "Paste"), --dock (a panel along the bottom of the screen: a window of the type
"dock" holding the buttons "Files" (described as "Browse your files") and "Terminal", a separator,
and "Trash").
"""
import argparse
import json
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def emit(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def make_dock():
    dock = Gtk.Window(title="Rig panel")
    dock.set_type_hint(Gdk.WindowTypeHint.DOCK)
    dock.set_decorated(False)
    dock.set_accept_focus(False)
    dock.move(0, 1040)
    dock.set_default_size(1920, 40)
    row = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=4)
    files = Gtk.Button(label="Files")
    files.get_accessible().set_description("Browse your files")
    row.pack_start(files, False, False, 0)
    row.pack_start(Gtk.Button(label="Terminal"), False, False, 0)
    row.pack_start(Gtk.Separator(orientation=Gtk.Orientation.VERTICAL), False, False, 0)
    row.pack_start(Gtk.Button(label="Trash"), False, False, 0)
    dock.add(row)
    dock.show_all()
    return dock


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--title", default="Quorix rig field")
    parser.add_argument("--label", action="append", default=[])
    parser.add_argument("--prgname", default="quorix-rig-field")
    parser.add_argument("--large-fields", action="store_true")
    parser.add_argument("--menu-bar", action="store_true")
    parser.add_argument("--dock", action="store_true")
    args = parser.parse_args()

    GLib.set_prgname(args.prgname)
    # GTK took its window class from argv[0] when it was imported; the class follows the name.
    Gdk.set_program_class(args.prgname[:1].upper() + args.prgname[1:])
    window = Gtk.Window(title=args.title)
    window.set_default_size(900, 500)
    window.move(0, 0)
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=12)
    box.set_border_width(16)
    if args.menu_bar:
        outer = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=0)
        menu_bar = Gtk.MenuBar()
        for title, items in (("File", (("New", True), ("Quit", True))), ("Edit", (("Copy", False), ("Paste", True)))):
            top = Gtk.MenuItem(label=title)
            menu = Gtk.Menu()
            for name, sensitive in items:
                item = Gtk.MenuItem(label=name)
                item.set_sensitive(sensitive)
                menu.append(item)
            top.set_submenu(menu)
            menu_bar.append(top)
        outer.pack_start(menu_bar, False, False, 0)
        outer.pack_start(box, True, True, 0)
        window.add(outer)
    else:
        window.add(box)

    css = Gtk.CssProvider()
    css.load_from_data(b".big { font-size: 28px; color: #000; background: #fff; } window { background: #fff; }")
    Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css,
                                             Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
    for line in args.label:
        label = Gtk.Label(label=line)
        label.get_style_context().add_class("big")
        label.set_xalign(0.0)
        box.pack_start(label, False, False, 0)

    entry = Gtk.Entry()
    entry.set_name("rig-entry")
    box.pack_start(entry, False, False, 0)
    password = Gtk.Entry()
    password.set_name("rig-password")
    password.set_visibility(False)
    box.pack_start(password, False, False, 0)
    view = Gtk.TextView()
    view.set_name("rig-view")
    view.set_size_request(-1, 120)
    if args.large_fields:
        for widget in (entry, view):
            widget.get_style_context().add_class("big")
        # No blinking caret and no frame in the picture: what is read off the screen is the text
        # alone (the recogniser takes an entry's rounded left edge for a brace).
        caret = Gtk.CssProvider()
        caret.load_from_data(b"entry.big, textview.big text { caret-color: transparent; }"
                             b" entry.big { border: none; box-shadow: none; outline: none; padding: 6px 24px; }")
        Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), caret,
                                                 Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
    box.pack_start(view, True, True, 0)

    def report(*_):
        buf = view.get_buffer()
        text = buf.get_text(buf.get_start_iter(), buf.get_end_iter(), True)
        emit({"event": "text", "entry": entry.get_text(), "view": text})

    entry.connect("changed", report)

    # Refusing accessibility writes: the entry is not editable for the bus, and becomes editable
    # only for the moment a Ctrl+V paste arrives.
    # Refusing pastes too: a field that takes nothing, as a read-only document would.
    refusing = {"on": False, "paste": False}

    def on_key(widget, event):
        ctrl = event.state & Gdk.ModifierType.CONTROL_MASK
        if refusing["on"] and not refusing["paste"] and ctrl and Gdk.keyval_to_lower(event.keyval) == Gdk.KEY_v:
            entry.set_editable(True)
        return False

    def lock_again():
        if refusing["on"]:
            entry.set_editable(False)
        return False

    entry.connect("key-press-event", on_key)
    entry.connect("changed", lambda *_: GLib.idle_add(lock_again))
    view.get_buffer().connect("changed", report)
    window.connect("destroy", Gtk.main_quit)
    dock = {"window": make_dock() if args.dock else None}

    def on_command(source, condition):
        line = sys.stdin.readline()
        if not line:
            Gtk.main_quit()
            return False
        try:
            cmd = json.loads(line)
        except ValueError:
            emit({"event": "error", "line": line})
            return True
        if "entry" in cmd:
            entry.set_text(cmd["entry"])
        if "dock" in cmd:
            if cmd["dock"] and dock["window"] is None:
                dock["window"] = make_dock()
            elif not cmd["dock"] and dock["window"] is not None:
                dock["window"].destroy()
                dock["window"] = None
        if "refuse_accessibility" in cmd:
            refusing["on"] = bool(cmd["refuse_accessibility"])
            entry.set_editable(not refusing["on"])
        if "refuse_paste" in cmd:
            refusing["paste"] = bool(cmd["refuse_paste"])
            refusing["on"] = refusing["paste"]
            entry.set_editable(not refusing["on"])
        if cmd.get("focus") == "password":
            password.grab_focus()
        if cmd.get("focus") == "entry":
            entry.grab_focus()
        elif cmd.get("focus") == "view":
            view.grab_focus()
        if "caret" in cmd:  # after the focus, which selects the whole entry
            entry.set_position(int(cmd["caret"]))
        if cmd.get("activation_token"):
            # What a launcher does before it starts a program: on Wayland an xdg-activation token
            # tied to this window's last key press, on X11 a startup-notification id.
            context = Gdk.Display.get_default().get_app_launch_context()
            emit({"event": "activation-token", "token": context.get_startup_notify_id(None, []) or ""})
        if cmd.get("quit"):
            Gtk.main_quit()
            return False
        emit({"event": "done"})
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_command)

    def on_mapped(*_):
        native = window.get_window()
        xid = native.get_xid() if hasattr(native, "get_xid") else 0
        emit({"event": "ready", "xid": xid, "pid": os.getpid()})
        return False

    window.connect("map-event", on_mapped)
    window.show_all()
    entry.grab_focus()
    Gtk.main()


if __name__ == "__main__":
    main()
