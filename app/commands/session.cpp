// g++ 12 reports Asio's own frame allocator as a mismatched new/delete once a coroutine frame
// holds a large record; Asio allocates and frees the frames with the matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/commands/session.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <utility>

#include "app/commands/account_state.hpp"
#include "app/commands/registry.hpp"
#include "app/context/window_table.hpp"
#include "app/plugins/audio/system.hpp"
#include "app/plugins/input/focus_restore.hpp"
#include "app/plugins/input/paste_native.hpp"
#include "app/plugins/input/shortcut_machine.hpp"
#include "app/plugins/system/context_capture.hpp"
#include "app/plugins/system/desktop.hpp"
#include "app/plugins/system/feedback.hpp"
#include "app/plugins/tamiro/audio.hpp"
#include "app/framework/state.hpp"
#include "app/framework/windows.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/timer.hpp"
#include "core/serde/serde.hpp"

namespace quorix_app::commands::session {
namespace {

namespace log = quorix_core::runtime::log;
namespace rt = quorix_core::runtime;
namespace core_session = quorix_core::session;
namespace audio = plugins::audio;
namespace input = plugins::input;
namespace system = plugins::system;
using boost::asio::awaitable;
using core_session::SessionEvent;
using core_session::SessionMode;
using input::COPY_DIALOG_OPEN;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSessionLog = "quorix_app::session";
constexpr auto kFinalHideDelay = std::chrono::milliseconds(800);
constexpr auto kErrorHideDelay = std::chrono::seconds(2);
constexpr auto kTicketSettle = std::chrono::milliseconds(50);
constexpr std::int64_t kTokenRefreshWindowSecs = 60;
// Long enough for the bar to show a failure's reason and hide itself; the back-end hides it
// after this only when the page could not.
constexpr auto kFailureHideDelay = std::chrono::seconds(6);

// Moved by every failure report and every start: a failure's own late hide stands only while
// nothing came after it.
std::atomic<std::uint64_t> FAILURE_GEN{0};

std::mutex observer_mutex;
InsertedTextObserver& observer_slot() {
  static InsertedTextObserver observer;
  return observer;
}

std::int64_t unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms > 0 ? ms : 0;
}

std::int64_t unix_secs() { return unix_ms() / 1000; }

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A sound request honours the spacing shared by every feedback sound.
bool sound_may_play() { return system::LAST_SOUND_MS().take(unix_ms()); }

bool slot_held() { return microphone::dictation_held(); }

std::string fsm_snapshot() { return input::shortcut_machine().debug_state_snapshot(); }

std::string translation_target(const AppHandle& app) {
  if (!app.state) return {};
  auto lock = lock_or_recover(app.state->engine_mutex);
  return app.state->engine ? app.state->engine->config().modes.translation_target_language : std::string();
}

void emit_mode_events(const AppHandle& app, std::string_view mode) {
  app.emit_event("session:mode", std::string(mode));
  if (mode == "translation") app.emit_event("session:translation-target", translation_target(app));
}

bool start_overtaken(const std::optional<std::uint64_t>& expected_gen) {
  if (ASSISTANT_ACTIVE.load()) return true;
  return expected_gen && PENDING_DICTATION_GEN.load() != *expected_gen;
}

enum class Decision { NoOp, FullFetch, TokenRefresh };
std::string_view decision_name(Decision d) {
  switch (d) {
    case Decision::NoOp:
      return "NoOp";
    case Decision::FullFetch:
      return "FullFetch";
    case Decision::TokenRefresh:
      return "TokenRefresh";
  }
  return "NoOp";
}

// Makes sure the backend configuration and the real-time token are fresh enough; a failure
// only costs its own time.
awaitable<void> fetch_guard(const AppHandle& app) {
  if (!app.state || !app.state->account) co_return;
  auto& remote = app.state->account->remote;
  const std::int64_t now = unix_secs();
  const auto current = remote.current();
  Decision decision = Decision::NoOp;
  std::int64_t exp = 0;
  if (!current) {
    decision = Decision::FullFetch;
  } else {
    exp = current->pemu_token ? current->pemu_token->exp : 0;
    if (!current->llm || !current->asr || !current->pemu_token || exp <= now)
      decision = Decision::FullFetch;
    else if (exp - now < kTokenRefreshWindowSecs)
      decision = Decision::TokenRefresh;
  }
  log::info(kSessionLog,
            "[session-fetch-guard] decision={} remote_config_present={} asr_some={} llm_some={} "
            "pemu_token_some={} token_exp_in={}s",
            decision_name(decision), current.has_value(), current && current->asr.has_value(),
            current && current->llm.has_value(), current && current->pemu_token.has_value(),
            exp > 0 ? exp - now : 0);
  const auto started = Clock::now();
  if (decision == Decision::FullFetch) {
    log::info(kSessionLog, "[session-fetch-guard] triggering fetch_remote_service_config_inner");
    auto fetch = remote.fetch();
    auto fetched = co_await std::move(fetch);
    if (fetched)
      log::info(kSessionLog, "[session-fetch-guard] full fetch ok in {}ms", ms_since(started));
    else
      log::warn(kSessionLog, "[session-fetch-guard] full fetch failed in {}ms: {}", ms_since(started),
                fetched.error());
  } else if (decision == Decision::TokenRefresh) {
    log::info(kSessionLog, "[session-fetch-guard] triggering refresh_pemu_token_inner");
    auto refresh = remote.refresh_pemu_token();
    auto refreshed = co_await std::move(refresh);
    if (refreshed)
      log::info(kSessionLog, "[session-fetch-guard] token refresh ok in {}ms", ms_since(started));
    else
      log::warn(kSessionLog, "[session-fetch-guard] token refresh failed in {}ms: {}", ms_since(started),
                refreshed.error());
  }
}

// A failure reported meanwhile (a model that failed is known only after the text went in) keeps
// the bar for its own reason and its own hide.
awaitable<void> hide_later(AppHandle app, std::uint64_t hide_gen, std::chrono::milliseconds delay,
                           std::uint64_t failure_gen) {
  co_await rt::sleep_for(delay);
  if (HIDE_GENERATION.load() == hide_gen && FAILURE_GEN.load() == failure_gen && !ASSISTANT_ACTIVE.load())
    input::hide_floating_bar_unless_copying(app);
}

awaitable<void> hide_after_failure(AppHandle app, std::uint64_t failure_gen) {
  co_await rt::sleep_for(kFailureHideDelay);
  if (FAILURE_GEN.load() == failure_gen && !slot_held() && !ASSISTANT_ACTIVE.load())
    input::hide_floating_bar_unless_copying(app);
}

void spawn_hide(const AppHandle& app, std::uint64_t hide_gen, std::chrono::milliseconds delay) {
  rt::app_runtime().spawn(hide_later(app, hide_gen, delay, FAILURE_GEN.load()), "session-hide");
}

// Where a dictation's text is to go, found before the text is known.
struct InsertionTarget {
  std::optional<input::FocusTarget> focus;  // the application dictated into, when recorded
  std::optional<platform::AppInfo> front;   // what was in front once the focus was back
  Clock::time_point found_at;
};

// A target found this recently still stands when the text comes: a window the user chose since
// would have been missed by a lookup made just before the insertion all the same.
constexpr auto kTargetStillFresh = std::chrono::milliseconds(50);

std::optional<platform::AppInfo> frontmost(system::Desktop& desktop) {
  auto front = desktop.workspace->frontmost_app();
  if (!front || !*front) return std::nullopt;
  return std::move(**front);
}

// Gives the focus back to the application dictated into, unless it is in front already, and
// says what is in front then.
std::optional<platform::AppInfo> focus_target(system::Desktop& desktop,
                                              const std::optional<input::FocusTarget>& focus) {
  auto front = frontmost(desktop);
  if (focus && (!front || front->pid != focus->pid)) {
    input::restore_focus(desktop, *focus);
    front = frontmost(desktop);
  }
  return front;
}

// The desktop side of an insertion that needs no text: done while the recogniser and the model
// finish, so that the text goes in the moment it is known. The ending key may still be down, its
// grab holding the keyboard and the field without focus; let go first, so that the field has
// its focus back. Blocking.
InsertionTarget prepare_insertion() {
  auto& desktop = system::process_desktop();
  (void)desktop.keyboard->release_active_grab();
  // A paste then need not wait for the keyboard's first connection (tens of ms on Wayland).
  desktop.keyboard->prepare_to_post();
  InsertionTarget target;
  target.focus = input::take_focus_target();
  target.front = focus_target(desktop, target.focus);
  target.found_at = Clock::now();
  log::debug(kSessionLog, "insertion target found before the text");
  return target;
}

// The desktop calls of one insertion; blocking, so they run on the blocking pool.
struct Insertion {
  std::optional<quorix_core::context::AppContext> context;
  bool ok = false;
  std::string error;
  std::string outcome;
};

// `prepared`: the target found while the text was on its way, if that began.
Insertion insert_into_focused(const std::string& text,
                              std::optional<std::shared_future<InsertionTarget>> prepared) {
  auto& desktop = system::process_desktop();
  Insertion r;
  InsertionTarget target = prepared ? prepared->get() : prepare_insertion();
  // The user may have gone to another window while the model worked: the text still goes to
  // the application dictated into.
  if (Clock::now() - target.found_at > kTargetStillFresh) target.front = focus_target(desktop, target.focus);
  // The insertion goes by the application alone; the field is described once the text is in, so
  // that its many accessibility calls do not stand between the user and the text.
  std::optional<quorix_core::context::AppContext> application;
  std::optional<input::FrontApp> front;
  if (target.front) {
    application.emplace().active_app = system::active_app_of(*target.front);
    front = input::front_app_of(*target.front);
  }
  auto inserted = input::insert_text_into(desktop, text, application ? &*application : nullptr, front);
  r.context = system::capture_context(desktop);
  if (inserted) {
    r.ok = true;
    r.outcome = std::string(input::to_string(*inserted));
  } else {
    r.error = inserted.error().display();
  }
  return r;
}

struct Listener {
  AppHandle app;
  bool show_interim_text = false;
  std::uint64_t hide_gen = 0;
  bool stop_sound = false;
  bool error_sound = false;
  std::optional<std::string> last_final_text;
  std::optional<quorix_core::context::AppContext> inserted_into;
  // Started when the recording ends.
  std::optional<std::shared_future<InsertionTarget>> prepared_target;
  // The text could not be inserted and the bar offers it for copying.
  bool copy_offered = false;

  void on_state(core_session::SessionState state) {
    app.emit_event("session:state-changed", std::string(core_session::state_name(state)));
    // A cancelled dictation inserts nothing: nothing to prepare either.
    if (state != core_session::SessionState::FinalizingAsr || prepared_target ||
        HIDE_GENERATION.load() != hide_gen)
      return;
    auto preparing = std::make_shared<std::packaged_task<InsertionTarget()>>(prepare_insertion);
    prepared_target = preparing->get_future().share();
    rt::blocking_pool().spawn([preparing] { (*preparing)(); }, "session-insertion-target");
  }

  awaitable<void> on_final(std::string text) {
    if (HIDE_GENERATION.load() != hide_gen) co_return;
    app.emit_event("session:final-text", text);
    if (!text.empty()) {
      auto work = rt::blocking_pool().run(
          [text, prepared = prepared_target] { return insert_into_focused(text, prepared); });
      Insertion done = co_await std::move(work);
      inserted_into = std::move(done.context);
      if (done.ok) {
        log::debug(kSessionLog, "paste outcome: {}", done.outcome);
      } else {
        log::error(kSessionLog, "paste failed: {}", done.error);
        // The text stays on the clipboard and on the bar until the user took it.
        copy_offered = true;
        COPY_DIALOG_OPEN.store(true);
        report_failure(app, "paste failed: " + done.error);
        app.emit_event("session:paste-failed", text);
      }
    }
    last_final_text = std::move(text);
    if (!FORCE_ENDED.exchange(false) && stop_sound && sound_may_play()) system::play_stop_sound();
    if (!copy_offered) spawn_hide(app, hide_gen, kFinalHideDelay);
  }

  void on_error(const std::string& message) {
    // A worker that reports an error has stopped listening: the dictation of the current cycle
    // ends here, its microphone closed and the user told why, rather than recording on into
    // nothing until an end that waits in vain.
    const bool current = HIDE_GENERATION.load() == hide_gen;
    if (current) {
      {
        std::lock_guard lock(active_session_mutex());
        microphone::release_dictation_locked(active_session());
      }
      restore_mute();
      report_failure(app, message);
    }
    app.emit_event("session:error", message);
    if (!FORCE_ENDED.exchange(false) && error_sound && sound_may_play()) system::play_error_sound();
    if (!current) spawn_hide(app, hide_gen, kErrorHideDelay);
  }

  awaitable<void> on_completed(core_session::SessionCompleted r) {
    log::info(kSessionLog, "listener: SessionCompleted received (mode={} chars={})", r.mode, r.char_count);
    // The words went in as heard; the user still learns that the model did not improve them.
    if (r.error_message && failure_reason(*r.error_message) == "model" &&
        HIDE_GENERATION.load() == hide_gen && !copy_offered)
      report_failure(app, *r.error_message);
    quorix_core::history::NewHistoryRecord row{
        .timestamp = unix_secs(),
        .duration_ms = static_cast<std::int64_t>(r.duration_ms),
        .mode = r.mode,
        .asr_text = r.asr_text,
        .refined_text = r.refined_text,
        .char_count = static_cast<std::int32_t>(r.char_count),
        .word_count = static_cast<std::int32_t>(r.word_count),
        .error_message = r.error_message,
    };
    if (r.context) {
      try {
        row.context_json = quorix_core::serde::to_json_value(*r.context).dump();
      } catch (const std::exception&) {}
      row.focused_app_name = r.context->active_app.app_name;
      row.focused_app_bundle_id = r.context->active_app.bundle_id;
      row.focused_window_title = r.context->active_app.window_title;
    }
    if (!app.state) co_return;
    AppState* state = app.state;
    auto write = rt::blocking_pool().run(
        [state, row, used = std::move(r.dictionary_used)]() -> std::expected<std::int64_t, std::string> {
          log::info(kSessionLog, "listener: SessionCompleted waiting for engine lock");
          const auto waited = Clock::now();
          auto lock = lock_or_recover(state->engine_mutex);
          log::info(kSessionLog, "listener: SessionCompleted engine lock acquired in {}ms", ms_since(waited));
          if (!state->engine) return std::unexpected(std::string("engine not available"));
          auto& db = state->engine->history_db();
          // Only the words the prompt carried count as used, so their decay keeps its meaning.
          if (auto counted = db.update_dictionary_usage(used); !counted)
            log::warn(kSessionLog, "failed to update dictionary usage: {}", counted.error().message());
          auto id = db.insert_history(row);
          if (!id) {
            log::warn(kSessionLog, "insert_history failed, attempting db reconnect");
            if (db.reconnect()) id = db.insert_history(row);
          }
          if (!id) return std::unexpected(id.error().message());
          return *id;
        });
    auto written = co_await std::move(write);
    if (!written) {
      log::error(kSessionLog, "Failed to save history: {}", written.error());
      co_return;
    }
    // The views that show the history read it again now: the states the pages heard came
    // before this write, so they cannot tell when the new row is there.
    app.emit_event("history:changed", nlohmann::ordered_json{{"id", *written}});
    if (r.mode == "transcript" && last_final_text) {
      InsertedTextObserver observer;
      {
        std::lock_guard lock(observer_mutex);
        observer = observer_slot();
      }
      if (observer) observer(app, InsertedText{*last_final_text, *written, inserted_into});
    }
  }
};

awaitable<void> listen(Listener self, core_session::SessionHandle handle) {
  log::info(kSessionLog, "listener task started");
  for (;;) {
    auto next = handle.events.recv();
    std::optional<SessionEvent> event = co_await std::move(next);
    if (!event) break;
    if (std::holds_alternative<core_session::Ready>(*event)) {
      self.app.emit_event("session:ready", nullptr);
    } else if (auto* s = std::get_if<core_session::StateChanged>(&*event)) {
      self.on_state(s->state);
    } else if (auto* t = std::get_if<core_session::InterimText>(&*event)) {
      if (self.show_interim_text) self.app.emit_event("session:interim-text", t->text);
    } else if (auto* c = std::get_if<core_session::InterimCorrected>(&*event)) {
      self.app.emit_event("session:interim-corrected", c->text);
    } else if (auto* f = std::get_if<core_session::FinalText>(&*event)) {
      auto handling = self.on_final(std::move(f->text));
      co_await std::move(handling);
    } else if (auto* done = std::get_if<core_session::SessionCompleted>(&*event)) {
      auto handling = self.on_completed(std::move(*done));
      co_await std::move(handling);
    } else if (auto* e = std::get_if<core_session::Error>(&*event)) {
      self.on_error(e->message);
    }
  }
  log::info(kSessionLog, "listener task exiting (handle.next_event returned None)");
}

struct FeedbackFlags {
  bool start_sound = false, stop_sound = false, error_sound = false, show_interim_text = false,
       mute_when_dictating = false;
};

// The mute a start made: undone when the start gives itself up, whichever way it returns, and
// handed over to the dictation once it runs.
class StartMute {
 public:
  StartMute() = default;
  StartMute(const StartMute&) = delete;
  StartMute& operator=(const StartMute&) = delete;
  ~StartMute() {
    if (muted_here_) restore_mute();
  }
  void made() { muted_here_ = true; }
  void hand_over() { muted_here_ = false; }

 private:
  bool muted_here_ = false;
};

}  // namespace

void set_inserted_text_observer(InsertedTextObserver observer) {
  std::lock_guard lock(observer_mutex);
  observer_slot() = std::move(observer);
}

void restore_mute() {
  if (MUTED_BY_DICTATION.exchange(false)) audio::set_system_muted_macos(false);
}

namespace {

awaitable<Result> begin_dictation(AppHandle app, std::string mode,
                                  std::optional<quorix_core::context::AppContext> context,
                                  AudioSourceKind source, std::optional<std::uint64_t> expected_gen,
                                  std::optional<std::string> level_window) {
  log::info(
      kSessionLog,
      "[begin-trace] session_begin_inner ENTER mode={} audio_source={} expected_gen={} active_before={} "
      "caller={}",
      mode, kind_name(source), expected_gen ? std::to_string(*expected_gen) : std::string("None"),
      slot_held(), expected_gen ? "FSM" : "frontend-IPC");
  if (ASSISTANT_ACTIVE.load()) co_return std::unexpected(std::string("Microphone is in use by assistant"));
  if (expected_gen) {
    co_await rt::sleep_for(kTicketSettle);
    if (start_overtaken(expected_gen)) co_return Result{};
  }
  const std::uint64_t hide_gen = HIDE_GENERATION.fetch_add(1) + 1;
  FAILURE_GEN.fetch_add(1);
  COPY_DIALOG_OPEN.store(false);
  {
    std::lock_guard lock(active_session_mutex());
    if (active_session()) {
      log::warn(
          kSessionLog,
          "[begin-trace] session already active when begin called (mode={} expected_gen={} "
          "pending_dictation_gen={} fsm={}), ending previous session first; previous worker NOT killed — it "
          "may still hold ASR/engine locks",
          mode, expected_gen ? std::to_string(*expected_gen) : std::string("None"),
          PENDING_DICTATION_GEN.load(), fsm_snapshot());
      microphone::release_dictation_locked(active_session());
    }
  }
  SessionMode session_mode = SessionMode::from_request(mode);
  if (!context) {
    auto capture = rt::blocking_pool().run([] { return system::capture_context(); });
    context = co_await std::move(capture);
  }

  FeedbackFlags flags;
  if (app.state) {
    auto lock = lock_or_recover(app.state->engine_mutex);
    if (app.state->engine) {
      const auto& f = app.state->engine->config().feedback;
      flags = {f.start_sound, f.stop_sound, f.error_sound, f.show_interim_text, f.mute_when_dictating};
    }
  }
  StartMute start_mute;
  if (flags.mute_when_dictating) {
    audio::mute_system_audio();
    // WAS_MUTED false: the output was playing and this start muted it.
    if (!audio::WAS_MUTED.load()) {
      MUTED_BY_DICTATION.store(true);
      start_mute.made();
    }
  }

  auto guard = fetch_guard(app);
  co_await std::move(guard);
  if (start_overtaken(expected_gen)) {
    co_return Result{};
  }

  if (!app.state) co_return std::unexpected(std::string("engine not available"));
  log::info(kSessionLog, "session_begin_inner: locking engine for begin_session (mode={})", mode);
  const auto locking = Clock::now();
  std::optional<core_session::SessionHandle> handle;
  {
    auto lock = lock_or_recover(app.state->engine_mutex);
    log::info(kSessionLog, "session_begin_inner: engine lock acquired in {}ms", ms_since(locking));
    if (!app.state->engine) co_return std::unexpected(std::string("engine not available"));
    auto begun = app.state->engine->begin_session({session_mode, context});
    if (!begun) {
      co_return std::unexpected(begun.error().message());
    }
    handle.emplace(std::move(*begun));
  }
  log::info(kSessionLog, "session_begin_inner: begin_session returned in {}ms", ms_since(locking));
  if (start_overtaken(expected_gen)) {
    co_return Result{};
  }

  auto audio_tx = handle->take_audio_tx();
  auto mode_tx = handle->take_mode_tx();
  std::optional<std::string> mic;
  {
    auto lock = lock_or_recover(app.state->selected_mic_mutex);
    mic = app.state->selected_mic;
  }
  windows::toggle_floating_bar(app, true);
  emit_mode_events(app, mode);

  std::unique_ptr<audio::AudioSource> capture;
  if (source == AudioSourceKind::Companion) {
    log::info(
        kSessionLog,
        "[begin-trace] session_begin_inner: audio_source=Companion, attaching audio_tx to tamiro_audio sink");
    auto levels = plugins::tamiro::audio::attach(audio_tx);
    rt::app_runtime().spawn(forward_levels(app, std::move(levels), "session:audio-level", level_window),
                            "session-levels");
  } else {
    audio::AudioSourceRequest request{.mode = audio::CaptureMode::Dictation, .device = mic};
    auto started = audio::start_audio_source(std::move(request), audio_tx);
    if (!started) {
      log::error(kSessionLog, "audio source start failed: {}", started.error());
      co_return std::unexpected("microphone capture start failed: " + started.error());
    }
    if (start_overtaken(expected_gen)) {
      log::info(kSessionLog,
                "session_begin_inner: aborted after the audio source started; releasing the microphone");
      co_return Result{};
    }
    capture = std::move(started->first);
    rt::app_runtime().spawn(
        forward_levels(app, std::move(started->second), "session:audio-level", std::move(level_window)),
        "session-levels");
  }

  {
    std::lock_guard lock(active_session_mutex());
    active_session().reset();
    active_session().emplace(
        ActiveSession{std::move(audio_tx), std::move(mode_tx), std::move(capture), source});
  }
  // From here the dictation's end or cancel restores the mute.
  start_mute.hand_over();
  if (flags.start_sound && sound_may_play()) system::play_start_sound();

  Listener listener{.app = app,
                    .show_interim_text = flags.show_interim_text,
                    .hide_gen = hide_gen,
                    .stop_sound = flags.stop_sound,
                    .error_sound = flags.error_sound,
                    .last_final_text = std::nullopt,
                    .inserted_into = std::nullopt};
  rt::app_runtime().spawn(listen(std::move(listener), std::move(*handle)), "session-listener");
  co_return Result{};
}

}  // namespace

std::string_view failure_reason(std::string_view message) {
  auto has = [&](std::string_view part) { return message.find(part) != std::string_view::npos; };
  if (has("remote ASR endpoint is missing") || has("remote ASR auth token is missing") ||
      has("SenseVoice model not found"))
    return "no_route";
  if (has("Microphone is in use by assistant")) return "assistant_busy";
  if (message.starts_with("microphone capture start failed: ")) return "microphone";
  if (has("ASR relay connection lost")) return "relay_lost";
  if (has("ws connect to") || has("connect timed out") || has("ASR connection failed")) return "network";
  if (has("LLM")) return "model";
  if (message.starts_with("paste failed: ")) return "paste_not_taken";
  return "unknown";
}

void report_failure(const AppHandle& app, std::string_view message) {
  const std::string_view reason = failure_reason(message);
  log::error(kSessionLog, "dictation failed: reason={} cause={}", reason, message);
  const std::uint64_t failure_gen = FAILURE_GEN.fetch_add(1) + 1;
  windows::toggle_floating_bar(app, true);
  app.emit_event("session:failure", nlohmann::ordered_json{{"reason", reason}, {"message", message}});
  rt::app_runtime().spawn(hide_after_failure(app, failure_gen), "session-failure-hide");
}

awaitable<Result> session_begin_inner(AppHandle app, std::string mode,
                                      std::optional<quorix_core::context::AppContext> context,
                                      AudioSourceKind source, std::optional<std::uint64_t> expected_gen,
                                      std::optional<std::string> level_window) {
  auto begin = begin_dictation(app, std::move(mode), std::move(context), source, expected_gen,
                               std::move(level_window));
  auto begun = co_await std::move(begin);
  if (!begun) report_failure(app, begun.error());
  co_return begun;
}

awaitable<Result> session_end_inner(AppHandle app) {
  const bool had = slot_held();
  log::info(kSessionLog, "session_end_inner: enter, had_active={}", had);
  if (!had) {
    app.emit_event("session:state-changed", "idle");
    log::info(kSessionLog, "session_end_inner: no active session, emitted idle and returning");
    co_return Result{};
  }
  app.emit_event("session:state-changed", "finalizing_asr");
  restore_mute();
  const auto started = Clock::now();
  std::lock_guard lock(active_session_mutex());
  microphone::release_dictation_locked(active_session());
  log::info(kSessionLog, "session_end_inner: ACTIVE_SESSION dropped in {}ms", ms_since(started));
  co_return Result{};
}

awaitable<Result> session_cancel_inner_with_hide(AppHandle app, bool hide) {
  HIDE_GENERATION.fetch_add(1);
  PENDING_DICTATION_GEN.fetch_add(1);
  restore_mute();
  std::lock_guard lock(active_session_mutex());
  microphone::release_dictation_locked(active_session());
  app.emit_event("session:state-changed", "idle");
  if (hide) input::hide_floating_bar_unless_copying(app);
  co_return Result{};
}

void force_end_active_session() { microphone::force_end_dictation(); }

bool has_active_session() { return slot_held(); }

void session_switch_mode_inner(const AppHandle& app, std::string_view mode) {
  SessionMode value = SessionMode::from_request(mode);
  {
    std::lock_guard lock(active_session_mutex());
    if (active_session()) active_session()->mode_tx.send(std::move(value));
  }
  emit_mode_events(app, mode);
}

namespace {

// ---- front-end commands --------------------------------------------------------------------

awaitable<Outcome> cmd_session_begin(CommandContext& ctx, Payload payload) {
  Args args("session_begin", payload);
  auto mode = args.get<std::string>("mode");
  if (!mode) co_return std::unexpected(mode.error());
  auto context = args.get_optional<quorix_core::context::AppContext>("context");
  if (!context) co_return std::unexpected(context.error());
  // A page that shows the microphone's level itself (the guide's microphone test) names its
  // window; only a window of the application is taken.
  auto level_window = args.get_optional<std::string>("level_window");
  if (!level_window) co_return std::unexpected(level_window.error());
  if (*level_window && !quorix_app::context::find_window(**level_window))
    co_return std::unexpected(std::string("unknown window: ") + **level_window);
  if (!ctx.app) co_return std::unexpected(std::string("application not running"));
  log::info(kSessionLog, "[begin-trace] session_begin IPC mode={} fsm={}", *mode, fsm_snapshot());
  if (co_await session::try_end_any_active(*ctx.app)) {
    log::info(kSessionLog, "[begin-trace] session_begin IPC → STOP (had active, ended)");
    co_return json_answer();
  }
  auto begin =
      session::session_begin_inner(*ctx.app, std::move(*mode), std::move(*context),
                                   AudioSourceKind::NativeMic, std::nullopt, std::move(*level_window));
  auto begun = co_await std::move(begin);
  if (!begun) co_return std::unexpected(begun.error());
  co_return json_answer();
}

awaitable<Outcome> cmd_session_end(CommandContext& ctx, Payload) {
  if (ctx.app) (void)co_await session::session_end_inner(*ctx.app);
  co_return json_answer();
}

awaitable<Outcome> cmd_session_cancel(CommandContext& ctx, Payload) {
  if (ctx.app) (void)co_await session::session_cancel_inner_with_hide(*ctx.app, true);
  co_return json_answer();
}

Outcome cmd_session_switch_mode(CommandContext& ctx, const Args& args) {
  auto mode = args.get<std::string>("mode");
  if (!mode) return std::unexpected(mode.error());
  if (ctx.app) session::session_switch_mode_inner(*ctx.app, *mode);
  return json_answer();
}

}  // namespace

}  // namespace quorix_app::commands::session

namespace quorix_app::commands {

void register_session_commands(CommandTable& table) {
  table.add_async("session_begin", session::cmd_session_begin);
  table.add_async("session_end", session::cmd_session_end);
  table.add_async("session_cancel", session::cmd_session_cancel);
  table.add_sync("session_switch_mode", session::cmd_session_switch_mode);
}

}  // namespace quorix_app::commands
