#pragma once
// The three buttons of a tamiro remote, which reach the computer as the keys F18, F19 and F20:
// tap to toggle and hold to talk for dictation and translation, toggle for the assistant. Every
// key event is reported to the front-end as `tamiro:input-report`.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/runtime/cancellation.hpp"

namespace quorix_app {
struct AppHandle;
}

namespace quorix_app::plugins::tamiro::hid {

enum class KeyAction : std::uint8_t { Dictation = 0, Translation = 1, Assistant = 2 };
// The variant name, as log lines show it.
std::string_view debug_name(KeyAction action);
// The lower-case name the device events carry ("dictation", "translation", "assistant").
std::string_view action_label(KeyAction action);
// 0x81 Translation, 0x82 Dictation, 0x83 Assistant; nothing for any other key code.
std::optional<KeyAction> key_action(std::uint32_t vk);

// What the buttons do to sessions, set once at start-up by the owners of the sessions (tests
// install recorders). An empty slot does nothing and reports nothing running.
struct CompanionSessionOps {
  using StartResult = std::expected<void, std::string>;
  // A dictation session in `mode` ("transcript" or "translation") with companion audio.
  std::function<boost::asio::awaitable<StartResult>(const AppHandle&, std::string mode)>
      begin_companion_session;
  // The assistant in companion mode (no greeting, no session id, no text mode).
  std::function<boost::asio::awaitable<StartResult>(const AppHandle&)> begin_assistant;
  // Ends a running assistant and a running dictation; true when either was running.
  std::function<bool(const AppHandle&)> try_end_any_active;
  std::function<bool()> dictation_active;
  std::function<bool()> assistant_active;
  // Marks the device as seen now (the device watcher's activity record).
  std::function<void(std::string_view profile_id)> record_activity;
};
void set_session_ops(CompanionSessionOps ops);
// The operations in force now (the voice mouse's buttons use the same ones).
std::shared_ptr<const CompanionSessionOps> session_ops();

// One key event from the key observer or the key listener.
void handle_event(const AppHandle& app, std::uint32_t vk, bool is_down);

// The handle the first key listener stored; null before that. The key observer hands keys over
// through it.
const AppHandle* app_handle();
// The profile id of the first key listener; empty before that.
std::string profile_id();

struct WatchedKeyPayload {
  std::uint32_t vk = 0;
  bool is_down = false;
  bool operator==(const WatchedKeyPayload&) const = default;
};
// {"vk": u32, "is_down": bool} with both keys required and none given twice, or [vk, is_down].
std::expected<WatchedKeyPayload, std::string> parse_watched_key_payload(std::string_view json_text);

inline constexpr std::string_view WATCHED_KEY_EVENT = "hotkey:watched-key";

// The key listener of one companion device: stores the profile id and the handle if it is the
// first, takes `hotkey:watched-key` from the back-end listeners until `cancel`.
boost::asio::awaitable<void> run(AppHandle app, std::string profile_id, std::vector<std::uint16_t> vendor_ids,
                                 quorix_core::runtime::CancellationToken cancel);

// Sends an event to every window; a failed emission is ignored.
void emit_quietly(const AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload);

namespace testing {
// Forgets the press, the set-once slots and the session operations.
void reset();
}  // namespace testing

}  // namespace quorix_app::plugins::tamiro::hid
