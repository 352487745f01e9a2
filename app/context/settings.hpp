#pragma once
// The host and plugin settings that are fixed at build time: deep links, updates, web-view
// security, application-wide switches, development and bundle settings.
#include <optional>
#include <string>
#include <vector>

#include "app/context/updater_settings.hpp"

namespace quorix_app::context {

struct DeepLinkSettings {
  std::vector<std::string> desktop_schemes;  // "quorix"
};

// Only these two plugins take settings; the others are configured in code when registered.
struct PluginSettings {
  DeepLinkSettings deep_link;
  UpdaterSettings updater;
};

struct FileScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::optional<bool> require_literal_leading_dot;
};

struct SecuritySettings {
  // No content-security policy is sent with any page, released or in development.
  std::optional<std::string> content_security_policy;
  std::optional<std::string> dev_content_security_policy;
  bool allow_policy_rewrite = true;
  bool freeze_prototype = false;
  bool isolate_frontend = false;  // pages call the back-end directly
  std::vector<std::pair<std::string, std::string>> extra_response_headers;
  // Local-file URLs are not served at all; the scope is recorded but has no effect.
  bool local_file_protocol = false;
  FileScope local_file_scope;
};

struct AppSwitches {
  bool private_window_api = true;  // transparent windows
  bool global_api_object = true;
  bool tray_icon_in_config = false;  // the shell builds the tray in code
  bool linux_app_id = false;
};

struct DevSettings {
  std::string dev_server_url;  // loopback, port 5173
  std::string frontend_dist;   // relative to the source tree
};

struct BundleSettings {
  std::vector<std::string> icons;
  std::vector<std::string> external_executables;
};

struct AppSettings {
  PluginSettings plugins;
  SecuritySettings security;
  AppSwitches switches;
  DevSettings dev;
  BundleSettings bundle;
};

// The built-in settings, with the updater taken from `updater` (see updater_settings.hpp).
AppSettings build_app_settings(UpdaterSettings updater);

}  // namespace quorix_app::context
