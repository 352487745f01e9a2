#include "app/framework/windows.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/context/window_table.hpp"
#include "app/framework/window_host.hpp"
#include "app/framework/deferred.hpp"
#include "core/config/config.hpp"
#include "core/runtime/atomic_file.hpp"
#include "core/runtime/logging.hpp"
#include "core/serde/json_tree.hpp"

namespace quorix_app::windows {
namespace {

namespace log = quorix_core::runtime::log;
constexpr std::string_view kWindowsLog = "quorix_app::windows";

std::mutex pending_mutex;
std::optional<std::pair<double, double>> pending_avatar;

std::mutex bar_hook_mutex;
std::function<void()> bar_showing;

std::mutex applied_mutex;
std::set<std::string, std::less<>> applied;

std::optional<platform::Monitor> current_monitor(const AppHandle& app) {
  if (!app.displays) return std::nullopt;
  auto monitors = app.displays->monitors();
  if (!monitors || monitors->empty()) return std::nullopt;
  auto cursor = app.displays->cursor_position();
  if (!cursor) return std::nullopt;
  return monitor_under(*monitors, *cursor);
}

bool exists(const AppHandle& app, std::string_view label) { return app.windows && app.windows->get(label); }

}  // namespace

std::optional<platform::Monitor> monitor_under(const std::vector<platform::Monitor>& monitors,
                                               platform::Point c) {
  if (monitors.empty()) return std::nullopt;
  for (const auto& m : monitors) {
    const auto& f = m.frame;
    if (c.x >= f.x && c.x < f.x + f.width && c.y >= f.y && c.y < f.y + f.height) return m;
  }
  return monitors.front();
}

platform::Point bottom_center_of(const platform::Monitor& m, double width, double height) {
  const auto& w = m.work_area;
  const double s = m.scale;
  return {w.x / s + (w.width / s - width) / 2, w.y / s + w.height / s - height - kBottomGap};
}

platform::Point avatar_default_of(const platform::Monitor& m) {
  const auto& w = m.work_area;
  const double s = m.scale;
  return {w.x / s + w.width / s - kAvatarWidth - kAvatarRightMargin,
          w.y / s + w.height / s - kBottomGap - kBarHeight - kAvatarBarGap - kAvatarHeight};
}

std::string window_title_for(std::string_view page_title, std::string_view fallback) {
  const auto first = page_title.find_first_not_of(" \t\r\n");
  const bool shows_origin = page_title.find("://") != std::string_view::npos ||
                            page_title.find("token") != std::string_view::npos ||
                            page_title.find("127.0.0.1") != std::string_view::npos ||
                            page_title.find("localhost") != std::string_view::npos;
  if (first != std::string_view::npos && !shows_origin) return std::string(page_title);
  return fallback.empty() ? std::string("Quorix") : std::string(fallback);
}

platform::Rect hub_frame_on(const platform::Monitor& m, double width, double height) {
  const auto& a = m.work_area;
  const double s = m.scale > 0 ? m.scale : 1.0;
  const double w = std::min(width, a.width / s), h = std::min(height, a.height / s);
  return {a.x / s + (a.width / s - w) / 2, a.y / s + (a.height / s - h) / 2, w, h};
}

bool hub_is_visible(const AppHandle& app) {
  if (!app.windows) return false;
  auto hub = app.windows->get(kHub);
  return hub && hub->visible;
}

void emit_hub_visibility(const AppHandle& app, bool visible) { app.emit_event("hub:visibility", visible); }

void place_hub_once(const AppHandle& app) {
  if (!app.windows) return;
  auto hub = app.windows->get(kHub);
  if (!hub || hub->visible || hub->x) return;
  auto m = current_monitor(app);
  if (!m) return;
  const auto* row = context::find_window(kHub);
  const auto frame = hub_frame_on(*m, row ? row->width : hub->width, row ? row->height : hub->height);
  app.windows->set_size(kHub, frame.width, frame.height);
  app.windows->set_position(kHub, frame.x, frame.y);
}

void bring_hub_forward(const AppHandle& app) {
  if (!app.windows) return;
  place_hub_once(app);
  if (app.windows->show(kHub)) app.windows->focus(kHub);
}

void show_hub(const AppHandle& app) {
  bring_hub_forward(app);
  emit_hub_visibility(app, true);
}

void close_hub(const AppHandle& app) {
  // The window records have no full-screen state to leave; hiding is the whole change.
  if (app.windows) app.windows->hide(kHub);
  emit_hub_visibility(app, false);
}

void open_bram_with_active_task(const AppHandle& app, const std::optional<std::string>& active_session_id) {
  if (!exists(app, kHub)) {
    log::warn(kWindowsLog, "open_bram_with_active_task: hub window not found");
    return;
  }
  place_hub_once(app);
  app.windows->show(kHub);
  app.windows->focus(kHub);
  emit_hub_visibility(app, true);
  app.emit_event("bram:focus",
                 nlohmann::json{{"active_session_id", active_session_id ? nlohmann::json(*active_session_id)
                                                                        : nlohmann::json(nullptr)}});
}

void position_bottom_center(const AppHandle& app, std::string_view label, double width, double height) {
  auto m = current_monitor(app);
  if (!m || !app.windows) return;
  auto p = bottom_center_of(*m, width, height);
  app.windows->set_position(label, p.x, p.y);
}

void on_floating_bar_showing(std::function<void()> hook) {
  std::lock_guard lock(bar_hook_mutex);
  bar_showing = std::move(hook);
}

void toggle_floating_bar(const AppHandle& app, bool show) {
  if (!app.windows) return;
  auto bar = app.windows->get(kFloatingBar);
  if (!bar) return;
  if (show) {
    std::function<void()> before;
    {
      std::lock_guard lock(bar_hook_mutex);
      before = bar_showing;
    }
    if (before) before();
    if (!bar->visible) {
      app.windows->set_size(kFloatingBar, kBarWidth, kBarHeight);
      position_bottom_center(app, kFloatingBar, kBarWidth, kBarHeight);
    }
    apply_no_activate_style(kFloatingBar);
    app.windows->show(kFloatingBar);
  } else {
    app.windows->hide(kFloatingBar);
    app.windows->hide(kCardWindow);
  }
}

void resize_floating_bar(const AppHandle& app, double width, double height) {
  if (!exists(app, kFloatingBar)) return;
  app.windows->set_size(kFloatingBar, width, height);
  position_bottom_center(app, kFloatingBar, width, height);
}

void apply_no_activate_style(std::string_view label) {
  std::lock_guard lock(applied_mutex);
  applied.emplace(label);
}

bool has_no_activate_style(std::string_view label) {
  std::lock_guard lock(applied_mutex);
  return applied.find(label) != applied.end();
}

void show_avatar_window(const AppHandle& app) {
  if (!exists(app, kAvatarWindow)) return;
  app.windows->set_size(kAvatarWindow, kAvatarWidth, kAvatarHeight);
  apply_avatar_target_position(app);
  app.windows->show(kAvatarWindow);
  apply_avatar_target_position(app);
  app.emit_event("avatar:window-shown", nullptr);
  // Pages that were still connecting when the window appeared hear it a moment later.
  deferred::run_after(std::chrono::milliseconds(100), [copy = app] {
    if (exists(copy, kAvatarWindow)) copy.emit_event("avatar:window-shown", nullptr);
  });
}

void hide_avatar_window(const AppHandle& app) {
  if (exists(app, kAvatarWindow)) {
    flush_avatar_position();
    app.windows->hide(kAvatarWindow);
  }
  if (!app.windows) return;
  auto bar = app.windows->get(kFloatingBar);
  if (bar && bar->visible) position_bottom_center(app, kFloatingBar, bar->width, bar->height);
}

void apply_avatar_target_position(const AppHandle& app) {
  if (!app.windows) return;
  if (auto pending = pending_avatar_position()) {
    app.windows->set_position(kAvatarWindow, pending->first, pending->second);
    return;
  }
  if (auto stored = read_avatar_position(window_positions_path())) {
    app.windows->set_position(kAvatarWindow, stored->first, stored->second);
    return;
  }
  auto m = current_monitor(app);
  if (!m) return;
  auto p = avatar_default_of(*m);
  app.windows->set_position(kAvatarWindow, p.x, p.y);
}

void avatar_window_moved(double x, double y, double scale) {
  if (!(scale > 0)) scale = 1.0;
  update_avatar_position(x / scale, y / scale);
}

void update_avatar_position(double x, double y) {
  std::lock_guard lock(pending_mutex);
  pending_avatar = std::pair{x, y};
}

std::optional<std::pair<double, double>> pending_avatar_position() {
  std::lock_guard lock(pending_mutex);
  return pending_avatar;
}

std::filesystem::path window_positions_path() {
  return quorix_core::config::config_dir() / "window_positions.json";
}

void flush_avatar_position() {
  std::lock_guard lock(pending_mutex);
  if (!pending_avatar) return;
  nlohmann::ordered_json doc{{"avatar", {pending_avatar->first, pending_avatar->second}}};
  // A failed write leaves the old file whole; the next hide or exit tries again.
  quorix_core::runtime::AtomicWriteOptions owner_only;
  owner_only.mode = 0600;
  if (auto written =
          quorix_core::runtime::write_file_atomic(window_positions_path(), doc.dump(2), owner_only);
      !written)
    log::warn(kWindowsLog, "saving the avatar position failed: {}",
              quorix_core::runtime::os_error_text(written.error()));
}

std::optional<std::pair<double, double>> read_avatar_position(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // A repeated "avatar" key makes the file unreadable, like any other malformed content.
  int avatar_keys = 0;
  bool duplicate = false;
  auto tree = quorix_core::serde::parse_json_tree(
      text.str(), [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed == "avatar" &&
            ++avatar_keys > 1)
          duplicate = true;
        return true;
      });
  if (!tree || duplicate || !tree->is_object()) return std::nullopt;
  const auto& doc = *tree;
  auto it = doc.find("avatar");
  if (it == doc.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_number() || !(*it)[1].is_number())
    return std::nullopt;
  return std::pair{(*it)[0].get<double>(), (*it)[1].get<double>()};
}

void reset_for_testing() {
  deferred::cancel_all();
  on_floating_bar_showing({});
  {
    std::lock_guard lock(pending_mutex);
    pending_avatar.reset();
  }
  std::lock_guard lock(applied_mutex);
  applied.clear();
}

}  // namespace quorix_app::windows
