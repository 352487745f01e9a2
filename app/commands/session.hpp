#pragma once
// Dictation sessions as the application runs them: the one process-wide slot of the running
// dictation and its counters, the start (context, mute, service configuration, engine, bar,
// microphone), the listener that turns the worker's events into page events, insertion and
// history, and the end, cancel, forced end and mode switch.
//
//   auto sessions = session::dictation_services();   // what the shortcut machine talks to
//   co_await session::session_begin_inner(app, "transcript", std::nullopt,
//                                         session::AudioSourceKind::NativeMic, ticket);
//   co_await session::session_end_inner(app);   // the worker finishes with the audio it has
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/commands/microphone.hpp"
#include "app/plugins/audio/audio_types.hpp"
#include "app/plugins/audio/source.hpp"
#include "app/plugins/input/session_services.hpp"
#include "app/framework/app_handle.hpp"
#include "core/context/context.hpp"
#include "core/engine/session.hpp"
#include "core/runtime/watch.hpp"

namespace quorix_app::commands::session {

using quorix_app::plugins::input::HIDE_GENERATION;
using quorix_app::plugins::input::PENDING_DICTATION_GEN;

// The microphone's owner (shared with the voice assistant) as this layer names it.
using microphone::active_session;
using microphone::active_session_mutex;
using microphone::ActiveSession;
using microphone::ASSISTANT_ACTIVE;
using microphone::AudioSourceKind;
using microphone::FORCE_ENDED;
using microphone::forward_levels;
using microphone::kind_name;

// Whether the running (or last) dictation muted the output itself. Only such a mute is undone:
// an output the user had muted stays muted.
inline std::atomic<bool> MUTED_BY_DICTATION{false};

// A text a dictation inserted, once its history row exists: the edit monitor follows it from
// here. `context` is the focused field as captured right before the insertion.
struct InsertedText {
  std::string text;
  std::int64_t history_id = 0;
  std::optional<quorix_core::context::AppContext> context;
};
using InsertedTextObserver = std::function<void(const AppHandle& app, const InsertedText& inserted)>;
// One observer for the process; called on the listener's task after a transcript's history row
// was written. Setting none removes it.
void set_inserted_text_observer(InsertedTextObserver observer);

using Result = std::expected<void, std::string>;

// Starts one dictation; see the header comment. Errors: "Microphone is in use by assistant",
// the engine's begin error text, "microphone capture start failed: <cause>". A start overtaken
// by a cancel, a newer start or the assistant gives itself up and still succeeds.
// `level_window` names a window that shows the microphone's level besides the floating bar.
boost::asio::awaitable<Result> session_begin_inner(AppHandle app, std::string mode,
                                                   std::optional<quorix_core::context::AppContext> context,
                                                   AudioSourceKind source,
                                                   std::optional<std::uint64_t> expected_gen,
                                                   std::optional<std::string> level_window = std::nullopt);

// Empties the slot; the worker finishes with the audio it has and its text is still inserted.
boost::asio::awaitable<Result> session_end_inner(AppHandle app);
// Empties the slot and moves both counters: the cancelled dictation's text is not inserted.
boost::asio::awaitable<Result> session_cancel_inner_with_hide(AppHandle app, bool hide);
// For the voice assistant: empties the slot without an event, a mute change or a sound.
void force_end_active_session();
bool has_active_session();
void session_switch_mode_inner(const AppHandle& app, std::string_view mode);
// Ends the assistant (first) and the dictation, whichever runs; true when anything did
// (session_services.cpp).
boost::asio::awaitable<bool> try_end_any_active(AppHandle app);

// Why a dictation failed, as a short code the floating bar turns into a sentence of the
// interface's language: "no_route", "network", "relay_lost", "model", "paste_not_taken",
// "assistant_busy", "microphone" (the capture's own cause goes with it), "unknown".
std::string_view failure_reason(std::string_view message);
// Tells the user that the current dictation failed: one error line naming the reason, the bar
// shown with "session:failure" {"reason", "message"} (which also returns the shortcut machine to
// idle), and a hide of its own once the page had time to show it, in case the page cannot.
void report_failure(const AppHandle& app, std::string_view message);

// Undoes the output mute only when a dictation set it.
void restore_mute();

// What the shortcut machine uses: the functions above and the assistant's (session_services.cpp,
// where the two sessions meet).
std::shared_ptr<plugins::input::SessionServices> dictation_services();

}  // namespace quorix_app::commands::session
