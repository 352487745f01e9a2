#pragma once
// The one application state object every command receives.
#include <functional>
#include <mutex>

#include "core/llm/test_connection.hpp"
#include "core/net/http_client.hpp"

namespace quorix_core::history {
class HistoryDb;
}

namespace quorix_app::commands {
struct AccountState;
}

namespace quorix_app {

struct AppState {
  // Serialises every use of the engine's stores; commands hold it for their whole call.
  std::mutex engine_mutex;
  // The dictation history; null until the store is open.
  quorix_core::history::HistoryDb* history = nullptr;
  // Sign-in, the pending sign-in payload and the backend service configuration; null until
  // start-up sets them.
  commands::AccountState* account = nullptr;
  // The backend language-model endpoint of the stored service configuration (base address,
  // credential, model), three empty texts when none is stored. Called with `engine_mutex`
  // held; unset until the engine is up, which reads as three empty texts.
  std::function<quorix_core::llm::LlmEndpoint()> resolved_llm_params;
  // The HTTP client for commands' own calls; copies share its connections.
  quorix_core::net::HttpClient http;
};

}  // namespace quorix_app
