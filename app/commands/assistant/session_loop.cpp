// The one task that drives a running assistant session: microphone audio up, speech and events
// down, typed text, client tool calls and their results, and the clean-up at the end.
#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "app/commands/assistant/agent_link.hpp"
#include "app/commands/assistant/client_tools.hpp"
#include "app/commands/assistant/session.hpp"
#include "app/plugins/tamiro/audio.hpp"
#include "app/framework/state.hpp"
#include "app/framework/windows.hpp"
#include "app/viseme/viseme.hpp"
#include "core/conversation/store.hpp"
#include "core/dialog/rtvi.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/notifier.hpp"
#include "core/runtime/runtime.hpp"

namespace quorix_app::commands::assistant {

namespace audio = plugins::audio;
namespace log = quorix_core::runtime::log;
namespace rt = quorix_core::runtime;
namespace ev = quorix_core::dialog::events;
using boost::asio::awaitable;
using quorix_core::QuorixError;
using quorix_core::dialog::DialogEvent;
using quorix_core::dialog::DialogOutbound;
using quorix_core::dialog::RtviClient;

namespace {

constexpr std::string_view kSessionLoopLog = "quorix_app::commands::assistant::dialog";
constexpr std::string_view kSubAgentPrefix = "[sub_agent_";
constexpr double kSpeechRate = 24000.0;

struct IdleFired {};
struct OutboundInput {
  std::optional<DialogOutbound> message;
};
struct TextInput {
  std::optional<std::string> text;
};
struct MicInput {
  std::optional<audio::PcmChunk> chunk;
};
struct EventInput {
  std::expected<DialogEvent, QuorixError> event;
};
using Input = std::variant<IdleFired, OutboundInput, TextInput, MicInput, EventInput>;

std::atomic<int> g_live_tasks{0};

// Counts a session task or a close task while it runs.
struct LiveTask {
  LiveTask() { g_live_tasks.fetch_add(1); }
  ~LiveTask() { g_live_tasks.fetch_sub(1); }
  LiveTask(const LiveTask&) = delete;
  LiveTask& operator=(const LiveTask&) = delete;
};

class SessionLoop {
 public:
  SessionLoop(AppHandle app, std::unique_ptr<RtviClient> dialog, SessionHandOver h)
      : app_(std::move(app)), dialog_(std::move(dialog)), h_(std::move(h)), guard_(h_.generation) {}

  awaitable<void> run() {
    last_activity_ = std::chrono::steady_clock::now();
    const auto executor = co_await boost::asio::this_coro::executor;
    watch_inputs(executor);
    std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> first(0, 4);
    for (;;) {
      if (!ASSISTANT_ACTIVE.load()) break;
      auto wait = next_input(first(pick));
      Input input = co_await std::move(wait);
      auto handle = handle_input(std::move(input));
      const bool go_on = co_await std::move(handle);
      if (!go_on) break;
    }
    end_session();
  }

 private:
  // ---- the fair wait over the five inputs ----
  //
  // Every source forwards its wake-ups to `wake_`, so a turn waits on that one notifier and then
  // takes the first ready input with a non-blocking look at each source. Nothing is waited on
  // that has to be abandoned: an item leaves its queue (and a frame the connection) only when
  // it is handled in this turn.
  void watch_inputs(const boost::asio::any_io_executor& executor) {
    timer_.emplace(executor);
    wake_ = rt::Notifier::create();
    links_.push_back(h_.outbound_rx.forward_readable(wake_));
    links_.push_back(h_.text_rx.forward_readable(wake_));
    links_.push_back(h_.mic_rx.forward_readable(wake_));
    links_.push_back(dialog_->forward_readable(wake_));
  }

  // Input `which` if it is ready now. `turn_start` starts the connection's read-idle limit: a
  // new event wait begins with every turn.
  std::optional<Input> try_input(int which, std::chrono::steady_clock::time_point turn_start) {
    switch (which % 5) {
      case 0:
        if (std::chrono::steady_clock::now() >= idle_deadline()) return Input{IdleFired{}};
        return std::nullopt;
      case 1:
        // The loop keeps a sender of its own, so this queue never closes while it runs.
        if (auto message = h_.outbound_rx.try_recv()) return Input{OutboundInput{std::move(message)}};
        return std::nullopt;
      case 2:
        if (auto text = h_.text_rx.try_recv()) return Input{TextInput{std::move(text)}};
        if (h_.text_rx.is_closed()) return Input{TextInput{std::nullopt}};
        return std::nullopt;
      case 3:
        if (auto chunk = h_.mic_rx.try_recv()) return Input{MicInput{std::move(chunk)}};
        if (h_.mic_rx.is_closed()) return Input{MicInput{std::nullopt}};
        return std::nullopt;
      default:
        if (auto event = dialog_->try_next_event()) return Input{EventInput{std::move(*event)}};
        if (std::chrono::steady_clock::now() >= turn_start + dialog_->read_idle_limit())
          return Input{EventInput{dialog_->read_idle_event()}};
        return std::nullopt;
    }
  }

  std::chrono::steady_clock::time_point idle_deadline() const { return last_activity_ + limits().idle; }

  // Makes sure `wake_` is notified by `deadline` at the latest. The timer stays armed across
  // turns; one set for an earlier time than needed only costs an extra look at the inputs.
  void arm_timer(std::chrono::steady_clock::time_point deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (timer_deadline_ > now && timer_deadline_ <= deadline) return;
    timer_deadline_ = deadline;
    timer_->expires_at(deadline);  // a wait it replaces completes as aborted and is ignored
    timer_->async_wait([wake = wake_](boost::system::error_code ec) {
      if (!ec) wake->notify_all();
    });
  }

  // The first ready input, the one looked at first being `start`, the others following in
  // their cyclic order.
  awaitable<Input> next_input(int start) {
    const auto turn_start = std::chrono::steady_clock::now();
    for (;;) {
      const std::uint64_t seen = wake_->version();
      for (int i = 0; i < 5; ++i) {
        if (auto input = try_input(start + i, turn_start)) co_return std::move(*input);
      }
      arm_timer(std::min(idle_deadline(), turn_start + dialog_->read_idle_limit()));
      auto wait = wake_->async_wait(seen, boost::asio::as_tuple(boost::asio::use_awaitable));
      auto [ec] = co_await std::move(wait);
      if (ec) throw boost::system::system_error(ec);  // the task itself was cancelled
    }
  }

  awaitable<bool> handle_input(Input input) {
    if (std::holds_alternative<IdleFired>(input)) co_return on_idle();
    if (auto* o = std::get_if<OutboundInput>(&input)) {
      if (o->message) {
        auto write = write_outbound(std::move(*o->message));
        co_await std::move(write);
      }
      co_return true;
    }
    if (auto* t = std::get_if<TextInput>(&input)) {
      if (!t->text) {
        log::info(kSessionLoopLog, "assistant: text channel closed, ending session");
        co_return false;
      }
      auto typed = on_text(std::move(*t->text));
      co_await std::move(typed);
      co_return true;
    }
    if (auto* m = std::get_if<MicInput>(&input)) {
      if (!m->chunk) co_return false;
      auto up = on_mic(std::move(*m->chunk));
      co_return co_await std::move(up);
    }
    auto& e = std::get<EventInput>(input);
    if (!e.event) {
      const std::string text = e.event.error().message();
      log::error(kSessionLoopLog, "dialog: recv error: {}", text);
      emit("assistant:error", text);
      co_return false;
    }
    co_return on_event(std::move(*e.event));
  }

  bool on_idle() {
    if (agent_link()->current_session_id()) {
      last_activity_ = std::chrono::steady_clock::now();
      return true;
    }
    log::info(kSessionLoopLog, "assistant: idle for {}s, ending session",
              std::chrono::duration_cast<std::chrono::seconds>(limits().idle).count());
    return false;
  }

  awaitable<void> write_outbound(DialogOutbound message) {
    if (auto* inject = std::get_if<quorix_core::dialog::InjectContext>(&message)) {
      auto op = dialog_->inject_context(std::move(inject->content), std::move(inject->role),
                                        inject->trigger_llm, inject->interrupt, inject->audio_response);
      auto sent = co_await std::move(op);
      if (!sent) log::warn(kSessionLoopLog, "dialog inject_context (outbound): {}", sent.error().message());
      co_return;
    }
    auto& result = std::get<quorix_core::dialog::ClientToolResult>(message);
    auto op = dialog_->send_tool_result(std::move(result.tool_call_id), std::move(result.function_name),
                                        std::move(result.arguments), std::move(result.result));
    auto sent = co_await std::move(op);
    if (!sent) log::warn(kSessionLoopLog, "dialog send_tool_result (outbound): {}", sent.error().message());
  }

  // Cuts off whatever the assistant was saying (barge-in, typed input).
  void cut_speech(bool typed) {
    if (avatar_talking_) {
      const std::string& cut = pending_bot_text_.empty() ? last_bot_text_ : pending_bot_text_;
      if (typed)
        log::info(kSessionLoopLog, "assistant: LLM interrupted by typed input (len={})", cut.size());
      else
        log::warn(kSessionLoopLog, "assistant: LLM interrupted during TTS playback (len={})", cut.size());
    }
    pending_bot_text_.clear();
    avatar_talking_ = false;
    audio::stop_tts_playback();
    emit("assistant:tts-clear", nullptr);
    visemes_.reset();
    app_.emit_to_window(windows::kAvatarWindow, "avatar:viseme-stop", "stop");
    emit("avatar:action", "stop_talk");
  }

  awaitable<void> on_text(std::string text) {
    if (text.empty()) co_return;
    last_activity_ = std::chrono::steady_clock::now();
    log::info(kSessionLoopLog, "assistant: typed text dispatched (len={})", char_count(text));
    cut_speech(true);
    auto interrupt = dialog_->interrupt();
    auto interrupted = co_await std::move(interrupt);
    if (!interrupted)
      log::warn(kSessionLoopLog, "dialog interrupt (typed): {}", interrupted.error().message());
    emit("assistant:user-text", text);
    auto send = dialog_->send_text(text, true);
    auto sent = co_await std::move(send);
    if (!sent) {
      const std::string message = sent.error().message();
      log::warn(kSessionLoopLog, "dialog send_text (typed): {}", message);
      emit("assistant:error", message);
    }
  }

  awaitable<bool> on_mic(audio::PcmChunk chunk) {
    chunk.resize(chunk.size() & ~std::size_t{1});
    if (MIC_MUTED.load()) std::fill(chunk.begin(), chunk.end(), std::uint8_t{0});
    auto send = dialog_->send_audio(chunk);
    auto sent = co_await std::move(send);
    if (sent) co_return true;
    const std::string message = sent.error().message();
    log::error(kSessionLoopLog, "dialog send_audio: {}", message);
    emit("assistant:error", message);
    co_return false;
  }

  bool on_event(DialogEvent event) {
    using quorix_core::conversation::ConversationStore;
    const auto now = std::chrono::steady_clock::now();
    return std::visit(
        [&](auto& e) -> bool {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, ev::UserSpeechStart>) {
            last_activity_ = now;
            log::info(kSessionLoopLog, "assistant: user speech start (avatar_talking={}, tts_samples={})",
                      avatar_talking_, tts_samples_);
            cut_speech(false);
            emit("assistant:state-changed", "user-speaking");
          } else if constexpr (std::is_same_v<E, ev::UserSpeechEnd>) {
            last_activity_ = now;
            log::info(kSessionLoopLog, "assistant: user speech end");
          } else if constexpr (std::is_same_v<E, ev::TranscriptionPartial>) {
            if (!e.text.empty() && !e.text.starts_with(kSubAgentPrefix)) emit("assistant:user-text", e.text);
          } else if constexpr (std::is_same_v<E, ev::Transcription>) {
            if (e.text.empty()) return true;
            if (e.text.starts_with(kSubAgentPrefix)) {
              log::debug(
                  kSessionLoopLog,
                  "assistant: server echoed sub-agent system message, suppressed from user-text (len={})",
                  e.text.size());
              return true;
            }
            log::info(kSessionLoopLog, "assistant: user ASR final (len={})", char_count(e.text));
            emit("assistant:user-text", e.text);
            if (h_.conversation) h_.conversation->record_user(e.text);
          } else if constexpr (std::is_same_v<E, ev::LlmToken>) {
            if (!e.text.empty()) {
              pending_bot_text_ += e.text;
              emit("assistant:assistant-text", e.text);
            }
          } else if constexpr (std::is_same_v<E, ev::LlmDone>) {
            if (!e.text.empty()) {
              log::info(kSessionLoopLog, "assistant: LLM done (len={})", char_count(e.text));
              last_bot_text_ = e.text;
              emit("assistant:assistant-text-final", e.text);
              if (h_.conversation) h_.conversation->record_bot(e.text);
            }
            pending_bot_text_.clear();
          } else if constexpr (std::is_same_v<E, ev::BotSpeechStart>) {
            last_activity_ = now;
            log::info(kSessionLoopLog, "assistant: bot speech start");
            tts_samples_ = 0;
            if (!avatar_talking_) {
              avatar_talking_ = true;
              emit("avatar:action", "talk");
            }
            emit("assistant:state-changed", "active");
          } else if constexpr (std::is_same_v<E, ev::BotSpeechEnd>) {
            last_activity_ = now;
            log::info(kSessionLoopLog, "assistant: bot speech end (tts_samples={}, ~{:.2f}s @{}Hz)",
                      tts_samples_, static_cast<float>(static_cast<double>(tts_samples_) / kSpeechRate),
                      24000);
            avatar_talking_ = false;
            emit("avatar:action", "stop_talk");
          } else if constexpr (std::is_same_v<E, ev::TtsAudio>) {
            on_speech(e.pcm);
          } else if constexpr (std::is_same_v<E, ev::SessionFinished>) {
            return false;
          } else if constexpr (std::is_same_v<E, ev::Tag>) {
            if (e.tag_type == "motion")
              emit("avatar:action", e.value);
            else if (e.tag_type == "emotion" || e.tag_type == "expression")
              emit("avatar:emotion", e.value);
          } else if constexpr (std::is_same_v<E, ev::Error>) {
            log::error(kSessionLoopLog, "dialog: server error [{}]: {}", e.stage, e.message);
            emit("assistant:error", e.message);
          } else if constexpr (std::is_same_v<E, ev::ToolCall>) {
            on_tool_call(e);
          } else if constexpr (std::is_same_v<E, ev::BotLlmStarted>) {
            log::info(kSessionLoopLog, "assistant: bot llm started");
            emit("assistant:state-changed", "thinking");
          } else if constexpr (std::is_same_v<E, ev::BotLlmStopped>) {
            log::info(kSessionLoopLog, "assistant: bot llm stopped");
          } else if constexpr (std::is_same_v<E, ev::BotTtsStarted>) {
            log::info(kSessionLoopLog, "assistant: bot tts started");
          } else if constexpr (std::is_same_v<E, ev::BotTtsStopped>) {
            log::info(kSessionLoopLog, "assistant: bot tts stopped (tts_samples={}, ~{:.2f}s @{}Hz)",
                      tts_samples_, static_cast<float>(static_cast<double>(tts_samples_) / kSpeechRate),
                      24000);
          }
          // Config and Metrics need nothing.
          return true;
        },
        event);
  }

  void on_speech(const std::vector<std::uint8_t>& pcm) {
    auto samples = viseme::samples_from_le_bytes(pcm);
    tts_samples_ += samples.size();
    if (!SPEAKER_MUTED.load()) audio::enqueue_tts_pcm_24k_i16(samples);
    auto frames = visemes_.process_chunk(samples);
    if (!frames.empty())
      app_.emit_to_window(windows::kAvatarWindow, "avatar:viseme", viseme::to_json(frames));
  }

  void on_tool_call(const ev::ToolCall& call) {
    last_activity_ = std::chrono::steady_clock::now();
    log::info(kSessionLoopLog, "assistant: tool call id={} fn={} args_len={}", call.tool_call_id,
              call.function_name, call.arguments.dump().size());
    if (!is_client_tool(call.function_name)) {
      log::debug(kSessionLoopLog, "assistant: server-side tool {}, skipping local dispatch",
                 call.function_name);
      return;
    }
    emit("assistant:state-changed", "thinking");
    nlohmann::ordered_json started{{"tool_call_id", call.tool_call_id},
                                   {"function_name", call.function_name},
                                   {"arguments", nlohmann::ordered_json(call.arguments)}};
    emit("assistant:tool-started", started);
    rt::app_runtime().spawn(
        handle_tool_call(app_, call.function_name, call.tool_call_id, h_.session_id, call.arguments,
                         quorix_core::dialog::DialogHandle(h_.outbound_tx)),
        "assistant-tool");
    emit("assistant:state-changed", "active");
  }

  void end_session() {
    guard_.disarm();
    if (ASSISTANT_GENERATION.load() == h_.generation) {
      ASSISTANT_ACTIVE.store(false);
      {
        std::optional<ActiveAssistant> taken;
        {
          auto lock = lock_or_recover(active_assistant_mutex());
          if (active_assistant() && active_assistant()->kind == AudioSourceKind::Companion)
            plugins::tamiro::audio::detach();
          taken.swap(active_assistant());
        }
      }
      app_.emit_to_window(windows::kAvatarWindow, "avatar:viseme-stop", "stop");
      visemes_.reset();
      emit("avatar:action", "stop_talk");
      audio::stop_tts_playback();
      emit("assistant:tts-clear", nullptr);
      windows::toggle_floating_bar(app_, false);
      windows::hide_avatar_window(app_);
      emit("assistant:state-changed", "idle");
      ASSISTANT_GENERATION.fetch_add(1);
    }
    links_.clear();
    if (timer_) timer_->cancel();
    rt::app_runtime().spawn(close_task(std::move(dialog_)), "assistant-close");
    // The receivers close with this object; a sender waiting for room is released.
    h_.mic_rx.close();
    h_.text_rx.close();
    h_.outbound_rx.close();
  }

  static awaitable<void> close_task(std::unique_ptr<RtviClient> dialog) {
    LiveTask live;
    if (!dialog || !dialog->has_socket()) co_return;
    auto close = dialog->close();
    co_await std::move(close);
  }

  void emit(std::string_view event, const nlohmann::ordered_json& payload) {
    app_.emit_event(event, payload);
  }

  static std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
  }

  AppHandle app_;
  std::unique_ptr<RtviClient> dialog_;
  SessionHandOver h_;
  PanicCleanupGuard guard_;
  std::chrono::steady_clock::time_point last_activity_;
  bool avatar_talking_ = false;
  std::string pending_bot_text_;
  std::string last_bot_text_;
  std::uint64_t tts_samples_ = 0;
  viseme::VisemeProcessor visemes_;
  std::shared_ptr<rt::Notifier> wake_;
  std::vector<rt::NotifierLink> links_;
  std::optional<boost::asio::steady_timer> timer_;
  std::chrono::steady_clock::time_point timer_deadline_{};
};

}  // namespace

awaitable<void> assistant_session_task(AppHandle app, std::unique_ptr<RtviClient> dialog,
                                       SessionHandOver hand_over) {
  LiveTask live;
  SessionLoop loop(std::move(app), std::move(dialog), std::move(hand_over));
  auto run = loop.run();
  co_await std::move(run);
}

namespace testing {
int live_session_tasks() { return g_live_tasks.load(); }
}  // namespace testing

}  // namespace quorix_app::commands::assistant
