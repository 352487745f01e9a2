#pragma once
// What the rig's X server knows about an application's top-level windows, read with Xlib the way
// a window manager would: class, name, geometry, map state and the hints GTK writes.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorix_test {

struct XToplevel {
  unsigned long id = 0;
  std::string instance, klass;  // WM_CLASS
  std::string name;             // _NET_WM_NAME
  int x = 0, y = 0, width = 0, height = 0;
  bool mapped = false;
  std::vector<std::string> states;        // _NET_WM_STATE atom names
  std::optional<bool> accepts_input;      // WM_HINTS input, when the hint is set
  std::optional<long> motif_decorations;  // _MOTIF_WM_HINTS decorations, when the hint sets them

  bool has_state(const std::string& atom) const;
};

// Every top-level window (child of the root) with WM_CLASS instance `instance`.
std::vector<XToplevel> toplevels_of(const std::string& instance);
std::optional<XToplevel> toplevel_named(const std::string& instance, const std::string& name);
// Waits (at most `limit`) until the window named `name` satisfies `accept`; the last state seen.
std::optional<XToplevel> wait_toplevel(const std::string& instance, const std::string& name,
                                       const std::function<bool(const XToplevel&)>& accept,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30));
// The window holding the X input focus.
unsigned long input_focus();
// How many distinct colours the screen shows in the rectangle.
std::size_t distinct_colours(int x, int y, int width, int height);

}  // namespace quorix_test
