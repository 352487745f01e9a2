#pragma once
// The windows of the application as records the bridge holds: every window of the window table
// exists from start-up (hidden unless the table says otherwise), and an operation changes its
// record and pushes the new state to that window's page. An operation on a label that is not a
// window does nothing. On a desktop the records have native windows behind them: every change
// is handed to them too, and what the native windows report (moves, close buttons, focus)
// comes back through the `native_*` calls.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorix_app {
namespace platform {
class DisplayProvider;
}

// The real windows behind the records. Each call may come from any thread; an implementation
// posts the change to its own event loop and returns at once.
class NativeWindows {
 public:
  virtual ~NativeWindows() = default;
  virtual void show(std::string_view label) = 0;
  virtual void hide(std::string_view label) = 0;
  virtual void focus(std::string_view label) = 0;
  virtual void unminimize(std::string_view label) = 0;
  virtual void move(std::string_view label, double x, double y) = 0;
  virtual void resize(std::string_view label, double width, double height) = 0;
  virtual void set_always_on_top(std::string_view label, bool on_top) = 0;
  virtual void set_skip_taskbar(std::string_view label, bool skip) = 0;
  virtual void set_title(std::string_view label, const std::string& title) = 0;
  virtual void set_ignore_cursor_events(std::string_view label, bool ignore) = 0;
  virtual void start_dragging(std::string_view label) = 0;
  // The scale of the monitor the window is on; 1 where it is not known.
  virtual double scale_factor(std::string_view label) = 0;
  // The desktop's permission for the next focus() to take the focus (a Wayland activation token
  // or an X11 startup id that the launch was given); used once. Where windows need none it is
  // dropped.
  virtual void use_activation_token(const std::string& token) { (void)token; }
};

struct WindowRecord {
  std::string label;
  std::string route;
  std::string title;
  double width = 0, height = 0;
  std::optional<double> min_width, min_height;
  std::optional<double> x, y;
  bool visible = false;
  bool focused = false;
  bool always_on_top = false;
  bool decorations = true;
  bool resizable = true;
  bool transparent = false;
  bool skip_taskbar = false;
  bool ignore_cursor_events = false;
};

nlohmann::json to_json(const WindowRecord& w);

class WindowHost {
 public:
  // Called after every change with the window's label and its new record.
  using ChangeHook = std::function<void(const WindowRecord&)>;

  WindowHost();  // one record per window of the window table
  void on_change(ChangeHook hook);
  // Decides what a page's close request does; without a hook the window hides (windows are
  // never destroyed).
  using CloseHook = std::function<void(std::string_view label)>;
  void on_close_requested(CloseHook hook);
  // False when no window has the label.
  bool request_close(std::string_view label);
  // Hears every position change of a window (as a native window reports its moves, whoever
  // made them).
  using MoveHook = std::function<void(std::string_view label, double x, double y)>;
  void on_moved(MoveHook hook);

  // Hands every later change to `native` as well (which must outlive this host).
  void attach_native(NativeWindows* native);
  // Where centring finds the monitors and the pointer (must outlive this host).
  void use_displays(platform::DisplayProvider* displays);
  NativeWindows* native() const;

  // What a native window reports. Each only updates the record and tells the hooks; nothing goes
  // back to the native window.
  void native_moved(std::string_view label, double x, double y);
  void native_resized(std::string_view label, double width, double height);
  void native_focus_changed(std::string_view label, bool focused);
  void native_title_changed(std::string_view label, std::string title);
  void native_visibility_changed(std::string_view label, bool visible);

  std::optional<WindowRecord> get(std::string_view label) const;
  std::vector<WindowRecord> all() const;

  // Each returns false (and does nothing) when no window has the label.
  bool show(std::string_view label);
  bool hide(std::string_view label);
  bool focus(std::string_view label);  // also shows it; other windows lose focus
  // The next focus() may take the focus with `token` (see NativeWindows::use_activation_token).
  void use_activation_token(const std::string& token);
  bool set_position(std::string_view label, double x, double y);
  bool set_size(std::string_view label, double width, double height);  // kept at or above the minimum
  bool set_always_on_top(std::string_view label, bool on_top);
  bool set_skip_taskbar(std::string_view label, bool skip);
  bool set_title(std::string_view label, std::string title);
  bool set_ignore_cursor_events(std::string_view label, bool ignore);
  bool unminimize(std::string_view label);  // also shows it
  bool start_dragging(std::string_view label);
  // Centres the window in the work area of the pointer's monitor (nothing without monitors).
  bool center(std::string_view label);
  double scale_factor(std::string_view label) const;

 private:
  template <typename Change>
  bool update(std::string_view label, Change&& change);
  void tell_moved(std::string_view label, double x, double y);

  mutable std::mutex mutex_;
  std::vector<WindowRecord> windows_;
  ChangeHook hook_;
  CloseHook close_hook_;
  MoveHook move_hook_;
  NativeWindows* native_ = nullptr;
  platform::DisplayProvider* displays_ = nullptr;
};

}  // namespace quorix_app
