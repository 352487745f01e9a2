#!/usr/bin/python3
"""A drag source on the desktop rig: a small GTK 3 window that offers files as text/uri-list.

A drag starts when the first mouse button is pressed on the window and the pointer then moves
past GTK's drag threshold (the test does both through XTest); GTK then runs the drag over XDND
with whatever window lies under the pointer.

Prints one JSON object per line on standard output:
  {"event": "ready", "xid": N}                  once the window is mapped
  {"event": "drag-begin"}                       when the drag has started
  {"event": "action", "action": N}              each time the target changes what it would do
                                                with a drop (a GdkDragAction, 0: refused)
  {"event": "data-get"}                         when the target asks for the files
  {"event": "drag-end", "status": "finished" | "failed", "result": N}
                                                when the drag is over (a GtkDragResult on failure)
Arguments: --x N --y N (the window's place), --width N --height N, and the files to offer.
"""
import argparse
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def emit(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--x", type=int, default=0)
    parser.add_argument("--y", type=int, default=0)
    parser.add_argument("--width", type=int, default=200)
    parser.add_argument("--height", type=int, default=150)
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    uris = [GLib.filename_to_uri(path, None) for path in args.files]

    GLib.set_prgname("quorix-rig-drag-source")
    window = Gtk.Window(title="Quorix rig drag source")
    window.set_default_size(args.width, args.height)
    window.move(args.x, args.y)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label="drag me"))
    window.add(box)

    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    box.drag_source_add_uri_targets()

    def on_begin(_widget, context):
        emit({"event": "drag-begin"})
        context.connect("action-changed", lambda _ctx, action: emit({"event": "action", "action": int(action)}))

    def on_data_get(_widget, _context, data, _info, _time):
        data.set_uris(uris)
        emit({"event": "data-get"})

    def on_end(_widget, _context):
        # "drag-failed" comes first when the drop did not happen.
        if not ended["failed"]:
            emit({"event": "drag-end", "status": "finished", "result": 0})

    def on_failed(_widget, _context, result):
        ended["failed"] = True
        emit({"event": "drag-end", "status": "failed", "result": int(result)})
        return True  # no animation of the icon flying back

    ended = {"failed": False}
    box.connect("drag-begin", on_begin)
    box.connect("drag-data-get", on_data_get)
    box.connect("drag-failed", on_failed)
    box.connect("drag-end", on_end)
    window.connect("destroy", Gtk.main_quit)

    def on_mapped(*_):
        emit({"event": "ready", "xid": window.get_window().get_xid()})
        return False

    window.connect("map-event", on_mapped)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
