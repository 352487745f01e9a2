#pragma once
// The application's built-in configuration, assembled once at start-up and read-only after:
// identity, windows, settings, per-window permissions and the embedded front-end.
#include <span>
#include <string>

#include "app/context/embedded_files.hpp"
#include "app/context/permissions.hpp"
#include "app/context/settings.hpp"
#include "app/context/version.hpp"
#include "app/context/window_table.hpp"

namespace quorix_app::context {

struct PackageRecord {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string library_name;
};

struct ApplicationContext {
  Identity identity;
  std::span<const WindowSpec, kWindowCount> windows;
  AppSettings settings;
  const FrontendFileTable* frontend_files = nullptr;
  PackageRecord package;
  CommandPermissions permissions;
  // 32 x 32 RGBA: every window's icon unless it sets its own.
  std::span<const std::uint8_t> default_window_icon;
};

PackageRecord build_package_record();

// Builds the whole record from constants; the updater settings are the only part that
// start-up may take from the environment (see updater_settings_from_environment).
ApplicationContext build_application_context(const FrontendFileTable& frontend_files,
                                             UpdaterSettings updater);

}  // namespace quorix_app::context
