#pragma once
// Hands fetched service configurations and renewed real-time tokens to the core engine, each
// under the engine lock for the assignment only, and requests go through the engine's client.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/account/remote_service.hpp"
#include "core/engine/engine.hpp"

namespace quorix_app::commands {

class EngineRemoteSink final : public quorix_core::account::RemoteConfigSink {
 public:
  // `persisted_role` gives the assistant role the user chose, if any (the voice assistant
  // provides it); null means none.
  EngineRemoteSink(std::mutex& engine_mutex, quorix_core::QuorixEngine& engine,
                   std::function<std::optional<std::string>()> persisted_role = {});

  quorix_core::net::HttpClient http_client() override;
  void set_remote_config(const quorix_core::account::RemoteServiceConfig& config) override;
  void set_pemu_token(const quorix_core::account::PemuToken& token) override;
  bool apply_persisted_role(quorix_core::account::RemoteServiceConfig& config) override;

 private:
  std::mutex& engine_mutex_;
  quorix_core::QuorixEngine& engine_;
  std::function<std::optional<std::string>()> persisted_role_;
};

}  // namespace quorix_app::commands
