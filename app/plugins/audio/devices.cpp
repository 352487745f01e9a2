#include "app/plugins/audio/devices.hpp"

#include "app/plugins/audio/sound_access.hpp"

namespace quorix_app::plugins::audio {

std::vector<AudioDevice> list_audio_devices() {
  std::vector<AudioDevice> list;
  // An unreachable server lists nothing; the menu still offers the default microphone.
  if (auto devices = sound_server()->input_devices()) {
    std::optional<std::string> default_name;
    for (const auto& d : *devices)
      if (d.is_default) default_name = d.description;
    for (const auto& d : *devices)
      list.push_back({d.description, d.description, default_name && *default_name == d.description});
  }
  if (list.empty()) list.push_back({"default", "Default Microphone", true});
  return list;
}

}  // namespace quorix_app::plugins::audio
