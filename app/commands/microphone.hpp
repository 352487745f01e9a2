#pragma once
// One owner of the microphone at a time: a dictation or the voice assistant. Both sessions keep
// their claim here (the dictation's slot, the assistant's running flag and generation), so that
// each sees and ends the other's without knowing the other's code.
//
//   if (microphone::ASSISTANT_ACTIVE.load()) ...   // no dictation starts while it is set
//   if (microphone::dictation_held()) microphone::force_end_dictation();   // the assistant takes over
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/framework/app_handle.hpp"
#include "app/plugins/audio/audio_types.hpp"
#include "app/plugins/audio/source.hpp"
#include "core/engine/session.hpp"
#include "core/runtime/watch.hpp"

namespace quorix_app::commands::microphone {

enum class AudioSourceKind { NativeMic, Companion };
std::string_view kind_name(AudioSourceKind kind);  // "NativeMic", "Companion"

// The running dictation. Dropping it drops the audio sender (the worker's audio queue closes
// once the capture's sender goes too), the mode sender and the capture.
struct ActiveSession {
  plugins::audio::ChunkSender audio_tx;
  quorix_core::runtime::watch::Sender<quorix_core::session::SessionMode> mode_tx;
  std::unique_ptr<plugins::audio::AudioSource> capture;  // NativeMic only
  AudioSourceKind kind = AudioSourceKind::NativeMic;
};

// The dictation's slot: at most one dictation has its audio flowing. Hold the mutex only to
// look at, fill or empty it, never across an await.
std::mutex& active_session_mutex();
std::optional<ActiveSession>& active_session();  // with active_session_mutex() held
// Drops the held dictation (the companion sink is detached first). With the slot mutex held.
void release_dictation_locked(std::optional<ActiveSession>& slot);
bool dictation_held();

// Set by a forced end; the listener that next handles a final text or an error clears it and
// plays no sound for it.
inline std::atomic<bool> FORCE_ENDED{false};
// Empties the dictation's slot without an event, a mute change or a sound, and moves the
// pending ticket so that a start under way gives itself up: for the assistant taking over.
void force_end_dictation();

// The voice assistant's running flag: while set, no dictation starts and no delayed hiding
// hides the bar.
inline std::atomic<bool> ASSISTANT_ACTIVE{false};
// The assistant's ownership: a start claims an even value by setting its low bit; while it is
// odd no other assistant session can start (see commands/assistant/session.hpp).
inline std::atomic<std::uint64_t> ASSISTANT_GENERATION{0};

// Sends each new level of the capture that holds the microphone to the floating bar (the one
// page that shows it) as `event` until the session lets go of the capture; `also` names one
// more window that shows it (the guide's microphone test in the hub), none by default.
boost::asio::awaitable<void> forward_levels(AppHandle app, plugins::audio::LevelReceiver levels,
                                            std::string event,
                                            std::optional<std::string> also = std::nullopt);

}  // namespace quorix_app::commands::microphone
