#pragma once
// The application's icon in the desktop's status area (a StatusNotifierItem on the session bus)
// with its menu. Everything GTK happens on the GTK thread (gtk_host::post).
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/tray_menu.hpp"

namespace quorix_app::gtk_host {

class StatusTray {
 public:
  using Chosen = std::function<void(std::string id)>;  // runs on the GTK thread
  // The icon `icon_name` is looked up in `icon_theme_path` first. The item registers with the
  // status area whenever a status-notifier host watches the session bus, also one that starts
  // later or comes back after a restart; until then the application runs without it.
  static std::unique_ptr<StatusTray> start(std::string_view id, std::string_view title,
                                           const std::filesystem::path& icon_theme_path,
                                           std::string_view icon_name, Chosen chosen);
  ~StatusTray();
  StatusTray(const StatusTray&) = delete;
  StatusTray& operator=(const StatusTray&) = delete;

  // Replaces the menu (from any thread).
  void set_menu(std::vector<platform::MenuItem> menu);

  struct Impl;

 private:
  explicit StatusTray(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorix_app::gtk_host
