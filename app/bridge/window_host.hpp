#pragma once
// The windows of the application as records the bridge holds: every window of the window table
// exists from start-up (hidden unless the table says otherwise), and an operation changes its
// record and pushes the new state to that window's page. An operation on a label that is not a
// window does nothing.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorix_app::bridge {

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

  std::optional<WindowRecord> get(std::string_view label) const;
  std::vector<WindowRecord> all() const;

  // Each returns false (and does nothing) when no window has the label.
  bool show(std::string_view label);
  bool hide(std::string_view label);
  bool focus(std::string_view label);  // also shows it; other windows lose focus
  bool set_position(std::string_view label, double x, double y);
  bool set_size(std::string_view label, double width, double height);  // kept at or above the minimum
  bool set_always_on_top(std::string_view label, bool on_top);

 private:
  template <typename Change>
  bool update(std::string_view label, Change&& change);

  mutable std::mutex mutex_;
  std::vector<WindowRecord> windows_;
  ChangeHook hook_;
  CloseHook close_hook_;
  MoveHook move_hook_;
};

}  // namespace quorix_app::bridge
