#pragma once
// Which of the host's own operations ("plugin:<module>|<operation>") each window's pages may
// call, and the check the bridge runs before every such call. The program's own commands
// are not in this table: from the local front-end they always pass to the dispatcher.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorix_app::context {

// Front-end call names of host operations begin with this; the rest is the operation key.
inline constexpr std::string_view kHostOperationPrefix = "plugin:";

// Where a grant applies: the application's own pages, or remote pages whose URL matches.
struct GrantOrigin {
  bool local = true;
  std::string remote_url_pattern;  // only when !local
};

struct CommandGrant {
  GrantOrigin origin;
  std::vector<std::string> window_patterns;   // matched against the calling window's label
  std::vector<std::string> webview_patterns;  // matched against the calling web view's label
  std::optional<std::uint64_t> scope;         // id into CommandPermissions::scopes
};

// Values the operation may (or may not) act on; for the shell's open: maps {"url": pattern}.
struct GrantScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct CommandPermissions {
  bool check_app_commands = false;
  // Operation key "<module>|<operation>" to its grants. An operation reached through several
  // permissions of the set holds one grant per permission.
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, GrantScope> scopes;
  std::map<std::string, GrantScope> module_scopes;
};

// The labels every grant names: the eight windows and two labels no window carries.
inline constexpr std::string_view kGrantedWindowLabels[] = {
    "assistant-panel",    "avatar-window",     "card-window",          "floating-bar", "hub",
    "meeting-detect-tip", "meeting-highlight", "meeting-live-caption", "meeting-mini", "onboarding"};

// The scope id attached to the shell's open operation.
inline constexpr std::uint64_t kShellOpenScope = 1;

// Builds the table; the process keeps one copy, see command_permissions().
CommandPermissions build_command_permissions();
const CommandPermissions& command_permissions();

struct CallSite {
  std::string_view window_label;
  std::string_view webview_label;  // equal to the window label when each window has one page
  bool local_origin = true;        // the page is part of the embedded front-end
  std::string_view origin_url;     // the page's origin when it is not local

  // A page of the embedded front-end in the window `label`.
  static CallSite local(std::string_view label) { return {label, label, true, {}}; }
};

struct Decision {
  bool allowed = false;
  bool own_command = false;                 // a program command, for the dispatcher
  std::vector<const CommandGrant*> grants;  // the grants that matched, for scope checks
  std::string error;                        // display text when refused
};

// The check for one call, by its front-end name: a host operation ("plugin:" names) needs
// a matching grant; a program command passes when it comes from the local front-end.
Decision authorize(const CommandPermissions& table, std::string_view call_name, const CallSite& site);

// Shorthand for a call from a local page of the window `window_label`.
bool is_allowed(std::string_view window_label, std::string_view call_name);

// Whether the shell's open operation, granted through `grants`, may open `url`: some scope
// of the grants allows it and none denies it.
bool shell_open_allowed(const CommandPermissions& table, const std::vector<const CommandGrant*>& grants,
                        std::string_view url);

// Wildcards: "**" matches any text, "*" any text without "/", "?" one character but "/".
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace quorix_app::context
