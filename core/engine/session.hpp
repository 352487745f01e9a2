#pragma once
// The values that travel between the application and a dictation worker: the mode, the
// request, the states, the events, the handle on the session's three channels, the worker's
// own record and the accumulation of recognised text.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/context/context.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/watch.hpp"

namespace quorix_core::session {

// The mode of a running dictation; the application may switch it while the dictation runs.
struct SessionMode {
  enum class Kind { Transcript, Translation };
  Kind kind = Kind::Transcript;
  // Translation only; empty means the configured translation target.
  std::string target_language;

  static SessionMode transcript() { return {}; }
  static SessionMode translation(std::string target = {}) { return {Kind::Translation, std::move(target)}; }
  // What the application builds from a requested mode text: exactly "translation" translates
  // (into the configured target), anything else transcribes.
  static SessionMode from_request(std::string_view mode);

  bool operator==(const SessionMode&) const = default;
};

// "transcript" or "translation": also the mode name stored in the history.
std::string_view mode_name(const SessionMode& mode);

// The request of one dictation.
struct SessionParams {
  SessionMode mode;
  std::optional<context::AppContext> context;  // captured when the dictation started
};

enum class SessionState : std::uint8_t {
  Idle,
  ConnectingAsr,
  Recording,
  FinalizingAsr,
  Correcting,
  PreparingPaste,
  Pasting,
  RestoringClipboard,
  Completed,
  Failed,
};

// The front-end's lower-case names, indexed by the state's number.
inline constexpr std::string_view kSessionStateNames[] = {
    "idle",    "connecting_asr",      "recording", "finalizing_asr", "correcting", "preparing_paste",
    "pasting", "restoring_clipboard", "completed", "failed",
};

inline std::string_view state_name(SessionState state) {
  return kSessionStateNames[static_cast<std::size_t>(state)];
}

// ---- events, in the order of their variants ---------------------------------------------

struct Ready {  // sent right after the state becomes Recording
  bool operator==(const Ready&) const = default;
};
struct StateChanged {
  SessionState state = SessionState::Idle;
  bool operator==(const StateChanged&) const = default;
};
struct InterimText {
  std::string text;
  bool operator==(const InterimText&) const = default;
};
struct InterimCorrected {
  std::string text;
  bool operator==(const InterimCorrected&) const = default;
};
struct FinalText {  // the text to insert
  std::string text;
  bool operator==(const FinalText&) const = default;
};
// The dictation finished: the data of its history row.
struct SessionCompleted {
  std::string asr_text;
  std::string refined_text;
  std::string mode;  // "transcript" or "translation"
  std::optional<context::AppContext> context;
  std::optional<std::string> error_message;
  std::uint64_t duration_ms = 0;
  std::uint32_t char_count = 0;
  std::uint32_t word_count = 0;
  // The dictionary words the correction prompt carried: the ones whose use is counted.
  std::vector<std::string> dictionary_used;
  bool operator==(const SessionCompleted&) const = default;
};
struct Error {  // the dictation failed
  std::string message;
  bool operator==(const Error&) const = default;
};

using SessionEvent =
    std::variant<Ready, StateChanged, InterimText, InterimCorrected, FinalText, SessionCompleted, Error>;

// One PCM chunk: 20 ms of 16 kHz mono, little-endian signed 16-bit (640 bytes).
using AudioFrame = std::vector<std::uint8_t>;

inline constexpr std::size_t kEventQueueCapacity = 256;
inline constexpr std::size_t kAudioQueueCapacity = 1024;

// The application's ends of a dictation's channels. Dropping the audio sender closes the
// audio queue, after which the worker finishes on its own; the mode sender switches the mode
// of the running dictation. The event queue yields the worker's events in the order sent and
// ends once the worker is gone.
class SessionHandle {
 public:
  SessionHandle(runtime::mpsc::Receiver<SessionEvent> events, runtime::mpsc::Sender<AudioFrame> audio_tx,
                runtime::watch::Sender<SessionMode> mode_tx)
      : events(std::move(events)), audio_tx_(std::move(audio_tx)), mode_tx_(std::move(mode_tx)) {}

  runtime::mpsc::Receiver<SessionEvent> events;

  // Each sender may be taken once. Taking one again is a programming error and throws
  // std::logic_error "audio_tx already taken" / "mode_tx already taken".
  runtime::mpsc::Sender<AudioFrame> take_audio_tx();
  runtime::watch::Sender<SessionMode> take_mode_tx();

  bool has_audio_tx() const { return audio_tx_.has_value(); }
  bool has_mode_tx() const { return mode_tx_.has_value(); }

 private:
  std::optional<runtime::mpsc::Sender<AudioFrame>> audio_tx_;
  std::optional<runtime::watch::Sender<SessionMode>> mode_tx_;
};

// The worker's record of one dictation; its id starts every worker log line, in brackets.
struct Session {
  std::string id;  // random version-4 UUID, lower-case with hyphens
  SessionMode mode;
  std::chrono::steady_clock::time_point created;

  static Session create(SessionMode mode);
};

// What the recogniser delivered so far.
struct TranscriptAggregator {
  std::string interim;                       // the latest provisional text
  std::vector<std::string> interim_history;  // the distinct provisional texts, in arrival order
  std::string final_text;                    // every final segment, appended without separator
  bool has_final = false;

  // An empty text is ignored; a text equal to the last recorded one is not recorded again.
  void update_interim(std::string_view text);
  // Marks a final result as seen even when the segment is empty.
  void update_final(std::string_view segment);

  bool operator==(const TranscriptAggregator&) const = default;
};

}  // namespace quorix_core::session

template <>
struct fmt::formatter<quorix_core::session::SessionState> : fmt::formatter<std::string_view> {
  auto format(quorix_core::session::SessionState s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quorix_core::session::state_name(s), ctx);
  }
};
