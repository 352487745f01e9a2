#pragma once
// The voice assistant's sessions: the process-wide state that says whether a session exists,
// the start (`assistant_begin_inner`), the end from anywhere (`assistant_end_public`), the undo
// of a half-done start, the guard of a session task that dies, and the session loop.
//
// Ownership runs through ASSISTANT_GENERATION: a start claims an even value by setting its low
// bit; exactly one of the session's own clean-up, `rollback_begin_failure` or the panic guard
// makes it even again. While it is odd no other session can start.
//
//   auto begun = co_await assistant_begin_inner(app, state, std::nullopt, std::nullopt, false, true);
//   co_await assistant_end_public(app);   // never fails; "idle" reaches the pages either way
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/commands/microphone.hpp"
#include "app/plugins/audio/audio_types.hpp"
#include "app/plugins/audio/source.hpp"
#include "app/plugins/audio/tts_playback.hpp"
#include "app/framework/app_handle.hpp"
#include "core/asr/route.hpp"
#include "core/dialog/dialog_handle.hpp"
#include "core/runtime/channel.hpp"

namespace quorix_app {
struct AppState;
}

namespace quorix_app::commands::assistant {

// The microphone's owner, shared with the dictation layer (which refuses to start while
// ASSISTANT_ACTIVE is set).
using microphone::ASSISTANT_ACTIVE;
using microphone::ASSISTANT_GENERATION;
using microphone::AudioSourceKind;
inline std::atomic<bool> MIC_MUTED{false};
inline std::atomic<bool> SPEAKER_MUTED{false};

// The running session's resources. Dropping it stops the speech output, closes both queues (the
// session task ends once its typed-text queue closes) and stops or detaches the capture.
struct ActiveAssistant {
  std::unique_ptr<plugins::audio::SpeechPlayback> speech;
  std::string session_id;
  plugins::audio::ChunkSender audio_tx;
  quorix_core::runtime::mpsc::Sender<std::string> text_tx;
  std::unique_ptr<plugins::audio::AudioSource> capture;
  AudioSourceKind kind = AudioSourceKind::NativeMic;
};

// Hold the mutex only to look at, fill or empty the slot, never across an await.
std::mutex& active_assistant_mutex();
std::optional<ActiveAssistant>& active_assistant();  // with active_assistant_mutex() held

std::optional<std::string> current_bram_session();
void set_current_bram_session(std::string id);

// The time limits of sessions; tests shrink them.
struct AssistantLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds bot_ready{std::chrono::seconds(10)};
  std::chrono::milliseconds idle{std::chrono::seconds(120)};
  std::chrono::milliseconds read_idle{std::chrono::seconds(300)};
  std::chrono::milliseconds reconnect_poll{20};
  int reconnect_polls = 100;
  std::chrono::milliseconds tool_poll{30};
};
AssistantLimits limits();
void set_limits(AssistantLimits limits);

// "macOS <version> (x86_64)": the text the dialog service expects; this desktop has no
// version tool, so the version is empty.
std::string get_platform_info();

using Result = std::expected<void, std::string>;

// Where the assistant's speech is recognised for a voice session.
quorix_core::asr::AssistantAsrRoute assistant_asr_route();
// Loads the on-device recogniser on a blocking thread without waiting; a failure is only logged.
void prewarm_on_device_recogniser(std::string language);

// Starts a session: voice (capture, speech output, bar and avatar) or typed (`text_mode`); the
// audio comes from a companion device when `companion`. Errors are the texts the front-end shows.
boost::asio::awaitable<Result> assistant_begin_inner(AppHandle app, AppState& state,
                                                     std::optional<std::string> greeting,
                                                     std::optional<std::string> session_id, bool companion,
                                                     bool text_mode);

// Ends the running session, or only reports "idle" when there is none. Never fails.
boost::asio::awaitable<Result> assistant_end_public(AppHandle app);
// The same, for callers off the runtime.
void assistant_end_now(const AppHandle& app);

// Gives the role switch these sessions (start-up; until then it sees none).
void install_session_hooks();

// Undoes a start that claimed the generation and showed its windows but could not start audio.
void rollback_begin_failure(const AppHandle& app, const std::string& reason);

// Armed by the session task; if the task dies with the generation still its own, it gives the
// assistant back (no events, no windows).
class PanicCleanupGuard {
 public:
  explicit PanicCleanupGuard(std::uint64_t generation) : generation_(generation) {}
  PanicCleanupGuard(const PanicCleanupGuard&) = delete;
  PanicCleanupGuard& operator=(const PanicCleanupGuard&) = delete;
  ~PanicCleanupGuard();
  void disarm() { armed_ = false; }

 private:
  std::uint64_t generation_;
  bool armed_ = true;
};

// ---- the session loop ----------------------------------------------------------------------

}  // namespace quorix_app::commands::assistant

namespace quorix_core::dialog {
class RtviClient;
}
namespace quorix_core::conversation {
class ConversationStore;
}

namespace quorix_app::commands::assistant {

struct SessionHandOver {
  std::string session_id;
  quorix_core::runtime::mpsc::Receiver<plugins::audio::PcmChunk> mic_rx;
  quorix_core::runtime::mpsc::Receiver<std::string> text_rx;
  quorix_core::runtime::mpsc::Receiver<quorix_core::dialog::DialogOutbound> outbound_rx;
  quorix_core::runtime::mpsc::Sender<quorix_core::dialog::DialogOutbound> outbound_tx;
  std::shared_ptr<quorix_core::conversation::ConversationStore> conversation;
  std::uint64_t generation = 0;
};

// Drives one session until it ends, then cleans up; see session_loop.cpp.
boost::asio::awaitable<void> assistant_session_task(AppHandle app,
                                                    std::unique_ptr<quorix_core::dialog::RtviClient> dialog,
                                                    SessionHandOver hand_over);

// Queues typed text for the running session. Errors: "empty text", "assistant not active",
// "send_text channel: channel closed".
boost::asio::awaitable<Result> assistant_send_text(std::string text);

namespace testing {
// Puts the process-wide state back to its start: idle, unmuted, no conversation chosen.
void reset();
// Session and close tasks still running (a test waits for none before it ends).
int live_session_tasks();
}  // namespace testing

}  // namespace quorix_app::commands::assistant
