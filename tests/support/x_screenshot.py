#!/usr/bin/python3
"""Saves a rectangle of the X screen (DISPLAY) as a PNG: what the user sees there, windows and all.

Usage: x_screenshot.py X Y WIDTH HEIGHT FILE
"""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402,F401  (Gtk opens the display)


def main() -> int:
    x, y, width, height = (int(v) for v in sys.argv[1:5])
    root = Gdk.get_default_root_window()
    picture = Gdk.pixbuf_get_from_window(root, x, y, width, height)
    if picture is None:
        print("the screen could not be read", file=sys.stderr)
        return 1
    picture.savev(sys.argv[5], "png", [], [])
    return 0


if __name__ == "__main__":
    sys.exit(main())
