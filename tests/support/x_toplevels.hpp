#pragma once
// What the rig's X server knows about an application's top-level windows, read with Xlib the way
// a window manager would: class, name, geometry, map state and the hints GTK writes. And what a
// user does to them there: moving a window, and the pointer and its buttons through XTest.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace quorix_test {

struct XToplevel {
  unsigned long id = 0;
  std::string instance, klass;  // WM_CLASS
  std::string name;             // _NET_WM_NAME
  std::string role;             // WM_WINDOW_ROLE: the application's label of the window
  int x = 0, y = 0, width = 0, height = 0;
  bool mapped = false;
  std::vector<std::string> states;        // _NET_WM_STATE atom names
  std::vector<std::string> types;         // _NET_WM_WINDOW_TYPE atom names
  std::optional<bool> accepts_input;      // WM_HINTS input, when the hint is set
  std::optional<long> motif_decorations;  // _MOTIF_WM_HINTS decorations, when the hint sets them

  bool has_state(const std::string& atom) const;
};

// Every top-level window (child of the root, or the client inside a window manager's frame there,
// at its place on the screen) with WM_CLASS instance `instance`.
std::vector<XToplevel> toplevels_of(const std::string& instance);
// The window whose role is `role` (Quorix's windows carry their label as their role).
std::optional<XToplevel> toplevel_with_role(const std::string& instance, const std::string& role);
// Waits (at most `limit`) until the window of role `role` satisfies `accept`; the last state seen.
std::optional<XToplevel> wait_toplevel(const std::string& instance, const std::string& role,
                                       const std::function<bool(const XToplevel&)>& accept,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30));
// The window holding the X input focus.
unsigned long input_focus();
// How many distinct colours the screen shows in the rectangle.
std::size_t distinct_colours(int x, int y, int width, int height);

// Watches, from another client, where a window is each time it is mapped: a window mapped and
// unmapped again between two looks at the server is still seen.
class MapWatch {
 public:
  explicit MapWatch(unsigned long window);
  ~MapWatch();
  MapWatch(const MapWatch&) = delete;
  MapWatch& operator=(const MapWatch&) = delete;
  // The place (x, y) the window had when it was next mapped; none within `limit`.
  std::optional<std::pair<int, int>> next_map(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A bare top-level window of this process (its _NET_WM_PID says so), class "Other", that takes
// the X input focus when made and is destroyed with the object: another application the user
// turned to.
class FocusTakingWindow {
 public:
  FocusTakingWindow();
  ~FocusTakingWindow();
  FocusTakingWindow(const FocusTakingWindow&) = delete;
  FocusTakingWindow& operator=(const FocusTakingWindow&) = delete;
  bool open() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Moves a top-level window as a window manager would on the user's behalf (there is none on the
// rig): a configure request from another client, which the owner hears as a configure event.
void move_toplevel(unsigned long window, int x, int y);

// Publishes a work area on the root window as a window manager with panels would
// (_NET_WORKAREA, desktop 0).
void set_work_area(int x, int y, int width, int height);

// The pointer as the user moves it, and its buttons, through XTest.
void pointer_move(int x, int y);
void pointer_button(unsigned int button, bool pressed);

}  // namespace quorix_test
