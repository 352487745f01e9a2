// The dictation worker from its first audio frame to the completion record, against a
// loopback relay (Opus in, scripted partial and final texts out) and a loopback
// chat-completions service.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/engine/dictation_asr.hpp"
#include "core/engine/run_session.hpp"
#include "tests/core/engine/worker_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using quorix_test::chat_chunk;
using quorix_test::FakeHttpServer;
using quorix_test::FakeWsServer;
using quorix_test::relay_text;
using quorix_test::WorkerRun;
using quorix_test::WsScript;
using quorix_test::WsStep;
using Lines = std::vector<std::string>;
namespace qs = quorix_core::session;

constexpr const char* kReady = R"({"type":"ready"})";
constexpr const char* kComplete = R"({"type":"completed"})";

// A relay that answers once it got `frames` audio frames and the finalize message.
WsScript relay_final_after(int frames, std::vector<std::string> finals) {
  WsScript s;
  s.steps.push_back(WsStep::text(kReady));
  s.steps.push_back(WsStep::await_frames(static_cast<std::size_t>(frames) + 1));
  for (auto& f : finals) s.steps.push_back(WsStep::text(relay_text("final", f)));
  s.steps.push_back(WsStep::text(kComplete));
  return s;
}

quorix_test::FakeRoute failing_route(std::string body) {
  quorix_test::FakeRoute route;
  route.status = 500;
  route.body = std::move(body);
  return route;
}

TEST(DictationWorker, CorrectedDictationReportsEveryStepInOrder) {
  WsScript script;
  script.steps = {WsStep::text(kReady),
                  WsStep::await_frames(2),
                  WsStep::text(relay_text("partial", "hello wor")),
                  WsStep::await_frames(3),  // the finalize message after two audio frames
                  WsStep::text(relay_text("final", "hello world")),
                  WsStep::text(kComplete)};
  FakeWsServer relay(script);
  FakeHttpServer llm;
  llm.on("POST", "/v1/chat/completions",
         quorix_test::sse_route({chat_chunk("Hello"), chat_chunk(" world."), "[DONE]"}));

  WorkerRun run(relay.url("/"), llm.url("/v1"));
  run.start();
  run.frames(2);
  EXPECT_EQ(run.until("interim:hello wor"),
            (Lines{"state:connecting_asr", "state:recording", "ready", "interim:hello wor"}));
  run.stop_audio();
  EXPECT_EQ(run.rest(),
            (Lines{"state:finalizing_asr", "state:correcting", "corrected:Hello", "corrected: world.",
                   "state:preparing_paste", "final:Hello world.", "state:completed",
                   "completed:transcript|hello world|Hello world.|-", "<closed>"}));

  ASSERT_EQ(llm.requests().size(), 1U);
  const auto request = llm.requests()[0];
  EXPECT_EQ(request.headers.get("Authorization").value_or(""), "Bearer llm-key");
  const auto body = nlohmann::json::parse(request.body);
  EXPECT_EQ(body["model"], "corrector");
  EXPECT_NE(body.dump().find("hello world"), std::string::npos);
  // The relay got the audio as Opus packets and the finalize message, and a clean close.
  ASSERT_TRUE(relay.wait_until([](const auto& c) { return !c.empty() && c[0].ended; }));
  EXPECT_TRUE(relay.connections()[0].got_close());
}

TEST(DictationWorker, RecogniserThatCannotStartFailsTheDictation) {
  struct Case {
    const char* name;
    bool reject;       // the relay refuses the upgrade
    bool no_endpoint;  // nothing configured
    const char* error_prefix;
  };
  const Case cases[] = {
      {"relay refuses the token", true, false, "error:ASR protocol error: "},
      {"no relay address", false, true, "error:ASR protocol error: member_relay: endpoint is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsScript script;
    if (c.reject) {
      script.reject_status = 401;
      script.reject_body = "denied";
    }
    FakeWsServer relay(script);
    WorkerRun run(c.no_endpoint ? std::string() : relay.url("/"));
    run.start();
    run.frames(1);
    auto lines = run.rest();
    ASSERT_EQ(lines.size(), 4U) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "state:connecting_asr");
    EXPECT_TRUE(lines[1].starts_with(c.error_prefix)) << lines[1];
    EXPECT_EQ(lines[2], "state:failed");
    EXPECT_EQ(lines[3], "<closed>");
  }
}

// Stands in for the on-device recogniser, whose model does not run here: it gives one
// interim text during recording (when set), then answers the end of input and the final read
// as told.
class ScriptedOnDevice final : public qs::DictationRecognizer {
 public:
  ScriptedOnDevice(std::optional<std::string> interim, quorix_core::asr::AsrResult finished,
                   qs::AsrEventResult result)
      : interim_(std::move(interim)), finished_(std::move(finished)), result_(std::move(result)) {}
  boost::asio::awaitable<quorix_core::asr::AsrResult> connect(const quorix_core::asr::AsrConfig&) override {
    co_return quorix_core::asr::AsrResult{};
  }
  boost::asio::awaitable<quorix_core::asr::AsrResult> send_audio(std::span<const std::uint8_t>) override {
    co_return quorix_core::asr::AsrResult{};
  }
  boost::asio::awaitable<quorix_core::asr::AsrResult> finish_input() override { co_return finished_; }
  boost::asio::awaitable<qs::AsrEventResult> next_event() override { co_return result_; }
  boost::asio::awaitable<std::optional<qs::AsrEventResult>> next_event_for(
      std::chrono::steady_clock::duration) override {
    co_return result_;
  }
  std::optional<qs::AsrEventResult> try_next_event() override {
    if (!interim_) return std::nullopt;
    auto text = std::move(*interim_);
    interim_.reset();
    return qs::AsrEvent::partial(std::move(text));
  }
  boost::asio::awaitable<void> close() override { co_return; }

 private:
  std::optional<std::string> interim_;
  quorix_core::asr::AsrResult finished_;
  qs::AsrEventResult result_;
};

TEST(DictationWorker, OnDeviceRecognitionWithoutTextFailsWithItsReason) {
  using quorix_core::QuorixError;
  const auto broken = QuorixError::asr_protocol("decoder gave up");
  struct Case {
    const char* name;
    std::optional<std::string> interim;
    quorix_core::asr::AsrResult finished;
    qs::AsrEventResult result;
    Lines tail;  // the events after "state:finalizing_asr"
  };
  const Case cases[] = {
      {"end of input fails",
       std::nullopt,
       std::unexpected(broken),
       qs::AsrEvent::final_segment("unused"),
       {"error:ASR finish_input failed: " + broken.message(), "state:failed", "<closed>"}},
      {"recogniser reports an error",
       std::nullopt,
       {},
       qs::AsrEvent::error("model crashed"),
       {"error:ASR error: model crashed", "state:failed", "<closed>"}},
      {"final read fails",
       std::nullopt,
       {},
       std::unexpected(broken),
       {"error:ASR failed: " + broken.message(), "state:failed", "<closed>"}},
      {"nothing heard", std::nullopt, {}, qs::AsrEvent::closed(), {"final:", "state:completed", "<closed>"}},
      {"interim text outweighs a failed end",
       "on device",
       std::unexpected(broken),
       qs::AsrEvent::closed(),
       {"state:correcting", "state:preparing_paste", "final:on device", "state:completed",
        "completed:transcript|on device|on device|-", "<closed>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRun run("");
    run.inputs().route = quorix_core::asr::DictationAsrRoute::SherpaLocal;
    run.inputs().recognizer = [&c]() -> std::unique_ptr<qs::DictationRecognizer> {
      return std::make_unique<ScriptedOnDevice>(c.interim, c.finished, c.result);
    };
    run.start();
    run.frames(1);
    Lines recording = {"state:connecting_asr", "state:recording", "ready"};
    if (c.interim) recording.push_back("interim:" + *c.interim);
    EXPECT_EQ(run.until(recording.back()), recording);
    run.stop_audio();
    Lines expected = {"state:finalizing_asr"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(run.rest(), expected);
  }
}

TEST(DictationWorker, PartialsOnlyUseTheLastInterimTextOnceTheFinalWaitEnds) {
  WsScript script;
  script.steps = {WsStep::text(kReady), WsStep::await_frames(1),
                  WsStep::text(relay_text("partial", "first try")),
                  WsStep::text(relay_text("partial", "partial only"))};
  FakeWsServer relay(script);
  quorix_test::LogCapture logs;
  WorkerRun run(relay.url("/"));
  run.inputs().asr_config.timeout_ms = 300;
  run.start();
  run.frames(1);
  EXPECT_EQ(run.until("interim:partial only"), (Lines{"state:connecting_asr", "state:recording", "ready",
                                                      "interim:first try", "interim:partial only"}));
  run.stop_audio();
  EXPECT_EQ(run.rest(),
            (Lines{"state:finalizing_asr", "state:correcting", "state:preparing_paste", "final:partial only",
                   "state:completed", "completed:transcript|partial only|partial only|-", "<closed>"}));
  EXPECT_EQ(logs.matching("ASR final result timed out").size(), 1U);
}

TEST(DictationWorker, TextWithoutLetterOrDigitCompletesSilently) {
  struct Case {
    std::string final_text;
    bool silent;
  };
  const Case cases[] = {
      {"\xE3\x80\x82", true},                                                     // an ideographic full stop
      {"  ...  ", true},      {"", true}, {"7", false}, {"\xE5\xA5\xBD", false},  // a single Han character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.final_text);
    FakeWsServer relay(relay_final_after(1, {c.final_text}));
    WorkerRun run(relay.url("/"));
    run.start();
    run.frames(1);
    run.stop_audio();
    auto lines = run.rest();
    if (c.silent) {
      EXPECT_EQ(lines, (Lines{"state:connecting_asr", "state:recording", "ready", "state:finalizing_asr",
                              "final:", "state:completed", "<closed>"}));
    } else {
      ASSERT_GE(lines.size(), 3U);
      EXPECT_EQ(lines[lines.size() - 2], "completed:transcript|" + c.final_text + "|" + c.final_text + "|-");
    }
  }
}

TEST(DictationWorker, FinalSegmentsJoinAndRelayErrorsDoNotStopRecording) {
  WsScript script;
  script.steps = {WsStep::text(kReady), WsStep::await_frames(1), WsStep::text(relay_text("final", "Hello ")),
                  WsStep::text(R"({"type":"error","code":"UPSTREAM","message":"hiccup"})"),
                  WsStep::text(relay_text("final", "world")),
                  // A partial after them shows when the worker has read everything before it.
                  WsStep::text(relay_text("partial", "mark")), WsStep::await_frames(3),
                  WsStep::text(kComplete)};
  FakeWsServer relay(script);
  WorkerRun run(relay.url("/"));
  run.start();
  run.frames(1);
  EXPECT_EQ(run.until("interim:mark"),
            (Lines{"state:connecting_asr", "state:recording", "ready", "interim:mark"}));
  run.frames(1);  // still recording after the error message
  run.stop_audio();
  EXPECT_EQ(run.rest(),
            (Lines{"state:finalizing_asr", "state:correcting", "state:preparing_paste", "final:Hello world",
                   "state:completed", "completed:transcript|Hello world|Hello world|-", "<closed>"}));
  // Both audio frames and the finalize message reached the relay.
  ASSERT_TRUE(relay.wait_until([](const auto& c) { return !c.empty() && c[0].data_frames() >= 3; }));
}

// The relay going away while the user speaks is said at once, not at the end of the recording;
// words it had already sent still go in.
TEST(DictationWorker, RelayLostWhileRecordingIsReportedAtOnce) {
  struct Case {
    const char* name;
    std::vector<WsStep> before_loss;
    WsStep loss;
    Lines after_stop;
  };
  const Case cases[] = {
      {"dropped without a word", {}, WsStep::drop(), {"state:finalizing_asr", "state:failed", "<closed>"}},
      {"closed after a partial",
       {WsStep::text(relay_text("partial", "hello"))},
       WsStep::close(1001, "going away"),
       {"state:finalizing_asr", "state:correcting", "state:preparing_paste", "final:hello", "state:completed",
        "completed:transcript|hello|hello|-", "<closed>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsScript script;
    script.steps = {WsStep::text(kReady), WsStep::await_frames(1)};
    for (const auto& step : c.before_loss) script.steps.push_back(step);
    script.steps.push_back(c.loss);
    FakeWsServer relay(script);
    WorkerRun run(relay.url("/"));
    run.start();
    run.frames(1);
    auto lines = run.until_prefix("error:");
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("error:ASR relay connection lost: ")) << lines.back();
    run.stop_audio();
    EXPECT_EQ(run.rest(), c.after_stop);
  }
}

TEST(DictationWorker, SwitchToTranslationDuringRecordingTranslates) {
  FakeWsServer relay(relay_final_after(1, {"bonjour tout le monde"}));
  FakeHttpServer llm;
  llm.on("POST", "/v1/chat/completions", quorix_test::sse_route({chat_chunk("hello everyone"), "[DONE]"}));
  WorkerRun run(relay.url("/"), llm.url("/v1"));
  run.start();
  run.frames(1);
  EXPECT_EQ(run.until("ready"), (Lines{"state:connecting_asr", "state:recording", "ready"}));
  run.switch_mode(qs::SessionMode::translation());
  run.stop_audio();
  const auto lines = run.rest();
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines[lines.size() - 2], "completed:translation|bonjour tout le monde|hello everyone|-");
  ASSERT_EQ(llm.requests().size(), 1U);
  const auto body = nlohmann::json::parse(llm.requests()[0].body);
  const std::string system = body["messages"][0]["content"];
  // The empty target means the configured one, in the system message as well.
  EXPECT_NE(system.find("English"), std::string::npos) << system;
  EXPECT_EQ(system.find("{{target_language}}"), std::string::npos) << system;
}

TEST(DictationWorker, CorrectionFailuresFallBackToTheRecognisedText) {
  struct Case {
    const char* name;
    quorix_test::FakeRoute answer;
    std::uint64_t short_threshold;
    std::string want_final;
    std::string want_note_prefix;  // "-" for none
  };
  const std::string heard = "tiny words";  // 10 characters
  const Case cases[] = {
      {"service error", failing_route("upstream exploded"), 0, heard, "remote LLM failed: "},
      {"blank answer", quorix_test::sse_route({chat_chunk(" \n "), "[DONE]"}), 0, heard,
       "LLM returned empty output; used raw ASR text"},
      {"short input, answer at the limit",
       quorix_test::sse_route({chat_chunk(std::string(40, 'a')), "[DONE]"}), 10, std::string(40, 'a'), "-"},
      {"short input, answer past the limit",
       quorix_test::sse_route({chat_chunk(std::string(41, 'a')), "[DONE]"}), 10, heard, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWsServer relay(relay_final_after(1, {heard}));
    FakeHttpServer llm;
    llm.on("POST", "/v1/chat/completions", c.answer);
    WorkerRun run(relay.url("/"), llm.url("/v1"));
    run.inputs().llm.short_text_threshold = c.short_threshold;
    run.start();
    run.frames(1);
    run.stop_audio();
    const auto lines = run.rest();
    ASSERT_GE(lines.size(), 2U);
    const std::string want = "completed:transcript|" + heard + "|" + c.want_final + "|" + c.want_note_prefix;
    EXPECT_TRUE(lines[lines.size() - 2].starts_with(want)) << lines[lines.size() - 2];
    if (c.short_threshold > 0) {
      const auto body = nlohmann::json::parse(llm.requests().at(0).body);
      EXPECT_NE(body.dump().find("IMPORTANT: The input is very short."), std::string::npos);
    }
  }
}

TEST(DictationWorker, ServiceErrorBodyIsCutBeforeItReachesTheNote) {
  FakeWsServer relay(relay_final_after(1, {"some words here"}));
  FakeHttpServer llm;
  llm.on("POST", "/v1/chat/completions", failing_route(std::string(5000, 'x')));
  WorkerRun run(relay.url("/"), llm.url("/v1"));
  run.start();
  run.frames(1);
  run.stop_audio();
  const auto lines = run.rest();
  ASSERT_GE(lines.size(), 2U);
  const std::string& completed = lines[lines.size() - 2];
  EXPECT_LT(completed.size(), 700U) << completed.size();
  EXPECT_NE(completed.find("remote LLM failed: "), std::string::npos);
}

TEST(DictationWorker, FinishesAfterTheListenerIsGone) {
  FakeWsServer relay(relay_final_after(1, {"nobody reads this"}));
  quorix_test::LogCapture logs;
  WorkerRun run(relay.url("/"));
  run.start();
  run.frames(1);
  EXPECT_EQ(run.until("ready"), (Lines{"state:connecting_asr", "state:recording", "ready"}));
  run.drop_events();
  run.stop_audio();
  ASSERT_TRUE(logs.wait_for("worker exiting normally"));
  EXPECT_EQ(logs.matching("SessionCompleted send failed (listener gone)").size(), 1U);
  // Dictated text never reaches a log line.
  EXPECT_TRUE(logs.matching("nobody reads this").empty());
}

}  // namespace
