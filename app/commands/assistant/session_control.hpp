#pragma once
// What the role switch needs of the voice-assistant session: whether one runs, ending it,
// whether the ended one is still cleaning up, and starting a new voice session. Start-up
// installs the real operations; until then the hooks answer as a process without assistant
// sessions (nothing runs, nothing is cleaning up, a start fails with a clear text).
#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace quorix_app {
struct AppState;
struct AppHandle;
}  // namespace quorix_app

namespace quorix_app::commands::assistant {

struct AssistantSessionHooks {
  // Whether a session is active now.
  std::function<bool()> is_active;
  // Ends the running session without waiting for its cleanup; the outcome is not looked at.
  std::function<void(AppHandle* app)> end_public;
  // Whether a session that was ended is still cleaning up.
  std::function<bool()> cleanup_pending;
  // Starts a voice session on the microphone (no greeting, no agent session); the error text
  // when it does not start.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(AppHandle* app, AppState* state)>
      begin_voice;
  // How long a switch waits for an ended session's cleanup, looking again at every step.
  std::chrono::milliseconds cleanup_wait{2000};
  std::chrono::milliseconds cleanup_poll{30};
};

// The text a start gives while no session support is installed.
inline constexpr const char* kNoAssistantSessions = "voice assistant sessions are not available";

// The hooks as they answer without any session support.
AssistantSessionHooks default_assistant_session_hooks();

// Replaces the process-wide hooks (start-up, and tests that script a session).
void set_assistant_session_hooks(AssistantSessionHooks hooks);
// A copy of the current hooks.
AssistantSessionHooks assistant_session_hooks();

}  // namespace quorix_app::commands::assistant
