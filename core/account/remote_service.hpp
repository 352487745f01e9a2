#pragma once
// The backend service configuration of the signed-in user: fetched through the authenticated
// GET with the `region` query, kept as the application's current copy and handed to the core
// engine. The full fetch is single-flight: overlapping callers share one request and its
// result; a leader that is abandoned frees the slot, so the next caller fetches anew. The
// real-time service token can be renewed alone (not single-flight).
//
//   RemoteServiceState remote;                 // one per application state
//   remote.set_sink(engine_adaptor);           // where configurations and tokens go
//   auto cfg = co_await remote.fetch();        // RemoteServiceConfig or the error text
//   auto ok = co_await remote.refresh_pemu_token();
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/account/remote_service_types.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/single_flight.hpp"

namespace quorix_core::account {

// What a fetched configuration reaches besides the copy kept here: the core engine and the
// user's assistant role. Called without any lock of this module held.
class RemoteConfigSink {
 public:
  virtual ~RemoteConfigSink() = default;
  // The HTTP client the requests go through (the engine's shared client).
  virtual net::HttpClient http_client() = 0;
  virtual void set_remote_config(const RemoteServiceConfig& config) = 0;
  // Replaces the token in the engine's configuration; discarded when it holds none.
  virtual void set_pemu_token(const PemuToken& token) = 0;
  // Writes the persisted assistant role into `config`; false when nothing was written.
  virtual bool apply_persisted_role(RemoteServiceConfig& config) = 0;
};

using RemoteConfigResult = std::expected<RemoteServiceConfig, std::string>;

class RemoteServiceState {
 public:
  void set_sink(std::shared_ptr<RemoteConfigSink> sink);

  // The current copy; none until the first successful fetch.
  std::optional<RemoteServiceConfig> current() const;
  // Replaces the current copy (the assistant's role selection edits it between fetches).
  void set_current(std::optional<RemoteServiceConfig> config);
  // Edits the current copy in place under this state's lock alone.
  void update(const std::function<void(std::optional<RemoteServiceConfig>&)>& edit);

  // Errors: the authenticated GET's texts, "read body from /api/v1/config/services: <reason>",
  // "parse remote config: <reader>". A failure changes nothing.
  boost::asio::awaitable<RemoteConfigResult> fetch();

  // Renews the real-time token alone. Errors: the authenticated GET's texts,
  // "parse pemu_token: <reader>". A failure changes nothing.
  boost::asio::awaitable<std::expected<void, std::string>> refresh_pemu_token();

 private:
  boost::asio::awaitable<RemoteConfigResult> fetch_real();
  // The leader's work once the body is in: parse, keep, hand on.
  RemoteConfigResult install(const std::string& status, std::string_view raw_body);
  std::expected<void, std::string> install_pemu_token(std::string_view body);
  std::shared_ptr<RemoteConfigSink> sink() const;
  net::HttpClient client() const;

  mutable std::mutex mutex_;
  std::optional<RemoteServiceConfig> current_;
  std::shared_ptr<RemoteConfigSink> sink_;
  runtime::SingleFlight<RemoteConfigResult> flight_;
};

// Reads the body of "/api/v1/config/services" strictly: a key given twice is an error.
std::expected<RemoteServiceConfig, std::string> parse_remote_service_config(std::string_view body);
// The front-end's form: the seven keys in order, absent ones as null.
nlohmann::ordered_json remote_service_config_to_json(const RemoteServiceConfig& config);

}  // namespace quorix_core::account
