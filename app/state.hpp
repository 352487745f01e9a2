#pragma once
// The one application state object every command receives.
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/engine.hpp"

namespace quorix_app {

struct AppState {
  // The core engine; every user holds this mutex for one engine call at a time. Empty only in
  // tests that exercise commands without an engine.
  std::mutex engine_mutex;
  std::optional<quorix_core::QuorixEngine> engine;

  // The microphone override chosen from the tray or the settings: a device name, or none for
  // the automatic choice.
  std::mutex selected_mic_mutex;
  std::optional<std::string> selected_mic;

  // The last sign-in callback payload, kept until the front-end collects it.
  std::mutex pending_oauth_mutex;
  std::optional<nlohmann::json> pending_oauth_callback;

  // The last install-skill request ({"slug", "version"}), kept until the front-end takes it.
  std::mutex pending_skill_mutex;
  std::optional<nlohmann::json> pending_skill_install;
};

// C++ mutexes are not poisoned by a thread that fails while holding them, so there is nothing
// to recover: this is a plain blocking lock, kept under one name for every shared mutex.
inline std::unique_lock<std::mutex> lock_or_recover(std::mutex& mutex) { return std::unique_lock(mutex); }

}  // namespace quorix_app
