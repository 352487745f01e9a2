#include "app/plugins/tamiro/hid.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "app/plugins/tamiro/audio.hpp"
#include "app/framework/app_handle.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serde/debug.hpp"
#include "core/serde/serde.hpp"

namespace quorix_app::plugins::tamiro::hid {

QUORIX_RECORD(WatchedKeyPayload, vk, is_down)

namespace {

namespace log = quorix_core::runtime::log;
namespace rt = quorix_core::runtime;
constexpr std::string_view kHidLog = "quorix_app::plugins::tamiro::hid";
constexpr std::int64_t REPEAT_WINDOW_MS = 499;
constexpr std::int64_t TAP_LIMIT_MS = 299;

enum class Outcome { Idle, Started, Handled };

struct Press {
  std::int64_t down_at_ms = 0;
  std::int64_t last_down_ms = 0;
  std::uint8_t vk = 0;
  Outcome outcome = Outcome::Idle;
};

std::mutex press_mutex;
Press PRESS;

std::mutex ops_mutex;
std::shared_ptr<const CompanionSessionOps> SESSION_OPS = std::make_shared<CompanionSessionOps>();

std::mutex slots_mutex;
std::optional<std::string> PROFILE_ID;
std::atomic<const AppHandle*> APP_HANDLE{nullptr};

std::shared_ptr<const CompanionSessionOps> ops() {
  std::lock_guard lock(ops_mutex);
  return SESSION_OPS;
}

std::int64_t now_ms() {
  const auto since_epoch = rt::clock().wall_now().time_since_epoch();
  return std::max<std::int64_t>(0,
                                std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::string debug_action(std::optional<KeyAction> action) {
  return action ? fmt::format("Some({})", debug_name(*action)) : std::string("None");
}

bool try_end_any_active(const CompanionSessionOps& o, const AppHandle& app) {
  return o.try_end_any_active ? o.try_end_any_active(app) : false;
}

void spawn_start(const AppHandle& app, std::shared_ptr<const CompanionSessionOps> o,
                 std::optional<std::string> mode) {
  // The start runs on the application runtime so a key handler never waits for a session.
  auto task = [](AppHandle app, std::shared_ptr<const CompanionSessionOps> o,
                 std::optional<std::string> mode) -> boost::asio::awaitable<void> {
    if (mode) {
      if (!o->begin_companion_session) co_return;
      auto started = co_await o->begin_companion_session(app, *mode);
      if (!started) log::warn(kHidLog, "tamiro_hid: {} begin failed: {}", *mode, started.error());
    } else {
      if (!o->begin_assistant) co_return;
      auto started = co_await o->begin_assistant(app);
      if (!started) log::warn(kHidLog, "tamiro_hid: assistant begin failed: {}", started.error());
    }
  };
  rt::app_runtime().spawn(task(app, std::move(o), std::move(mode)), "tamiro_hid start");
}

void emit_input_report(const AppHandle& app, std::uint32_t vk, bool is_down,
                       std::optional<KeyAction> action) {
  std::string id = profile_id();
  nlohmann::ordered_json payload = {
      {"profile_id", id.empty() ? std::string("tamiro") : id},
      {"usage_page", 1},
      {"usage", 6},
      {"bytes_hex", fmt::format("VK=0x{:02X} {}", vk, is_down ? "MAKE" : "BREAK")},
      {"action", action ? nlohmann::ordered_json(action_label(*action)) : nlohmann::ordered_json(nullptr)},
  };
  emit_quietly(app, "tamiro:input-report", payload);
}

}  // namespace

std::string_view debug_name(KeyAction action) {
  switch (action) {
    case KeyAction::Translation:
      return "Translation";
    case KeyAction::Assistant:
      return "Assistant";
    case KeyAction::Dictation:
      break;
  }
  return "Dictation";
}

std::string_view action_label(KeyAction action) {
  switch (action) {
    case KeyAction::Translation:
      return "translation";
    case KeyAction::Assistant:
      return "assistant";
    case KeyAction::Dictation:
      break;
  }
  return "dictation";
}

std::optional<KeyAction> key_action(std::uint32_t vk) {
  switch (vk) {
    case 0x81:
      return KeyAction::Translation;
    case 0x82:
      return KeyAction::Dictation;
    case 0x83:
      return KeyAction::Assistant;
    default:
      return std::nullopt;
  }
}

void set_session_ops(CompanionSessionOps o) {
  auto shared = std::make_shared<const CompanionSessionOps>(std::move(o));
  std::lock_guard lock(ops_mutex);
  SESSION_OPS = std::move(shared);
}

std::shared_ptr<const CompanionSessionOps> session_ops() { return ops(); }

const AppHandle* app_handle() { return APP_HANDLE.load(std::memory_order_acquire); }

std::string profile_id() {
  std::lock_guard lock(slots_mutex);
  return PROFILE_ID.value_or(std::string());
}

void emit_quietly(const AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload) {
  try {
    app.emit_event(event, payload);
  } catch (const std::exception&) {
    // A window that cannot take the event changes nothing here.
  }
}

void handle_event(const AppHandle& app, std::uint32_t vk, bool is_down) {
  const auto action = key_action(vk);
  const std::int64_t now = now_ms();
  log::info(kHidLog, "tamiro_hid: handle_event vk=0x{:02X} is_down={} action={}", vk, is_down,
            debug_action(action));
  const auto o = ops();
  if (const std::string id = profile_id(); !id.empty() && o->record_activity) o->record_activity(id);
  emit_input_report(app, vk, is_down, action);
  if (!action) return;

  std::unique_lock lock(press_mutex);
  const auto low = static_cast<std::uint8_t>(vk & 0xFF);
  const bool current = low == PRESS.vk && PRESS.outcome != Outcome::Idle;
  if (is_down) {
    if (current && now - PRESS.last_down_ms <= REPEAT_WINDOW_MS) {
      PRESS.last_down_ms = now;
      return;
    }
    Outcome outcome;
    if (try_end_any_active(*o, app)) {
      log::info(kHidLog, "tamiro_hid: keydown {} → STOP (had active)", debug_name(*action));
      outcome = Outcome::Handled;
    } else if (*action == KeyAction::Assistant) {
      const bool requested = audio::broadcast(audio::TamiroCmd::AudioStart);
      log::info(kHidLog, "tamiro_hid: → START assistant (audio_start_requested={})", requested);
      spawn_start(app, o, std::nullopt);
      outcome = Outcome::Handled;
    } else {
      const std::string mode = *action == KeyAction::Translation ? "translation" : "transcript";
      const bool requested = audio::broadcast(audio::TamiroCmd::AudioStart);
      log::info(kHidLog, "tamiro_hid: → START {} (audio_start_requested={})", mode, requested);
      spawn_start(app, o, mode);
      outcome = Outcome::Started;
    }
    PRESS = Press{now, now, low, outcome};
    return;
  }

  if (!current) return;
  const std::int64_t held = now - PRESS.down_at_ms;
  const Outcome was = PRESS.outcome;
  PRESS.outcome = Outcome::Idle;
  lock.unlock();
  if (was == Outcome::Handled) return;
  if (held > TAP_LIMIT_MS) {
    log::info(kHidLog, "tamiro_hid: keyup {} → STOP hold ({}ms)", debug_name(*action), held);
    try_end_any_active(*o, app);
  } else {
    log::info(kHidLog, "tamiro_hid: keyup {} → keep recording (tap toggle-on, {}ms)", debug_name(*action),
              held);
  }
}

std::expected<WatchedKeyPayload, std::string> parse_watched_key_payload(std::string_view json_text) {
  namespace serde = quorix_core::serde;
  const auto first = json_text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && json_text[first] == '[') {
    auto tree = serde::parse_json(json_text);
    if (!tree) return std::unexpected(tree.error().message());
    if (tree->size() != 2)
      return std::unexpected(fmt::format("invalid length {}, expected 2 elements", tree->size()));
    auto vk = serde::from_json_value<std::uint32_t>((*tree)[0]);
    if (!vk) return std::unexpected(vk.error().message());
    auto is_down = serde::from_json_value<bool>((*tree)[1]);
    if (!is_down) return std::unexpected(is_down.error().message());
    return WatchedKeyPayload{*vk, *is_down};
  }
  auto payload = serde::from_json<WatchedKeyPayload>(json_text);
  if (!payload) return std::unexpected(payload.error().message());
  return *payload;
}

boost::asio::awaitable<void> run(AppHandle app, std::string profile_id, std::vector<std::uint16_t> vendor_ids,
                                 rt::CancellationToken cancel) {
  const std::vector<std::uint32_t> watched{0x81, 0x82, 0x83};
  log::info(kHidLog,
            "tamiro_hid[{}]: starting (vendor_ids={}); subscribing to quorix-keyboard-helper watched-VK "
            "channel for {}",
            profile_id, quorix_core::serde::debug(vendor_ids), quorix_core::serde::debug(watched));
  {
    std::lock_guard lock(slots_mutex);
    if (!PROFILE_ID) PROFILE_ID = profile_id;
  }
  auto shared_app = std::make_shared<const AppHandle>(app);
  // Set once and kept for the process: the key observer may read it at any time.
  if (!APP_HANDLE.load(std::memory_order_acquire)) {
    auto* stored = new AppHandle(app);
    const AppHandle* expected = nullptr;
    if (!APP_HANDLE.compare_exchange_strong(expected, stored, std::memory_order_acq_rel)) delete stored;
  }
  const auto id = app.listen(std::string(WATCHED_KEY_EVENT), [shared_app](const nlohmann::json& payload) {
    auto parsed = parse_watched_key_payload(payload.dump());
    if (!parsed) {
      log::warn(kHidLog, "tamiro_hid: bad watched-key payload: {}", parsed.error());
      return;
    }
    handle_event(*shared_app, parsed->vk, parsed->is_down);
  });
  log::warn(kHidLog,
            "tamiro_hid[{}]: quorix-keyboard-helper is Windows-only — this listener will not receive events "
            "on this "
            "platform",
            profile_id);
  co_await cancel.cancelled();
  app.unlisten(id);
  log::info(kHidLog, "tamiro_hid[{}]: stopped (listener unregistered)", profile_id);
  log::info("quorix_app::plugins::companion_device", "companion_device: HID task exited for {}", profile_id);
}

namespace testing {
void reset() {
  {
    std::lock_guard lock(press_mutex);
    PRESS = Press{};
  }
  set_session_ops({});
  {
    std::lock_guard lock(slots_mutex);
    PROFILE_ID.reset();
  }
  delete APP_HANDLE.exchange(nullptr);
}
}  // namespace testing

}  // namespace quorix_app::plugins::tamiro::hid
