#pragma once
// The one application state object every command receives.
#include <mutex>

namespace quorix_core::history {
class HistoryDb;
}

namespace quorix_app {

struct AppState {
  // Serialises every use of the engine's stores; commands hold it for their whole call.
  std::mutex engine_mutex;
  // The dictation history; null until the store is open.
  quorix_core::history::HistoryDb* history = nullptr;
};

}  // namespace quorix_app
