#include "app/context/permissions.hpp"

#include <array>

namespace quorix_app::context {
namespace {

struct Granted {
  std::string_view module;
  std::vector<std::string_view> operations;
  int grants_each = 1;
};

// Operations the pages use through the host, grouped by module. Window queries and the
// notification module's notify are reached by two permissions of the set, the dialog's
// message by three (message, ask and confirm share it).
std::vector<Granted> granted_operations() {
  return {
      {"app",
       {"name", "version", "identifier", "bundle_type", "framework_version", "supports_multiple_windows",
        "register_listener", "remove_listener"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu",
       {"new",
        "create_default",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "is_checked",
        "set_checked",
        "set_accelerator",
        "set_icon",
        "set_as_app_menu",
        "set_as_window_menu",
        "set_as_help_menu",
        "set_as_windows_menu"}},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"}},
      {"resources", {"close"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"window",
       {"get_all_windows",
        "title",
        "theme",
        "scale_factor",
        "inner_position",
        "outer_position",
        "inner_size",
        "outer_size",
        "is_fullscreen",
        "is_minimized",
        "is_maximized",
        "is_focused",
        "is_decorated",
        "is_resizable",
        "is_maximizable",
        "is_minimizable",
        "is_closable",
        "is_visible",
        "is_enabled",
        "is_always_on_top",
        "current_monitor",
        "primary_monitor",
        "monitor_from_point",
        "available_monitors",
        "cursor_position",
        "activity_name",
        "scene_identifier",
        "internal_toggle_maximize"},
       2},
      {"window", {"center", "close", "hide", "set_focus", "show", "start_dragging"}},
      {"dialog", {"message"}, 3},
      {"dialog", {"open"}},
      {"notification", {"notify"}, 2},
      {"notification",
       {"is_permission_granted", "request_permission", "permission_state", "check_permissions", "show",
        "batch", "cancel", "get_pending", "get_active", "remove_active", "register_action_types",
        "register_listener", "create_channel", "delete_channel", "list_channels"}},
      {"process", {"restart"}},
      {"shell", {"open"}},
      {"updater", {"check", "download", "install", "download_and_install"}},
  };
}

CommandGrant local_grant(std::optional<std::uint64_t> scope = std::nullopt) {
  CommandGrant g;
  g.origin.local = true;
  g.window_patterns.assign(std::begin(kGrantedWindowLabels), std::end(kGrantedWindowLabels));
  g.scope = scope;
  return g;
}

bool origin_matches(const GrantOrigin& origin, const CallSite& site) {
  if (origin.local) return site.local_origin;
  return !site.local_origin && wildcard_match(origin.remote_url_pattern, site.origin_url);
}

bool any_matches(const std::vector<std::string>& patterns, std::string_view text) {
  for (const auto& p : patterns)
    if (wildcard_match(p, text)) return true;
  return false;
}

bool grant_matches(const CommandGrant& g, const CallSite& site) {
  return origin_matches(g.origin, site) && (any_matches(g.window_patterns, site.window_label) ||
                                            any_matches(g.webview_patterns, site.webview_label));
}

std::string refused(std::string_view call_name) {
  return std::string(call_name) + " not allowed by the permission list";
}

bool url_in(const std::vector<nlohmann::json>& values, std::string_view url) {
  for (const auto& v : values) {
    if (!v.is_object()) continue;
    auto it = v.find("url");
    if (it != v.end() && it->is_string() && wildcard_match(it->get_ref<const std::string&>(), url))
      return true;
  }
  return false;
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Window labels carry no wildcard; they need no matcher.
  if (pattern.find_first_of("*?") == std::string_view::npos) return pattern == text;
  // match[j]: pattern prefix so far matches text prefix of length j.
  std::vector<char> match(text.size() + 1, 0), next(text.size() + 1, 0);
  match[0] = 1;
  for (std::size_t i = 0; i < pattern.size();) {
    std::fill(next.begin(), next.end(), 0);
    if (pattern[i] == '*') {
      bool cross = i + 1 < pattern.size() && pattern[i + 1] == '*';
      char carry = 0;
      for (std::size_t j = 0; j <= text.size(); ++j) {
        if (j > 0 && !cross && text[j - 1] == '/') carry = 0;
        carry = carry || match[j];
        next[j] = carry;
      }
      i += cross ? 2 : 1;
    } else {
      for (std::size_t j = 1; j <= text.size(); ++j) {
        bool one = pattern[i] == '?' ? text[j - 1] != '/' : text[j - 1] == pattern[i];
        next[j] = match[j - 1] && one;
      }
      i += 1;
    }
    match.swap(next);
  }
  return match[text.size()] != 0;
}

CommandPermissions build_command_permissions() {
  CommandPermissions t;
  for (const auto& group : granted_operations()) {
    for (auto op : group.operations) {
      std::string key = std::string(group.module) + "|" + std::string(op);
      auto& grants = t.allowed[key];
      bool shell_open = key == "shell|open";
      for (int i = 0; i < group.grants_each; ++i)
        grants.push_back(
            local_grant(shell_open ? std::optional<std::uint64_t>(kShellOpenScope) : std::nullopt));
    }
  }
  GrantScope open_scope;
  for (const char* url : {"https://*", "https://**", "http://*", "http://**", "x-apple.systempreferences:**"})
    open_scope.allow.push_back(nlohmann::json{{"url", url}});
  t.scopes.emplace(kShellOpenScope, std::move(open_scope));
  return t;
}

const CommandPermissions& command_permissions() {
  static const CommandPermissions table = build_command_permissions();
  return table;
}

Decision authorize(const CommandPermissions& table, std::string_view call_name, const CallSite& site) {
  Decision d;
  if (!call_name.starts_with(kHostOperationPrefix)) {
    d.own_command = true;
    // No grant ever covers a program command, so checking them is refusing them.
    d.allowed = site.local_origin && !table.check_app_commands;
    if (!d.allowed) d.error = refused(call_name);
    return d;
  }
  std::string key(call_name.substr(kHostOperationPrefix.size()));
  if (auto it = table.denied.find(key); it != table.denied.end()) {
    for (const auto& g : it->second)
      if (grant_matches(g, site)) {
        d.error = refused(call_name);
        return d;
      }
  }
  if (auto it = table.allowed.find(key); it != table.allowed.end())
    for (const auto& g : it->second)
      if (grant_matches(g, site)) d.grants.push_back(&g);
  d.allowed = !d.grants.empty();
  if (!d.allowed) d.error = refused(call_name);
  return d;
}

bool is_allowed(std::string_view window_label, std::string_view call_name) {
  return authorize(command_permissions(), call_name, CallSite::local(window_label)).allowed;
}

bool shell_open_allowed(const CommandPermissions& table, const std::vector<const CommandGrant*>& grants,
                        std::string_view url) {
  bool allowed = false;
  for (const auto* g : grants) {
    if (!g->scope) continue;
    auto it = table.scopes.find(*g->scope);
    if (it == table.scopes.end()) continue;
    if (url_in(it->second.deny, url)) return false;
    allowed = allowed || url_in(it->second.allow, url);
  }
  return allowed;
}

}  // namespace quorix_app::context
