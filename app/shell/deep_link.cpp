#include "app/shell/deep_link.hpp"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/account_state.hpp"
#include "app/framework/state.hpp"
#include "app/framework/windows.hpp"
#include "app/plugins/input/hotkey.hpp"
#include "app/framework/window_host.hpp"
#include "app/shell/hand_over.hpp"
#include "app/shell/shortcut_argument.hpp"
#include "core/serde/json_tree.hpp"
#include "core/text/bytes.hpp"
#include "core/text/log_text.hpp"
#include "core/text/percent.hpp"

namespace quorix_app::deep_link {
namespace {

namespace text = quorix_core::text;

// A link is logged only as far as its first bytes; whoever opens it controls the rest.
constexpr std::size_t kShownUrlBytes = 200;

void trace(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

template <typename Value>
void store(std::mutex& mutex, std::optional<Value>& slot, const Value& value) {
  std::lock_guard lock(mutex);
  slot = value;
}

void install_skill(const AppHandle& app, const std::map<std::string, std::string>& q) {
  auto get = [&](const char* k) {
    auto it = q.find(k);
    return it == q.end() ? std::string() : it->second;
  };
  std::string slug = get("slug"), version = get("version");
  if (slug.empty() || version.empty()) {
    trace("[deep-link] install-skill missing slug/version");
    return;
  }
  nlohmann::json payload{{"slug", slug}, {"version", version}};
  if (app.state) store(app.state->pending_skill_mutex, app.state->pending_skill_install, payload);
  app.emit_event("skill:install-request", payload);
  trace(fmt::format("[deep-link] install-skill queued slug={} version={}", text::escape_for_log(slug),
                    text::escape_for_log(version)));
  windows::bring_hub_forward(app);
}

// Checks the callback's shape before it may use up the pending sign-in; the account code then
// takes the sign-in, builds the payload and announces it.
void auth_callback(const AppHandle& app, std::string_view query) {
  auto q = text::decode_form_query(query);
  auto user = q.find("user");
  if (q.find("access_token") == q.end() || q.find("refresh_token") == q.end() || user == q.end()) return;
  if (!quorix_core::serde::parse_json_tree(user->second)) return;
  // Any web page can open a quorix:// link; only a sign-in this process started may finish.
  if (!app.state || !app.state->account || !commands::handle_oauth_deep_link(*app.state->account, query))
    trace("[deep-link] auth callback ignored: no sign-in pending");
}

}  // namespace

std::expected<ParsedUrl, std::string> parse_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || !valid_scheme(url.substr(0, colon)))
    return std::unexpected("relative URL without a base");
  ParsedUrl p;
  p.scheme = text::to_ascii_lower_bytes(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    p.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (auto port = authority.rfind(':'); port != std::string_view::npos) {
      auto digits = authority.substr(port + 1);
      for (char c : digits)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::unexpected("invalid port number");
      authority = authority.substr(0, port);
    }
    for (char c : authority)
      if (static_cast<unsigned char>(c) <= 0x20 || c == '<' || c == '>' || c == '\\' || c == '%' ||
          c == '^' || c == '|')
        return std::unexpected("invalid domain character");
    p.host = text::to_ascii_lower_bytes(authority);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  p.path = std::string(rest);
  return p;
}

std::string without_query(std::string_view url) {
  auto end = url.find_first_of("?#");
  return std::string(url.substr(0, end));
}

void handle_deep_link(const AppHandle& app, std::string_view url) {
  std::string shown = without_query(url);
  trace("[deep-link] handle_deep_link called with: " + text::escape_for_log(shown, kShownUrlBytes));
  auto parsed = parse_url(url);
  if (!parsed) {
    trace("[deep-link] URL parse error: " + parsed.error());
    return;
  }
  if (parsed->host == "install-skill") {
    install_skill(app, text::decode_form_query(parsed->query));
  } else if (parsed->host == "auth" && parsed->path == "/callback") {
    auth_callback(app, parsed->query);
  }
}

void on_second_launch(const AppHandle& app, const std::vector<std::string>& launch_args) {
  // The launcher's permission from the desktop to take the focus travels as one more argument;
  // it is the desktop's, never the user's, so it is neither logged nor taken for a link.
  std::vector<std::string> args;
  std::string activation_token;
  for (const auto& a : launch_args) {
    if (a.starts_with(single_instance::kActivationTokenOption))
      activation_token = a.substr(single_instance::kActivationTokenOption.size());
    else
      args.push_back(a);
  }
  std::string list = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) list += ", ";
    std::string shown = args[i].starts_with("quorix://") ? without_query(args[i]) : args[i];
    list += '"' + text::escape_for_log(shown) + '"';
  }
  trace("[single-instance] secondary launch with args: " + list + "]");
  // A desktop key binding's shortcut: the keys of the field in front stay where they are, so the
  // hub does not come forward.
  if (auto shortcut = shortcut_argument::parse(args); !shortcut || *shortcut) {
    if (shortcut)
      plugins::input::press_configured_shortcut((*shortcut)->translation
                                                    ? plugins::input::ShortcutSlot::Translation
                                                    : plugins::input::ShortcutSlot::Dictation,
                                                (*shortcut)->down);
    else
      trace("[single-instance] " + text::escape_for_log(shortcut.error()));
    return;
  }
  if (!activation_token.empty() && app.windows) app.windows->use_activation_token(activation_token);
  windows::bring_hub_forward(app);
  for (const auto& a : args)
    if (a.size() > 8 && a.starts_with("quorix://")) handle_deep_link(app, a);
}

void on_open_url(const AppHandle& app, std::string_view payload) {
  auto parsed = quorix_core::serde::parse_json_tree(payload);
  if (!parsed || !parsed->is_array()) return;
  const auto& urls = *parsed;
  for (const auto& u : urls)
    if (!u.is_string()) return;
  trace(fmt::format("[deep-link] on_open_url received {} URL(s)", urls.size()));
  for (const auto& u : urls) {
    auto link = u.get<std::string>();
    trace("[deep-link]   url = " + text::escape_for_log(without_query(link)));
    handle_deep_link(app, link);
  }
}

}  // namespace quorix_app::deep_link
