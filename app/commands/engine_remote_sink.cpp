#include "app/commands/engine_remote_sink.hpp"

#include "core/account/backend.hpp"

namespace quorix_app::commands {

EngineRemoteSink::EngineRemoteSink(std::mutex& engine_mutex, quorix_core::QuorixEngine& engine,
                                   std::function<std::optional<std::string>()> persisted_role)
    : engine_mutex_(engine_mutex), engine_(engine), persisted_role_(std::move(persisted_role)) {}

quorix_core::net::HttpClient EngineRemoteSink::http_client() {
  std::lock_guard lock(engine_mutex_);
  const auto& client = engine_.http_client();
  return client ? *client : quorix_core::account::backend_http_client();
}

void EngineRemoteSink::set_remote_config(const quorix_core::account::RemoteServiceConfig& config) {
  std::lock_guard lock(engine_mutex_);
  engine_.set_remote_config(config);
}

void EngineRemoteSink::set_pemu_token(const quorix_core::account::PemuToken& token) {
  std::lock_guard lock(engine_mutex_);
  engine_.set_pemu_token(token);
}

bool EngineRemoteSink::apply_persisted_role(quorix_core::account::RemoteServiceConfig& config) {
  if (!persisted_role_) return false;
  auto role = persisted_role_();
  if (!role) return false;
  return quorix_core::config::write_dialog_role(config, *role);
}

}  // namespace quorix_app::commands
