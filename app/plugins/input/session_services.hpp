#pragma once
// What the shortcut actions need of the dictation layer and the voice assistant, as one small
// interface: those layers implement it when they land; until then `unavailable_sessions()`
// answers for them. Also the two counters the dictation layer shares with the shortcut machine.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/framework/app_handle.hpp"

namespace quorix_app::plugins::input {

// Raised for every dictation start the machine asks for (and by an assistant upgrade), so a
// start that was overtaken gives itself up.
inline std::atomic<std::uint64_t> PENDING_DICTATION_GEN{0};
// Raised whenever the floating bar is shown for a new press cycle, so a late hide of an older
// cycle can tell it is stale.
inline std::atomic<std::uint64_t> HIDE_GENERATION{0};

// Set while the floating bar offers to copy a text that could not be inserted: nothing but the
// user (or the next dictation) may take that text away by hiding the bar.
inline std::atomic<bool> COPY_DIALOG_OPEN{false};
// Hides the floating bar unless it holds such a text.
void hide_floating_bar_unless_copying(const AppHandle& app);

using SessionResult = std::expected<void, std::string>;

// The counters and slots the developer diagnostics print.
struct SessionSnapshot {
  std::uint64_t assistant_generation = 0;
  bool assistant_active = false;  // the assistant's running flag
  bool assistant_held = false;    // its session slot holds a session
  bool dictation_held = false;    // the dictation slot holds a dictation
};

class SessionServices {
 public:
  virtual ~SessionServices() = default;

  // Ends the assistant and/or the dictation, whichever runs; true when anything did.
  virtual boost::asio::awaitable<bool> try_end_any_active(const AppHandle& app) = 0;
  // Starts a dictation in `mode` ("transcript" or "translation") from the microphone; gives up
  // (and still succeeds) when PENDING_DICTATION_GEN moved past `ticket` meanwhile. A start that
  // fails has shown why on the floating bar ("session:failure") before it answers.
  virtual boost::asio::awaitable<SessionResult> session_begin_inner(std::uint64_t ticket,
                                                                    const AppHandle& app,
                                                                    std::string mode) = 0;
  virtual boost::asio::awaitable<SessionResult> session_end_inner(const AppHandle& app) = 0;
  virtual boost::asio::awaitable<SessionResult> session_cancel_inner_with_hide(const AppHandle& app,
                                                                               bool hide) = 0;
  virtual void session_switch_mode_inner(const AppHandle& app, std::string mode) = 0;
  // Drops the running dictation without any event.
  virtual void force_end_active_session() = 0;

  virtual boost::asio::awaitable<SessionResult> assistant_begin_inner(
      const AppHandle& app, std::optional<std::string> greeting, std::optional<std::string> session_id) = 0;
  virtual boost::asio::awaitable<SessionResult> assistant_end_public(const AppHandle& app) = 0;
  // The agent-workspace session selected now, if any.
  virtual std::optional<std::string> current_bram_session() = 0;
  virtual SessionSnapshot snapshot() = 0;
};

// Until the dictation layer and the assistant exist: starting either fails with a clear
// text, ending and cancelling find nothing to end (the cancel still reports the idle state).
std::shared_ptr<SessionServices> unavailable_sessions();

}  // namespace quorix_app::plugins::input
