#include "app/bridge/window_host.hpp"

#include <algorithm>

#include "app/context/window_table.hpp"

namespace quorix_app::bridge {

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
          {"transparent", w.transparent}};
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
  return update(label, [](WindowRecord& w, auto&, auto&) { w.visible = true; });
}

bool WindowHost::hide(std::string_view label) {
  return update(label, [](WindowRecord& w, auto&, auto&) {
    w.visible = false;
    w.focused = false;
  });
}

bool WindowHost::focus(std::string_view label) {
  return update(label,
                [](WindowRecord& w, std::vector<WindowRecord>& all, std::vector<WindowRecord>& changed) {
                  for (auto& other : all) {
                    if (&other != &w && other.focused) {
                      other.focused = false;
                      changed.push_back(other);
                    }
                  }
                  w.visible = true;
                  w.focused = true;
                });
}

bool WindowHost::set_position(std::string_view label, double x, double y) {
  bool found = update(label, [&](WindowRecord& w, auto&, auto&) {
    w.x = x;
    w.y = y;
  });
  if (!found) return false;
  MoveHook hook;
  {
    std::lock_guard lock(mutex_);
    hook = move_hook_;
  }
  if (hook) hook(label, x, y);
  return true;
}

bool WindowHost::set_size(std::string_view label, double width, double height) {
  return update(label, [&](WindowRecord& w, auto&, auto&) {
    w.width = std::max(width, w.min_width.value_or(0.0));
    w.height = std::max(height, w.min_height.value_or(0.0));
  });
}

bool WindowHost::set_always_on_top(std::string_view label, bool on_top) {
  return update(label, [&](WindowRecord& w, auto&, auto&) { w.always_on_top = on_top; });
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

}  // namespace quorix_app::bridge
