#include "app/commands/microphone.hpp"

#include <nlohmann/json.hpp>

#include "app/framework/windows.hpp"
#include "app/plugins/input/session_services.hpp"
#include "app/plugins/tamiro/audio.hpp"

namespace quorix_app::commands::microphone {

std::string_view kind_name(AudioSourceKind kind) {
  return kind == AudioSourceKind::Companion ? "Companion" : "NativeMic";
}

std::mutex& active_session_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<ActiveSession>& active_session() {
  static std::optional<ActiveSession> slot;
  return slot;
}

void release_dictation_locked(std::optional<ActiveSession>& slot) {
  if (!slot) return;
  if (slot->kind == AudioSourceKind::Companion) plugins::tamiro::audio::detach();
  slot.reset();
}

bool dictation_held() {
  std::lock_guard lock(active_session_mutex());
  return active_session().has_value();
}

void force_end_dictation() {
  FORCE_ENDED.exchange(true);
  plugins::input::PENDING_DICTATION_GEN.fetch_add(1);
  std::lock_guard lock(active_session_mutex());
  release_dictation_locked(active_session());
}

boost::asio::awaitable<void> forward_levels(AppHandle app, plugins::audio::LevelReceiver levels,
                                            std::string event, std::optional<std::string> also) {
  // Plain statements only: g++ 12 miscompiles an await in a loop condition whose body makes a
  // temporary JSON value (the generated code traps).
  for (;;) {
    auto wait = levels.changed();
    const bool more = co_await std::move(wait);
    if (!more) break;
    const nlohmann::ordered_json level = levels.borrow();
    // Only the pages that show the level get it: no other page is woken for it.
    app.emit_to_window(windows::kFloatingBar, event, level);
    if (also && *also != windows::kFloatingBar) app.emit_to_window(*also, event, level);
  }
}

}  // namespace quorix_app::commands::microphone
