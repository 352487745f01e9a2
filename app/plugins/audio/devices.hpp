#pragma once
// The microphones offered in the tray menu and to the front-end.
#include <string>
#include <vector>

#include "core/serde/serde.hpp"

namespace quorix_app::plugins::audio {

// The JSON keys are the field names: "id", "name", "is_default".
struct AudioDevice {
  std::string id;
  std::string name;
  bool is_default = false;
};

// The input devices in the server's order; never empty: without any, one "Default Microphone".
std::vector<AudioDevice> list_audio_devices();

QUORIX_RECORD(AudioDevice, id, name, is_default)

}  // namespace quorix_app::plugins::audio
