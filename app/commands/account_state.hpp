#pragma once
// What the account commands share through the application state: the pending sign-in payload
// the front-end collects, the backend service configuration, the browser, and the start-up's
// hooks for front-end events and the hub window.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/platform/browser.hpp"
#include "core/account/oauth_listener.hpp"
#include "core/account/remote_service.hpp"

namespace quorix_app::commands {

struct AccountState {
  // The last accepted sign-in's payload until the front-end collects it.
  std::mutex pending_oauth_mutex;
  std::optional<nlohmann::ordered_json> pending_oauth;

  quorix_core::account::RemoteServiceState remote;

  std::shared_ptr<platform::BrowserOpener> browser = platform::system_browser();
  quorix_core::account::OAuthListenerOptions listener_options;
  // The browser sign-in in progress: one at a time, a new one replaces it (its listener stops).
  std::mutex sign_in_mutex;
  std::shared_ptr<quorix_core::account::OAuthCallbackListener> sign_in;

  // Sends an event to every window; set by start-up once the bridge runs.
  std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
  // Shows the hub and gives it focus.
  std::function<void()> show_hub;
  // Whether the interface is in Chinese, for the page the browser gets back.
  std::function<bool()> chinese_interface;

  AccountState() = default;
  AccountState(const AccountState&) = delete;
  AccountState& operator=(const AccountState&) = delete;
  // A sign-in still listening would deliver to this object.
  ~AccountState() {
    if (sign_in) sign_in->stop();
  }
};

// Takes the query after "/callback?": builds the payload, keeps it for the front-end, emits
// "auth:oauth-callback" and brings the hub forward. A query missing anything required changes
// nothing. The caller has already checked that a sign-in was pending.
void handle_oauth_localhost_callback(AccountState& account, std::string_view query);

// The `quorix://auth/callback?...` deep link: accepted only while a sign-in started by this
// process is pending (and then it ends that sign-in). False when refused.
bool handle_oauth_deep_link(AccountState& account, std::string_view query);

}  // namespace quorix_app::commands
