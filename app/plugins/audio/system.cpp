#include "app/plugins/audio/system.hpp"

#include "app/plugins/audio/sound_access.hpp"

namespace quorix_app::plugins::audio {

void mute_system_audio() {
  auto sound = sound_server();
  auto muted = sound->output_muted();
  // An unreadable state might be the user's own mute: leave it alone and restore nothing.
  if (!muted || *muted) {
    WAS_MUTED.exchange(true);
    return;
  }
  auto set = sound->set_output_muted(true);
  // A mute that did not take has nothing to undo either.
  WAS_MUTED.exchange(!set.has_value());
}

void set_system_muted_macos(bool muted) { (void)sound_server()->set_output_muted(muted); }

void restore_system_audio() {
  if (!WAS_MUTED.load()) set_system_muted_macos(false);
}

}  // namespace quorix_app::plugins::audio
