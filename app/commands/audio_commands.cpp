// Registration of the audio commands with the dispatcher.
#include "app/commands/registry.hpp"
#include "app/plugins/audio/devices.hpp"

namespace quorix_app::commands {

void register_audio_commands(CommandTable& table) {
  table.add_sync("get_audio_devices", [](CommandContext&, const Args&) -> Outcome {
    return json_answer(quorix_core::serde::to_json_value(plugins::audio::list_audio_devices()));
  });
}

}  // namespace quorix_app::commands
