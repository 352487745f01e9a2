#include "app/plugins/audio/sound_access.hpp"

#include <mutex>

namespace quorix_app::plugins::audio {
namespace {
std::mutex g_mutex;
std::shared_ptr<platform::SoundServer> g_server;
}  // namespace

std::shared_ptr<platform::SoundServer> sound_server() {
  std::lock_guard lock(g_mutex);
  if (!g_server) g_server = platform::default_sound_server();
  return g_server;
}

void set_sound_server(std::shared_ptr<platform::SoundServer> server) {
  std::lock_guard lock(g_mutex);
  g_server = std::move(server);
}

}  // namespace quorix_app::plugins::audio
