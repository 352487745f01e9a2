#pragma once
// The process's two normal ends: an exit request (the tray's quit, a restart) and the
// operating system's termination notice (SIGTERM, SIGINT). Both save the avatar position,
// release the on-device model and end with status 0 at once, without running destructors.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace quorix_app {
struct AppState;
}

namespace quorix_app::terminate {

// Set by the first exit path to run, so the cleanup runs once.
inline std::atomic<bool> CLEANUP_RAN{false};

// Work the running application adds to the cleanup (removing its discovery and socket files).
void add_exit_step(std::function<void()> step);

// Cleanup, then status 0. Returns (doing nothing) only when another path already runs it.
void run_cleanup_and_exit(AppState* state);

// Starts a new instance of this executable with `args` and then exits through the cleanup.
// The new instance waits for this one to be gone before it claims the single-instance socket.
// Returns the start error if the new instance could not be started (nothing ends then).
std::string restart(AppState* state, const std::vector<std::string>& args);

// The environment variable carrying the pid a restarted instance waits for.
inline constexpr const char* kRestartWaitEnv = "QUORIX_RESTART_WAIT_PID";
// In a restarted instance: waits (at most `seconds`) for the previous one to end.
void wait_for_previous_instance(int seconds = 10);

}  // namespace quorix_app::terminate
