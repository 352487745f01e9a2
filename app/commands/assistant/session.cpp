#include "app/commands/assistant/session.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include "app/commands/account_state.hpp"
#include "app/commands/assistant/agent_link.hpp"
#include "app/commands/assistant/client_tools.hpp"
#include "app/commands/assistant/session_control.hpp"
#include "app/commands/microphone.hpp"
#include "app/plugins/audio/companion_aec.hpp"
#include "app/plugins/audio/far_end_ring.hpp"
#include "app/plugins/input/hotkey.hpp"
#include "app/plugins/tamiro/audio.hpp"
#include "app/framework/state.hpp"
#include "app/framework/windows.hpp"
#include "core/account/region.hpp"
#include "core/asr/sherpa_local/recognizer.hpp"
#include "core/conversation/store.hpp"
#include "core/dialog/dialog_handle.hpp"
#include "core/dialog/rtvi.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/timer.hpp"
#include "core/text/unicode.hpp"

namespace quorix_app::commands::assistant {

namespace audio = plugins::audio;
namespace log = quorix_core::runtime::log;
namespace rt = quorix_core::runtime;
using boost::asio::awaitable;
using quorix_core::dialog::DialogOutbound;
using quorix_core::dialog::RtviClient;

namespace {

constexpr std::string_view kSessionLog = "quorix_app::commands::assistant::dialog";
constexpr std::int64_t kTokenMaxAgeSecs = 480;
constexpr std::size_t kRecentTurns = 20;
constexpr std::size_t kMicQueue = 64;
constexpr std::size_t kTextQueue = 8;
constexpr std::size_t kCompanionQueue = 64;
constexpr std::size_t kReferenceSamples = 16000;
constexpr std::string_view kRecoveredHeader =
    "[recovered_context] 以下是当前任务最近几轮对话，供你衔接上下文。不要主动复述，也不要说「我们刚才聊到」，"
    "自然接着说即可：\n";
constexpr std::string_view kDefaultGreeting = "请打个招呼";

std::mutex g_limits_mutex;
AssistantLimits g_limits;

std::mutex g_active_mutex;
std::optional<ActiveAssistant> g_active;

std::mutex g_bram_mutex;
std::optional<std::string> g_bram_session;

void emit(const AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload) {
  app.emit_event(event, payload);
}

void hide_windows(const AppHandle& app) {
  windows::toggle_floating_bar(app, false);
  windows::hide_avatar_window(app);
}

// Empties the slot and hands back what it held, so the caller drops it outside the lock.
std::optional<ActiveAssistant> take_active() {
  auto lock = lock_or_recover(g_active_mutex);
  std::optional<ActiveAssistant> taken;
  taken.swap(g_active);
  return taken;
}

bool is_blank(std::string_view text) { return quorix_core::text::trim(text).empty(); }

std::string new_session_id() {
  thread_local boost::uuids::random_generator generator;
  return "sess-" + boost::uuids::to_string(generator());
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The "codec", role and greeting of the dialog section's extra parameters.
struct DialogSettings {
  std::string codec;
  std::string role;
  std::string greeting;
};

DialogSettings read_settings(const nlohmann::ordered_json& extra, const std::optional<std::string>& greeting,
                             bool text_mode) {
  auto string_at = [&](const char* key) -> std::optional<nlohmann::ordered_json> {
    if (!extra.is_object()) return std::nullopt;
    auto it = extra.find(key);
    if (it == extra.end()) return std::nullopt;
    return *it;
  };
  DialogSettings s;
  auto codec = string_at("codec");
  s.codec = codec && codec->is_string() ? codec->get<std::string>() : "opus";
  auto role = string_at("role");
  if (!role) role = string_at("system_role");
  s.role = role && role->is_string() ? role->get<std::string>() : "";
  if (text_mode) {
    s.greeting.clear();
  } else if (greeting) {
    s.greeting = *greeting;
  } else if (auto g = string_at("greeting"); g && g->is_string()) {
    s.greeting = g->get<std::string>();
  } else {
    s.greeting = std::string(kDefaultGreeting);
  }
  return s;
}

// Steps of a failed start after the claim that do not go through the rollback.
void fail_after_claim(const AppHandle& app, const std::string& error_payload) {
  ASSISTANT_ACTIVE.store(false);
  ASSISTANT_GENERATION.fetch_add(1);
  hide_windows(app);
  emit(app, "assistant:state-changed", "idle");
  emit(app, "assistant:error", error_payload);
}

// The service configuration and a fresh enough token, fetched with no lock held.
awaitable<void> ensure_service_config(AppState& state) {
  auto* account = state.account;
  const auto wall = rt::clock().wall_now().time_since_epoch();
  const std::int64_t now =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(wall).count());
  enum class Need { Nothing, Config, Token } need = Need::Nothing;
  std::optional<quorix_core::account::RemoteServiceConfig> current;
  if (account) current = account->remote.current();
  if (!current)
    need = Need::Config;
  else if (!current->pemu_token || now - current->pemu_token->iat >= kTokenMaxAgeSecs)
    need = Need::Token;
  if (need == Need::Nothing) co_return;
  if (!account) {
    log::warn(kSessionLog, "assistant: failed to refresh pemu_token: {}", "not signed in");
    co_return;
  }
  std::expected<void, std::string> outcome;
  if (need == Need::Config) {
    auto fetch = account->remote.fetch();
    auto fetched = co_await std::move(fetch);
    if (!fetched) outcome = std::unexpected(fetched.error());
  } else {
    auto refresh = account->remote.refresh_pemu_token();
    outcome = co_await std::move(refresh);
  }
  if (!outcome) log::warn(kSessionLog, "assistant: failed to refresh pemu_token: {}", outcome.error());
}

// Restores the conversation's last turns into the store; the recovered context, if any.
std::optional<std::string> restore_turns(AppState& state, const std::string& session_id, bool text_mode) {
  auto turns = agent_link()->recent_turns(session_id, kRecentTurns);
  std::vector<StoredTurn> list = turns ? std::move(*turns) : std::vector<StoredTurn>{};
  if (list.size() > kRecentTurns) list.erase(list.begin(), list.end() - kRecentTurns);
  auto& store = *state.assistant_conversation;
  store.clear();
  for (const auto& t : list)
    store.record(t.role == "user" ? quorix_core::conversation::TurnRole::User
                                  : quorix_core::conversation::TurnRole::Bot,
                 t.text);
  if (list.empty()) return std::nullopt;
  std::string context(kRecoveredHeader);
  for (const auto& t : list) {
    context += t.role == "user" ? "user" : "assistant";
    context += ": ";
    context += t.text;
    context += '\n';
  }
  log::info(
      kSessionLog,
      "[ctx-diag] recovered_context → client-ready: session={} mode={} recent_turns={} content_chars={}",
      session_id, text_mode ? "text" : "voice", list.size(), char_count(context));
  return context;
}

// The sub-agent task of this conversation, if one runs: its progress goes to the new dialog.
void rebind_sub_agent(const AppHandle& app, const std::string& session_id,
                      const rt::mpsc::Sender<DialogOutbound>& outbound) {
  auto link = agent_link();
  auto owner = link->current_active_owner();
  if (!owner || owner->owner != session_id) return;
  auto task = link->current_active_task();
  if (!task) return;
  link->rebind_active_dialog(quorix_core::dialog::DialogHandle(outbound));
  if (owner->awaiting_reply) return;
  if (auto sid = link->current_session_id()) {
    nlohmann::ordered_json payload{{"session_id", *sid}, {"task", *task}};
    emit(app, "subagent:active", payload);
  }
  quorix_core::dialog::DialogHandle(outbound).inject_context(
      "[active_sub_agent] 当前有一个后台任务正在执行：「" + *task +
          "」。任务仍在进行中。如果用户问起当前在做什么任务，请如实说这个任务还在跑，不要说没有任务。"
          "任务完成后会有 [sub_agent_done] 系统消息通知你结果。",
      "system", false, false, false);
}

}  // namespace

quorix_core::asr::AssistantAsrRoute assistant_asr_route() {
  // The dialog service recognises the assistant's speech; nothing selects the on-device route.
  return quorix_core::asr::AssistantAsrRoute::Remote;
}

void prewarm_on_device_recogniser(std::string language) {
  rt::blocking_pool().spawn(
      [language = std::move(language)] {
        auto warmed = quorix_core::asr::sherpa_local::prewarm(language);
        if (!warmed) log::warn(kSessionLog, "assistant: sherpa prewarm failed: {}", warmed.error().message());
      },
      "assistant-prewarm");
}

std::mutex& active_assistant_mutex() { return g_active_mutex; }
std::optional<ActiveAssistant>& active_assistant() { return g_active; }

std::optional<std::string> current_bram_session() {
  auto lock = lock_or_recover(g_bram_mutex);
  return g_bram_session;
}
void set_current_bram_session(std::string id) {
  auto lock = lock_or_recover(g_bram_mutex);
  g_bram_session = std::move(id);
}

AssistantLimits limits() {
  std::lock_guard lock(g_limits_mutex);
  return g_limits;
}
void set_limits(AssistantLimits value) {
  std::lock_guard lock(g_limits_mutex);
  g_limits = value;
}

std::string get_platform_info() {
  // No version tool on this desktop: the version part stays empty, as when the tool is missing.
  const std::string version;
  return fmt::format("macOS {} ({})", version, "x86_64");
}

void rollback_begin_failure(const AppHandle& app, const std::string& reason) {
  log::error(kSessionLog, "assistant: capture/resampler init failed: {}", reason);
  ASSISTANT_ACTIVE.store(false);
  ASSISTANT_GENERATION.fetch_add(1);
  hide_windows(app);
  emit(app, "assistant:state-changed", "idle");
  emit(app, "assistant:error", "microphone capture start failed: " + reason);
}

PanicCleanupGuard::~PanicCleanupGuard() {
  if (!armed_ || ASSISTANT_GENERATION.load() != generation_) return;
  log::error(kSessionLog, "dialog: panic cleanup guard triggered");
  ASSISTANT_ACTIVE.store(false);
  auto dropped = take_active();
  dropped.reset();
  ASSISTANT_GENERATION.fetch_add(1);
}

void assistant_end_now(const AppHandle& app) {
  if (!ASSISTANT_ACTIVE.exchange(false)) {
    emit(app, "assistant:state-changed", "idle");
    return;
  }
  plugins::input::reset_pressed_mask();
  {
    auto taken = take_active();
    if (taken && taken->kind == AudioSourceKind::Companion) plugins::tamiro::audio::detach();
    taken.reset();
  }
  if (microphone::dictation_held()) {
    log::warn(kSessionLog,
              "assistant_end: detected leaked dictation session (race during mode switch); force-ending");
    microphone::force_end_dictation();
  }
  app.emit_to_window(windows::kAvatarWindow, "avatar:viseme-stop", "stop");
  emit(app, "avatar:action", "stop_talk");
  hide_windows(app);
  emit(app, "assistant:state-changed", "idle");
}

awaitable<Result> assistant_end_public(AppHandle app) {
  assistant_end_now(app);
  co_return Result{};
}

awaitable<Result> assistant_begin_inner(AppHandle app, AppState& state, std::optional<std::string> greeting,
                                        std::optional<std::string> session_id_arg, bool companion,
                                        bool text_mode) {
  // 1. The conversation this session belongs to.
  std::string session_id;
  if (session_id_arg && !is_blank(*session_id_arg)) {
    session_id = *session_id_arg;
  } else {
    auto lock = lock_or_recover(g_bram_mutex);
    if (g_bram_session && !is_blank(*g_bram_session)) {
      session_id = *g_bram_session;
    } else {
      session_id = new_session_id();
      emit(app, "bram:session-active", session_id);
    }
  }

  // 2. Claim the assistant.
  std::uint64_t observed = ASSISTANT_GENERATION.load();
  if (observed & 1)
    co_return std::unexpected(std::string("assistant busy: previous session still cleaning up"));
  if (!ASSISTANT_GENERATION.compare_exchange_strong(observed, observed | 1))
    co_return std::unexpected(std::string("assistant busy: concurrent begin lost CAS race"));
  const std::uint64_t generation = observed | 1;

  ASSISTANT_ACTIVE.store(true);
  emit(app, "assistant:state-changed", "connecting");
  microphone::force_end_dictation();
  plugins::input::reset_pressed_mask();
  if (!text_mode) {
    windows::toggle_floating_bar(app, true);
    windows::show_avatar_window(app);
  }

  auto config_step = ensure_service_config(state);
  co_await std::move(config_step);

  auto recovered = restore_turns(state, session_id, text_mode);

  // Settings of the connection.
  const auto remote = state.account ? state.account->remote.current() : std::nullopt;
  if (!remote || !remote->dialog) {
    log::error(kSessionLog, "assistant: no dialog config — is remote config loaded?");
    fail_after_claim(app, "No dialog configuration. Please login first.");
    co_return std::unexpected(std::string("No dialog config available"));
  }
  const auto settings = read_settings(remote->dialog->extra_params, greeting, text_mode);
  quorix_core::dialog::DialogConfig config;
  config.endpoint = remote->dialog->base_url;
  config.codec = settings.codec;
  config.role = settings.role;
  config.greeting = settings.greeting;
  config.mode = text_mode ? "text" : "voice";
  config.timezone = quorix_core::account::system_time_zone_name();
  config.tools = build_client_tools();
  config.platform = get_platform_info();
  if (remote->pemu_token) config.auth_token = remote->pemu_token->token;
  config.recovered_context = recovered;
  config.input_sample_rate = 16000;

  if (!text_mode && assistant_asr_route() == quorix_core::asr::AssistantAsrRoute::Local) {
    std::string language;
    {
      auto lock = lock_or_recover(state.engine_mutex);
      if (state.engine) language = state.engine->config().asr_language_code();
    }
    prewarm_on_device_recogniser(std::move(language));
  }

  // Queues.
  auto [mic_tx, mic_rx] = rt::mpsc::channel<audio::PcmChunk>(kMicQueue);
  auto [text_tx, text_rx] = rt::mpsc::channel<std::string>(kTextQueue);
  auto [out_tx, out_rx] = rt::mpsc::unbounded_channel<DialogOutbound>();

  std::optional<std::string> mic;
  {
    auto lock = lock_or_recover(state.selected_mic_mutex);
    mic = state.selected_mic;
  }

  auto [ref_producer, ref_consumer] = audio::far_end_ring(kReferenceSamples);

  std::unique_ptr<audio::AudioSource> capture;
  std::optional<audio::LevelReceiver> levels;
  std::unique_ptr<audio::SpeechPlayback> speech;
  if (!text_mode) {
    if (companion) {
      log::info(kSessionLog, "assistant: audio_source=Companion");
      auto [raw_tx, raw_rx] = rt::mpsc::channel<audio::PcmChunk>(kCompanionQueue);
      { auto sink_levels = plugins::tamiro::audio::attach(std::move(raw_tx)); }
      auto started = audio::CompanionAecCapture::start(std::move(raw_rx), std::move(ref_consumer), mic_tx);
      if (!started) {
        plugins::tamiro::audio::detach();
        rollback_begin_failure(app, started.error());
        co_return std::unexpected("companion AEC start failed: " + started.error());
      }
      capture = std::move(started->first);
      levels.emplace(std::move(started->second));
    } else {
      audio::AudioSourceRequest request{
          .mode = audio::CaptureMode::Assistant, .ref_consumer = std::move(ref_consumer), .device = mic};
      auto started = audio::start_audio_source(std::move(request), mic_tx);
      if (!started) {
        rollback_begin_failure(app, started.error());
        co_return std::unexpected("microphone capture start failed: " + started.error());
      }
      capture = std::move(started->first);
      levels.emplace(std::move(started->second));
    }
    auto playback = audio::SpeechPlayback::start(std::move(ref_producer));
    if (!playback) {
      if (companion) plugins::tamiro::audio::detach();
      rollback_begin_failure(app, playback.error());
      capture.reset();
      co_return std::unexpected("tts playback start failed: " + playback.error());
    }
    speech = std::move(*playback);
  }
  if (levels)
    rt::app_runtime().spawn(microphone::forward_levels(app, std::move(*levels), "assistant:audio-level"),
                            "assistant-levels");

  // Connect.
  log::info(kSessionLog, "assistant: connecting to server endpoint={} codec={} role={}", config.endpoint,
            config.codec, config.role);
  const auto lim = limits();
  quorix_core::dialog::DialogLimits dialog_limits;
  dialog_limits.connect = lim.connect;
  dialog_limits.bot_ready = lim.bot_ready;
  dialog_limits.idle = lim.read_idle;
  auto dialog = std::make_unique<RtviClient>(std::move(config), dialog_limits);
  auto connect = dialog->connect();
  auto connected = co_await std::move(connect);
  if (!connected) {
    const std::string message = connected.error().message();
    log::error(kSessionLog, "assistant: dialog.connect() failed: {}", message);
    if (companion) plugins::tamiro::audio::detach();
    fail_after_claim(app, message);
    dialog.reset();
    speech.reset();
    capture.reset();
    co_return std::unexpected("Dialog connect failed: " + message);
  }
  emit(app, "assistant:state-changed", "active");

  rebind_sub_agent(app, session_id, out_tx);

  {
    ActiveAssistant record{std::move(speech),
                           session_id,
                           mic_tx,
                           text_tx,
                           std::move(capture),
                           companion ? AudioSourceKind::Companion : AudioSourceKind::NativeMic};
    std::optional<ActiveAssistant> previous;
    {
      auto lock = lock_or_recover(g_active_mutex);
      previous.swap(g_active);
      g_active.emplace(std::move(record));
    }
  }
  set_current_bram_session(session_id);

  SessionHandOver hand_over{session_id,        std::move(mic_rx), std::move(text_rx),
                            std::move(out_rx), std::move(out_tx), state.assistant_conversation,
                            generation};
  rt::app_runtime().spawn(assistant_session_task(app, std::move(dialog), std::move(hand_over)),
                          "assistant-session");
  co_return Result{};
}

namespace testing {
void reset() {
  ASSISTANT_ACTIVE.store(false);
  ASSISTANT_GENERATION.store(0);
  MIC_MUTED.store(false);
  SPEAKER_MUTED.store(false);
  auto taken = take_active();
  taken.reset();
  auto lock = lock_or_recover(g_bram_mutex);
  g_bram_session.reset();
}
}  // namespace testing

awaitable<Result> assistant_send_text(std::string text) {
  const std::string trimmed(quorix_core::text::trim(text));
  if (trimmed.empty()) co_return std::unexpected(std::string("empty text"));
  std::optional<rt::mpsc::Sender<std::string>> sender;
  {
    auto lock = lock_or_recover(g_active_mutex);
    if (!g_active) co_return std::unexpected(std::string("assistant not active"));
    sender.emplace(g_active->text_tx);
  }
  auto send = sender->send(trimmed);
  const bool sent = co_await std::move(send);
  if (!sent) co_return std::unexpected(std::string("send_text channel: channel closed"));
  co_return Result{};
}

void install_session_hooks() {
  AssistantSessionHooks hooks = default_assistant_session_hooks();
  hooks.is_active = [] { return ASSISTANT_ACTIVE.load(); };
  hooks.end_public = [](AppHandle* app) {
    if (app) assistant_end_now(*app);
  };
  // An ended session leaves the generation odd until its cleanup has run.
  hooks.cleanup_pending = [] { return ASSISTANT_GENERATION.load() % 2 == 1; };
  hooks.begin_voice = [](AppHandle* app, AppState* state) -> awaitable<Result> {
    if (!app || !state) co_return std::unexpected(std::string(kNoAssistantSessions));
    auto begun = assistant_begin_inner(*app, *state, std::nullopt, std::nullopt, false, false);
    co_return co_await std::move(begun);
  };
  set_assistant_session_hooks(std::move(hooks));
}

}  // namespace quorix_app::commands::assistant
