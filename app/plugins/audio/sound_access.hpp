#pragma once
// The sound server the audio features use: the desktop's, unless a test or the shell installs
// another (a fresh one after the server changed).
#include <memory>

#include "app/platform/sound.hpp"

namespace quorix_app::plugins::audio {

std::shared_ptr<platform::SoundServer> sound_server();
void set_sound_server(std::shared_ptr<platform::SoundServer> server);

}  // namespace quorix_app::plugins::audio
