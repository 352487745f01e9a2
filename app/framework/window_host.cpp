#include "app/framework/window_host.hpp"

#include <algorithm>

#include "app/context/window_table.hpp"
#include "app/framework/windows.hpp"
#include "app/platform/display.hpp"

namespace quorix_app {

nlohmann::json to_json(const WindowRecord& w) {
  auto opt = [](const std::optional<double>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  return {{"label", w.label},
          {"route", w.route},
          {"title", w.title},
          {"width", w.width},
          {"height", w.height},
          {"minWidth", opt(w.min_width)},
          {"minHeight", opt(w.min_height)},
          {"x", opt(w.x)},
          {"y", opt(w.y)},
          {"visible", w.visible},
          {"focused", w.focused},
          {"alwaysOnTop", w.always_on_top},
          {"decorations", w.decorations},
          {"resizable", w.resizable},
          {"transparent", w.transparent},
          {"skipTaskbar", w.skip_taskbar},
          {"ignoreCursorEvents", w.ignore_cursor_events}};
}

WindowHost::WindowHost() {
  for (const auto& spec : context::window_table()) {
    WindowRecord w;
    w.label = spec.label;
    w.route = spec.route;
    w.title = spec.title;
    w.width = spec.width;
    w.height = spec.height;
    w.min_width = spec.min_width;
    w.min_height = spec.min_height;
    w.x = spec.x;
    w.y = spec.y;
    w.visible = false;  // created hidden; setup decides what to show
    w.always_on_top = spec.always_on_top;
    w.decorations = spec.decorations;
    w.resizable = spec.resizable;
    w.transparent = spec.transparent;
    w.skip_taskbar = spec.skip_taskbar;
    windows_.push_back(std::move(w));
  }
}

void WindowHost::on_change(ChangeHook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::optional<WindowRecord> WindowHost::get(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_)
    if (w.label == label) return w;
  return std::nullopt;
}

std::vector<WindowRecord> WindowHost::all() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

template <typename Change>
bool WindowHost::update(std::string_view label, Change&& change) {
  std::vector<WindowRecord> changed;
  ChangeHook hook;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w.label == label; });
    if (it == windows_.end()) return false;
    change(*it, windows_, changed);
    changed.push_back(*it);
    hook = hook_;
  }
  // The hook runs outside the lock: it sends to pages and must not hold up other windows.
  if (hook)
    for (const auto& w : changed) hook(w);
  return true;
}

bool WindowHost::show(std::string_view label) {
  if (!update(label, [](WindowRecord& w, auto&, auto&) { w.visible = true; })) return false;
  if (auto* n = native()) n->show(label);
  return true;
}

bool WindowHost::hide(std::string_view label) {
  if (!update(label, [](WindowRecord& w, auto&, auto&) {
        w.visible = false;
        w.focused = false;
      }))
    return false;
  if (auto* n = native()) n->hide(label);
  return true;
}

bool WindowHost::focus(std::string_view label) {
  const bool found =
      update(label, [](WindowRecord& w, std::vector<WindowRecord>& all, std::vector<WindowRecord>& changed) {
        for (auto& other : all) {
          if (&other != &w && other.focused) {
            other.focused = false;
            changed.push_back(other);
          }
        }
        w.visible = true;
        w.focused = true;
      });
  if (!found) return false;
  if (auto* n = native()) n->focus(label);
  return true;
}

void WindowHost::use_activation_token(const std::string& token) {
  if (auto* n = native()) n->use_activation_token(token);
}

bool WindowHost::set_position(std::string_view label, double x, double y) {
  bool found = update(label, [&](WindowRecord& w, auto&, auto&) {
    w.x = x;
    w.y = y;
  });
  if (!found) return false;
  if (auto* n = native()) n->move(label, x, y);
  tell_moved(label, x, y);
  return true;
}

void WindowHost::tell_moved(std::string_view label, double x, double y) {
  MoveHook hook;
  {
    std::lock_guard lock(mutex_);
    hook = move_hook_;
  }
  if (hook) hook(label, x, y);
}

bool WindowHost::set_size(std::string_view label, double width, double height) {
  double applied_width = 0, applied_height = 0;
  if (!update(label, [&](WindowRecord& w, auto&, auto&) {
        w.width = applied_width = std::max(width, w.min_width.value_or(0.0));
        w.height = applied_height = std::max(height, w.min_height.value_or(0.0));
      }))
    return false;
  if (auto* n = native()) n->resize(label, applied_width, applied_height);
  return true;
}

bool WindowHost::set_always_on_top(std::string_view label, bool on_top) {
  if (!update(label, [&](WindowRecord& w, auto&, auto&) { w.always_on_top = on_top; })) return false;
  if (auto* n = native()) n->set_always_on_top(label, on_top);
  return true;
}

bool WindowHost::set_skip_taskbar(std::string_view label, bool skip) {
  if (!update(label, [&](WindowRecord& w, auto&, auto&) { w.skip_taskbar = skip; })) return false;
  if (auto* n = native()) n->set_skip_taskbar(label, skip);
  return true;
}

bool WindowHost::set_title(std::string_view label, std::string title) {
  if (!update(label, [&](WindowRecord& w, auto&, auto&) { w.title = title; })) return false;
  if (auto* n = native()) n->set_title(label, title);
  return true;
}

bool WindowHost::set_ignore_cursor_events(std::string_view label, bool ignore) {
  if (!update(label, [&](WindowRecord& w, auto&, auto&) { w.ignore_cursor_events = ignore; })) return false;
  if (auto* n = native()) n->set_ignore_cursor_events(label, ignore);
  return true;
}

bool WindowHost::unminimize(std::string_view label) {
  if (!update(label, [](WindowRecord& w, auto&, auto&) { w.visible = true; })) return false;
  if (auto* n = native()) n->unminimize(label);
  return true;
}

bool WindowHost::start_dragging(std::string_view label) {
  if (!get(label)) return false;
  if (auto* n = native()) n->start_dragging(label);
  return true;
}

bool WindowHost::center(std::string_view label) {
  auto w = get(label);
  if (!w) return false;
  platform::DisplayProvider* displays = nullptr;
  {
    std::lock_guard lock(mutex_);
    displays = displays_;
  }
  if (!displays) return true;
  auto monitors = displays->monitors();
  auto cursor = displays->cursor_position();
  if (!monitors || !cursor) return true;
  auto m = windows::monitor_under(*monitors, *cursor);
  if (!m) return true;
  const auto& a = m->work_area;
  const double s = m->scale > 0 ? m->scale : 1.0;
  return set_position(label, a.x / s + (a.width / s - w->width) / 2,
                      a.y / s + (a.height / s - w->height) / 2);
}

void WindowHost::use_displays(platform::DisplayProvider* displays) {
  std::lock_guard lock(mutex_);
  displays_ = displays;
}

double WindowHost::scale_factor(std::string_view label) const {
  if (auto* n = native()) return n->scale_factor(label);
  return 1.0;
}

void WindowHost::attach_native(NativeWindows* native) {
  std::lock_guard lock(mutex_);
  native_ = native;
}

NativeWindows* WindowHost::native() const {
  std::lock_guard lock(mutex_);
  return native_;
}

void WindowHost::native_moved(std::string_view label, double x, double y) {
  bool changed = false;
  if (!update(label, [&](WindowRecord& w, auto&, auto&) {
        changed = w.x != x || w.y != y;
        w.x = x;
        w.y = y;
      }))
    return;
  if (changed) tell_moved(label, x, y);
}

void WindowHost::native_resized(std::string_view label, double width, double height) {
  update(label, [&](WindowRecord& w, auto&, auto&) {
    w.width = width;
    w.height = height;
  });
}

void WindowHost::native_focus_changed(std::string_view label, bool focused) {
  update(label, [&](WindowRecord& w, auto&, auto&) { w.focused = focused; });
}

void WindowHost::native_title_changed(std::string_view label, std::string title) {
  update(label, [&](WindowRecord& w, auto&, auto&) { w.title = std::move(title); });
}

void WindowHost::native_visibility_changed(std::string_view label, bool visible) {
  update(label, [&](WindowRecord& w, auto&, auto&) {
    w.visible = visible;
    if (!visible) w.focused = false;
  });
}

void WindowHost::on_close_requested(CloseHook hook) {
  std::lock_guard lock(mutex_);
  close_hook_ = std::move(hook);
}

bool WindowHost::request_close(std::string_view label) {
  if (!get(label)) return false;
  CloseHook hook;
  {
    std::lock_guard lock(mutex_);
    hook = close_hook_;
  }
  if (hook) {
    hook(label);
    return true;
  }
  return hide(label);
}

void WindowHost::on_moved(MoveHook hook) {
  std::lock_guard lock(mutex_);
  move_hook_ = std::move(hook);
}

}  // namespace quorix_app
