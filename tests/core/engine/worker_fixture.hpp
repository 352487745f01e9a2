#pragma once
// Runs the dictation worker against a loopback relay and a loopback chat-completions service,
// feeding it audio frames and reading its events as short readable lines.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/engine/run_session.hpp"
#include "core/llm/model_manager.hpp"
#include "core/net/http_client.hpp"
#include "core/prompts/prompts.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/fake_ws_server.hpp"

namespace quorix_test {

namespace qs = quorix_core::session;

// "state:recording", "ready", "interim:<t>", "corrected:<t>", "final:<t>", "error:<t>",
// "completed:<mode>|<asr>|<refined>|<note or ->".
inline std::string describe(const qs::SessionEvent& event) {
  struct V {
    std::string operator()(const qs::Ready&) const { return "ready"; }
    std::string operator()(const qs::StateChanged& s) const {
      return "state:" + std::string(qs::state_name(s.state));
    }
    std::string operator()(const qs::InterimText& t) const { return "interim:" + t.text; }
    std::string operator()(const qs::InterimCorrected& t) const { return "corrected:" + t.text; }
    std::string operator()(const qs::FinalText& t) const { return "final:" + t.text; }
    std::string operator()(const qs::SessionCompleted& c) const {
      return fmt::format("completed:{}|{}|{}|{}", c.mode, c.asr_text, c.refined_text,
                         c.error_message ? *c.error_message : std::string("-"));
    }
    std::string operator()(const qs::Error& e) const { return "error:" + e.message; }
  };
  return std::visit(V{}, event);
}

inline std::string relay_text(std::string_view type, std::string_view text) {
  return nlohmann::json{{"type", type}, {"text", text}}.dump();
}

inline std::string chat_chunk(std::string_view content) {
  return nlohmann::json{{"choices", nlohmann::json::array({{{"delta", {{"content", content}}}}})}}.dump();
}

#pragma GCC diagnostic push
// The worker's inputs are filled in field by field below.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
class WorkerRun {
 public:
  // `relay_url` empty: the relay is not configured at all.
  explicit WorkerRun(std::string relay_url, std::string llm_base = {}) {
    auto [audio_tx, audio_rx] = quorix_core::runtime::mpsc::channel<qs::AudioFrame>(qs::kAudioQueueCapacity);
    auto [event_tx, event_rx] =
        quorix_core::runtime::mpsc::channel<qs::SessionEvent>(qs::kEventQueueCapacity);
    auto [mode_tx, mode_rx] =
        quorix_core::runtime::watch::channel<qs::SessionMode>(qs::SessionMode::transcript());
    audio_.emplace(std::move(audio_tx));
    mode_.emplace(std::move(mode_tx));
    events_.emplace(std::move(event_rx));
    const auto& set = quorix_core::prompts::prompts();
    inputs_.emplace(qs::SessionInputs{
        .event_tx = std::move(event_tx),
        .audio_rx = std::move(audio_rx),
        .mode_rx = std::move(mode_rx),
        .initial_mode = qs::SessionMode::transcript(),
    });
    auto& in = *inputs_;
    in.asr_config.endpoint = std::move(relay_url);
    in.asr_config.auth_token = "relay-token";
    in.asr_config.timeout_ms = 10000;
    in.llm.base_url = std::move(llm_base);
    in.llm.api_key = in.llm.base_url.empty() ? "" : "llm-key";
    in.llm.model = "corrector";
    in.llm.short_text_threshold = 0;
    in.system_prompt = set.system_prompt;
    in.user_prompt = set.user_prompt;
    in.translation_prompt = set.translation_prompt;
    in.translation_target = "English";
    in.http_client = std::make_shared<quorix_core::net::HttpClient>();
    in.model_manager = std::make_shared<quorix_core::llm::ModelManager>();
  }

  qs::SessionInputs& inputs() { return *inputs_; }

  void start() { runtime_.spawn(qs::run_session(std::move(*inputs_)), "worker-under-test"); }

  void frames(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(audio_->blocking_send(qs::AudioFrame(640, 0)));
  }
  // The user stops speaking: the audio queue closes.
  void stop_audio() { audio_.reset(); }
  void switch_mode(qs::SessionMode mode) { mode_->send(std::move(mode)); }
  // Stops reading: the listener is gone.
  void drop_events() { events_.reset(); }

  // The next event's line, or "<none>" once the queue is closed (or nothing came in time).
  std::string next() {
    auto got = events_->blocking_recv_for(kWaitLimit);
    if (!got) return got.error() == quorix_core::runtime::RecvError::Closed ? "<closed>" : "<timeout>";
    return describe(*got);
  }
  // Reads until `line` arrives (included), or the end.
  std::vector<std::string> until(const std::string& line) {
    std::vector<std::string> out;
    for (;;) {
      out.push_back(next());
      if (out.back() == line || out.back() == "<closed>" || out.back() == "<timeout>") return out;
    }
  }
  // Reads until a line starting with `prefix` arrives (included), or the end.
  std::vector<std::string> until_prefix(const std::string& prefix) {
    std::vector<std::string> out;
    for (;;) {
      out.push_back(next());
      if (out.back().starts_with(prefix) || out.back() == "<closed>" || out.back() == "<timeout>") return out;
    }
  }
  // Every remaining event until the worker has gone.
  std::vector<std::string> rest() { return until("<closed>"); }

 private:
  quorix_core::runtime::Runtime runtime_{"worker-test", 2};
  std::optional<quorix_core::runtime::mpsc::Sender<qs::AudioFrame>> audio_;
  std::optional<quorix_core::runtime::watch::Sender<qs::SessionMode>> mode_;
  std::optional<quorix_core::runtime::mpsc::Receiver<qs::SessionEvent>> events_;
  std::optional<qs::SessionInputs> inputs_;
};
#pragma GCC diagnostic pop

}  // namespace quorix_test
