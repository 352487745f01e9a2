// g++ 12 reports Asio's own frame allocator as a mismatched new/delete once a coroutine frame
// holds a large record; Asio allocates and frees the frames with the matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/account/remote_service.hpp"

#include <functional>

#include "core/account/authed_request.hpp"
#include "core/account/backend.hpp"
#include "core/account/region.hpp"
#include "core/runtime/logging.hpp"
#include "core/text/utf8.hpp"

namespace quorix_core::account {
namespace {

using boost::asio::awaitable;
constexpr std::string_view kRemoteServiceLog = "quorix_app::commands::remote_service";
constexpr const char* kServicesPath = "/api/v1/config/services";
constexpr const char* kPemuPath = "/api/v1/config/pemu_token";

const char* flag(bool present) { return present ? "true" : "false"; }

}  // namespace

std::expected<RemoteServiceConfig, std::string> parse_remote_service_config(std::string_view body) {
  auto parsed = config::parse_remote_service_config(body);
  if (!parsed) return std::unexpected(parsed.error().message());
  return std::move(*parsed);
}

nlohmann::ordered_json remote_service_config_to_json(const RemoteServiceConfig& remote) {
  return config::remote_service_config_to_json(remote);
}

void RemoteServiceState::set_sink(std::shared_ptr<RemoteConfigSink> sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

std::shared_ptr<RemoteConfigSink> RemoteServiceState::sink() const {
  std::lock_guard lock(mutex_);
  return sink_;
}

net::HttpClient RemoteServiceState::client() const {
  auto s = sink();
  return s ? s->http_client() : backend_http_client();
}

std::optional<RemoteServiceConfig> RemoteServiceState::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void RemoteServiceState::set_current(std::optional<RemoteServiceConfig> config) {
  std::lock_guard lock(mutex_);
  current_ = std::move(config);
}

void RemoteServiceState::update(const std::function<void(std::optional<RemoteServiceConfig>&)>& edit) {
  std::lock_guard lock(mutex_);
  edit(current_);
}

awaitable<RemoteConfigResult> RemoteServiceState::fetch() {
  std::function<awaitable<RemoteConfigResult>()> make = [this] { return fetch_real(); };
  return flight_.run(std::move(make));
}

RemoteConfigResult RemoteServiceState::install(const std::string& status, std::string_view raw_body) {
  const std::string body = text::from_utf8_lossy(raw_body);
  runtime::log::info(kRemoteServiceLog, "[fetch-remote] status={} body_len={}", status, body.size());
  auto parsed = parse_remote_service_config(body);
  if (!parsed) return std::unexpected("parse remote config: " + parsed.error());
  runtime::log::info(
      kRemoteServiceLog,
      "[fetch-remote] parsed asr_some={} llm_some={} dialog_some={} agent_some={} pemu_token_some={}",
      flag(parsed->asr.has_value()), flag(parsed->llm.has_value()), flag(parsed->dialog.has_value()),
      flag(parsed->agent.has_value()), flag(parsed->pemu_token.has_value()));

  set_current(*parsed);
  auto target = sink();
  if (target) {
    target->set_remote_config(*parsed);
    RemoteServiceConfig with_role = current().value_or(*parsed);
    if (target->apply_persisted_role(with_role)) {
      set_current(with_role);
      target->set_remote_config(with_role);
    }
  }
  return current().value_or(std::move(*parsed));
}

awaitable<RemoteConfigResult> RemoteServiceState::fetch_real() {
  QueryPairs query{{"region", detect_region()}};
  auto response = co_await authed_get(client(), kServicesPath, std::move(query));
  if (!response) co_return std::unexpected(std::move(response.error()));

  co_return install(response->status_text(), response->body);
}

std::expected<void, std::string> RemoteServiceState::install_pemu_token(std::string_view body) {
  auto token = config::parse_pemu_token(body);
  if (!token) return std::unexpected("parse pemu_token: " + token.error().message());
  {
    std::lock_guard lock(mutex_);
    if (current_) current_->pemu_token = *token;
  }
  if (auto target = sink()) target->set_pemu_token(*token);
  return {};
}

awaitable<std::expected<void, std::string>> RemoteServiceState::refresh_pemu_token() {
  QueryPairs query{{"region", detect_region()}};
  auto response = co_await authed_get(client(), kPemuPath, std::move(query));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return install_pemu_token(response->body);
}

}  // namespace quorix_core::account
