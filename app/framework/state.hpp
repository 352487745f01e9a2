#pragma once
// The one application state object every command receives.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/conversation/store.hpp"
#include "core/engine/engine.hpp"
#include "core/llm/test_connection.hpp"
#include "core/net/http_client.hpp"

namespace quorix_app::commands {
struct AccountState;
}

namespace quorix_app {

struct AppState {
  // The core engine (with the history store and the dictionary); every user holds this mutex
  // for one engine call at a time. Empty only in tests that run commands without an engine.
  std::mutex engine_mutex;
  std::optional<quorix_core::QuorixEngine> engine;

  // The microphone override chosen from the tray or the settings: a device name, or none for
  // the automatic choice.
  std::mutex selected_mic_mutex;
  std::optional<std::string> selected_mic;

  // The last install-skill request ({"slug", "version"}), kept until the front-end takes it.
  std::mutex pending_skill_mutex;
  std::optional<nlohmann::json> pending_skill_install;

  // Sign-in, the pending sign-in payload and the backend service configuration; null until
  // start-up sets them.
  commands::AccountState* account = nullptr;
  // The backend language-model endpoint of the stored service configuration (base address,
  // credential, model), three empty texts when none is stored. Called with `engine_mutex`
  // held; unset until the engine is up, which reads as three empty texts.
  std::function<quorix_core::llm::LlmEndpoint()> resolved_llm_params;
  // The HTTP client for commands' own calls; copies share its connections.
  quorix_core::net::HttpClient http;
  // The last turns of the voice-assistant conversation, refilled by every assistant start.
  std::shared_ptr<quorix_core::conversation::ConversationStore> assistant_conversation =
      quorix_core::conversation::ConversationStore::create();
};

// C++ mutexes are not poisoned by a thread that fails while holding them, so there is nothing
// to recover: this is a plain blocking lock, kept under one name for every shared mutex.
inline std::unique_lock<std::mutex> lock_or_recover(std::mutex& mutex) { return std::unique_lock(mutex); }

}  // namespace quorix_app
