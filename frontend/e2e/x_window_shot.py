#!/usr/bin/python3
# Writes a PNG of what the X server shows of one process's mapped windows (the area they cover
# together), read from the screen itself: the real windows as a user sees them.
# Usage: x_window_shot.py <pid> <out.png>   (DISPLAY names the X server)
import os
import subprocess
import sys

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402


def main():
    pid, out = int(sys.argv[1]), sys.argv[2]
    display = Gdk.Display.open(os.environ.get("DISPLAY", ""))
    if display is None:
        sys.exit("no X display")
    screen = display.get_default_screen()
    root = screen.get_root_window()
    boxes = []
    # The toplevels as the X server lists them (GDK's own stack needs a window manager).
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, check=True).stdout
    for line in tree.splitlines():
        line = line.strip()
        if not line.startswith("0x"):
            continue
        xid = int(line.split()[0], 16)
        props = subprocess.run(["xprop", "-id", hex(xid), "_NET_WM_PID"], capture_output=True, text=True).stdout
        if f"= {pid}" not in props:
            continue
        info = subprocess.run(["xwininfo", "-id", hex(xid)], capture_output=True, text=True).stdout
        fields = dict(
            (k.strip(), v.strip()) for k, v in (l.split(":", 1) for l in info.splitlines() if ":" in l)
        )
        if fields.get("Map State") != "IsViewable":
            continue
        x, y = int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"])
        w, h = int(fields["Width"]), int(fields["Height"])
        boxes.append((x, y, x + w, y + h))
    if not boxes:
        sys.exit(f"no mapped window of pid {pid}")
    left, top = max(0, min(b[0] for b in boxes)), max(0, min(b[1] for b in boxes))
    right = min(screen.get_width(), max(b[2] for b in boxes))
    bottom = min(screen.get_height(), max(b[3] for b in boxes))
    shot = Gdk.pixbuf_get_from_window(root, left, top, right - left, bottom - top)
    if shot is None:
        sys.exit("the screen could not be read")
    shot.savev(out, "png", [], [])


main()
