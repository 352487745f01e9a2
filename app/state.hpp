#pragma once
// The one application state object every command receives.
#include <mutex>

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
};

}  // namespace quorix_app
