#pragma once
// The system output's mute while a dictation records. Only a mute this application set is ever
// undone: an output the user had muted stays muted.
#include <atomic>

namespace quorix_app::plugins::audio {

// Whether the output was already muted (or could not be read) when mute_system_audio last ran;
// true means the dictation's end leaves the output as it is.
inline std::atomic<bool> WAS_MUTED{false};

// Records WAS_MUTED and mutes the output when it was not muted.
void mute_system_audio();
// Mutes (true) or unmutes the default output; failures are ignored.
void set_system_muted_macos(bool muted);
// The dictation's end: unmutes only what mute_system_audio muted.
void restore_system_audio();

}  // namespace quorix_app::plugins::audio
