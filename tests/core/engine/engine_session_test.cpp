// The dictation start over a real data folder and history database: route resolution, the
// language-model endpoint, what the worker receives, the log lines (lengths of secrets only)
// and the three channels between the application and a worker standing in for the real one.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/asr/sherpa_local/model_files.hpp"
#include "core/engine/engine.hpp"
#include "core/history/clock.hpp"
#include "tests/core/engine/engine_fixture.hpp"

namespace {

namespace config = quorix_core::config;
namespace session = quorix_core::session;
using quorix_core::QuorixEngine;
using quorix_core::QuorixError;
using quorix_test::EngineTest;
using session::SessionEvent;
using session::SessionInputs;
using session::SessionMode;

constexpr auto kWait = std::chrono::seconds(30);  // only guards against a hang

// Stands in for the dictation worker: hands its inputs to the test, reports Ready, one
// InterimText per audio frame (its size), and on the end of the audio the mode then in force.
struct Probe {
  std::promise<SessionInputs> inputs;
  std::atomic<int> started{0};
};

// g++ 12 misreads the frame allocation of this coroutine (Asio allocates frames with
// aligned_alloc and frees them through its own operator delete, which is correct).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<void> echo_worker(std::shared_ptr<Probe> probe, SessionInputs in) {
  auto events = std::move(in.event_tx);
  auto audio = std::move(in.audio_rx);
  auto mode = std::move(in.mode_rx);
  ++probe->started;
  probe->inputs.set_value(std::move(in));
  // A handful of events in a queue of 256: try_send always finds room.
  events.try_send(session::Ready{});
  while (auto frame = co_await audio.recv())
    events.try_send(session::InterimText{std::to_string(frame->size())});
  session::SessionCompleted done;
  done.mode = std::string(session::mode_name(mode.borrow()));
  events.try_send(std::move(done));
}
#pragma GCC diagnostic pop

class SessionStartTest : public EngineTest {
 protected:
  QuorixEngine start_engine() {
    return make_engine(
        {.worker = [probe = probe_](SessionInputs in) { return echo_worker(probe, std::move(in)); }});
  }

  SessionInputs inputs() {
    auto future = probe_->inputs.get_future();
    if (future.wait_for(kWait) != std::future_status::ready) throw std::runtime_error("worker never started");
    return future.get();
  }

  static config::RemoteServiceConfig remote(std::string asr_base, std::optional<std::string> token) {
    config::RemoteServiceConfig r;
    r.asr = config::RemoteProviderConfig{"relay", std::move(asr_base), "asr-api-key-secret", "asr", nullptr};
    if (token) r.pemu_token = config::PemuToken{*token, 100, 200};
    return r;
  }

  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
};

TEST_F(SessionStartTest, NoRouteMeansNoWorker) {
  QuorixEngine engine = start_engine();
  struct Case {
    const char* name;
    std::optional<config::RemoteServiceConfig> stored;
    const char* error;
  };
  auto no_asr = remote("wss://asr", "tok");
  no_asr.asr.reset();
  no_asr.llm = config::RemoteProviderConfig{"p", "https://llm", "k", "m", nullptr};
  const Case cases[] = {
      {"nothing stored", std::nullopt, "remote ASR endpoint is missing"},
      {"no asr section", no_asr, "remote ASR endpoint is missing"},
      {"blank endpoint with a token", remote(" \t\n ", "tok"), "remote ASR endpoint is missing"},
      {"blank endpoint, no token", remote("", std::nullopt), "remote ASR endpoint is missing"},
      {"endpoint without a token", remote("wss://asr", std::nullopt), "remote ASR auth token is missing"},
      {"endpoint with an empty token", remote("wss://asr", ""), "remote ASR auth token is missing"},
  };
  for (const auto& c : cases) {
    if (c.stored) engine.set_remote_config(*c.stored);
    auto handle = engine.begin_session({SessionMode::transcript(), std::nullopt});
    ASSERT_FALSE(handle.has_value()) << c.name;
    EXPECT_EQ(handle.error(), QuorixError::config(c.error)) << c.name;
    EXPECT_EQ(handle.error().message(), std::string("config error: ") + c.error) << c.name;
  }
  EXPECT_EQ(probe_->started.load(), 0);
  EXPECT_TRUE(lines_with("[asr-resolve]").empty());
}

TEST_F(SessionStartTest, APlacedRecogniserModelServesOnlyWhereNoRelayCan) {
  // A model the user placed: large enough to count as present (it is never run here).
  const auto model_dir = quorix_core::asr::sherpa_local::resolve_model_dir();
  std::filesystem::create_directories(model_dir);
  std::ofstream(model_dir / "model.int8.onnx", std::ios::binary) << std::string(1024 * 1024 + 1, 'm');
  std::ofstream(model_dir / "tokens.txt") << "<blank> 0\n";

  using quorix_core::asr::DictationAsrRoute;
  struct Case {
    const char* name;
    std::optional<config::RemoteServiceConfig> stored;
    DictationAsrRoute route;
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, DictationAsrRoute::SherpaLocal},
      {"relay without a token", remote("wss://asr", std::nullopt), DictationAsrRoute::SherpaLocal},
      {"relay and token", remote("wss://asr", "tok"), DictationAsrRoute::Member},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probe_ = std::make_shared<Probe>();
    QuorixEngine engine = start_engine();
    if (c.stored) engine.set_remote_config(*c.stored);
    auto handle = engine.begin_session({SessionMode::transcript(), std::nullopt});
    ASSERT_TRUE(handle.has_value()) << handle.error().message();
    EXPECT_EQ(inputs().route, c.route);
    const auto resolved = lines_with("[asr-resolve]");
    ASSERT_FALSE(resolved.empty());
    EXPECT_NE(resolved.back().find(fmt::format("route={} local_model_ready=true", c.route)),
              std::string::npos)
        << resolved.back();
  }
}

TEST_F(SessionStartTest, WorkerGetsTheRelayEndpointsAndLogsShowOnlyLengths) {
  write_config(
      "primary_language: English\n"
      "modes:\n  translation_target_language: Deutsch\n"
      "llm:\n  base_url: https://mine.example\n  api_key: my-own-key-secret\n  model: mine\n"
      "  dictionary_max_candidates: 7\n  temperature: 0.5\n"
      "text_normalization:\n  enabled: true\n  rules:\n    - pattern: 'um+'\n      replacement: ''\n");
  QuorixEngine engine = start_engine();

  config::RemoteServiceConfig stored = remote(" wss://asr.example/ ", "pemu-token-secret");
  stored.llm = config::RemoteProviderConfig{"relay", "https://relay.example/v1/llm/chat/completions/",
                                            "llm-api-key-secret", "relay-model", nullptr};
  engine.set_remote_config(stored);

  quorix_core::context::AppContext ctx;
  ctx.active_app.app_name = "Editor";
  auto handle = engine.begin_session({SessionMode::translation(), ctx});
  ASSERT_TRUE(handle.has_value()) << handle.error().message();
  SessionInputs in = inputs();

  EXPECT_EQ(in.route, quorix_core::asr::DictationAsrRoute::Member);
  EXPECT_EQ(in.asr_config,
            (quorix_core::asr::AsrConfig{" wss://asr.example/ ", "pemu-token-secret", "en", 10000, 16000}));
  EXPECT_EQ(in.llm.base_url, "https://relay.example/v1/llm/correction");
  EXPECT_EQ(in.llm.api_key, "pemu-token-secret");
  EXPECT_EQ(in.llm.model, "relay-model");
  EXPECT_EQ(in.llm.temperature, 0.5);  // the rest of the section is the user's
  EXPECT_EQ(in.dictionary_max_candidates, 7u);
  EXPECT_EQ(in.initial_mode, SessionMode::translation());
  EXPECT_EQ(in.context, ctx);
  EXPECT_EQ(in.translation_target, "Deutsch");
  EXPECT_EQ(in.system_prompt, engine.system_prompt());
  EXPECT_EQ(in.user_prompt, engine.user_prompt());
  EXPECT_EQ(in.translation_prompt, engine.translation_prompt());
  EXPECT_TRUE(in.context_enabled);
  EXPECT_EQ(in.normalization, engine.config().text_normalization);
  EXPECT_TRUE(in.normalization.enabled);
  EXPECT_EQ(in.http_client, engine.http_client());
  EXPECT_EQ(in.model_manager, engine.model_manager());

  auto asr_lines = lines_with("[asr-resolve]");
  ASSERT_EQ(asr_lines.size(), 1u);
  EXPECT_TRUE(
      asr_lines[0].ends_with("INFO [quorix_core] [asr-resolve] route=Member local_model_ready=false "
                             "remote_config=Some remote_asr=Some "
                             "remote_asr_base_url=Some(\" wss://asr.example/ \") pemu_token_len=17"))
      << asr_lines[0];
  auto llm_lines = lines_with("[llm-resolve]");
  ASSERT_EQ(llm_lines.size(), 1u);
  EXPECT_TRUE(llm_lines[0].ends_with(
      "INFO [quorix_core] [llm-resolve] remote_llm=Some pemu_token_len=17 "
      "resolved_base_url=\"https://relay.example/v1/llm/correction\" api_key_len=17 model=\"relay-model\""))
      << llm_lines[0];
  for (const auto& line : lines())
    for (const char* secret :
         {"pemu-token-secret", "llm-api-key-secret", "asr-api-key-secret", "my-own-key-secret"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(SessionStartTest, WithoutABackendLlmSectionTheUsersEndpointIsNotUsed) {
  write_config("llm:\n  base_url: https://mine.example\n  api_key: my-own-key-secret\n  model: mine\n");
  QuorixEngine engine = start_engine();
  engine.set_remote_config(remote("wss://asr", "tok"));
  ASSERT_TRUE(engine.begin_session({SessionMode::transcript(), std::nullopt}).has_value());
  SessionInputs in = inputs();
  EXPECT_EQ(in.llm.base_url, "");
  EXPECT_EQ(in.llm.api_key, "");
  EXPECT_EQ(in.llm.model, "");
  auto llm_lines = lines_with("[llm-resolve]");
  ASSERT_EQ(llm_lines.size(), 1u);
  EXPECT_TRUE(llm_lines[0].ends_with(
      "[llm-resolve] remote_llm=None pemu_token_len=3 resolved_base_url=\"\" api_key_len=0 model=\"\""))
      << llm_lines[0];
}

TEST(RelayCorrectionUrl, CompletesTheRelayAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/v1/llm", "https://h/v1/llm/correction"},
      {"https://h/v1/llm/chat/completions/", "https://h/v1/llm/correction"},
      {"  https://h/v1/llm/chat/completions/chat/completions//  ", "https://h/v1/llm/correction"},
      {"https://h/v1/llm/correction", "https://h/v1/llm/correction"},
      {"https://h/v1/llm/correction/", "https://h/v1/llm/correction"},
      {"https://h/api/", "https://h/api/v1/llm/correction"},
      {"https://h", "https://h/v1/llm/correction"},
      {"", "/v1/llm/correction"},
      {"///", "/v1/llm/correction"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quorix_core::engine::relay_correction_url(in), out) << in;
}

TEST_F(SessionStartTest, IneffectiveWordsLeaveTheCandidatesIgnoringAsciiCase) {
  QuorixEngine engine = start_engine();
  ASSERT_TRUE(engine.update_dictionary({"Kubernetes", "tamiro", "Über", "kubernetes"}).has_value());
  auto& db = engine.history_db();
  for (const char* word : {"KUBERNETES", "über"})
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(db.record_word_harmed(word, "dictionary").has_value());

  engine.set_remote_config(remote("wss://asr", "tok"));
  ASSERT_TRUE(engine.begin_session({SessionMode::transcript(), std::nullopt}).has_value());
  SessionInputs in = inputs();
  // Only ASCII letters fold: "Über" and "über" are different words.
  EXPECT_EQ(in.dictionary_candidates, (std::vector<std::string>{"tamiro", "Über"}));

  // Nothing counts as used yet: which words the prompt carries is known once the text is.
  auto use_count = [&](const char* term) {
    auto stmt = db.connection().prepare("SELECT use_count FROM dictionary WHERE term = ?1");
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->bind_text(1, term).has_value());
    auto stepped = stmt->step();
    EXPECT_TRUE(stepped && *stepped);
    return *stmt->int64(0);
  };
  for (const char* term : {"tamiro", "Über", "Kubernetes"}) EXPECT_EQ(use_count(term), 0) << term;
}

TEST_F(SessionStartTest, RecentEditsOnlyWithHistoryContext) {
  for (bool history_context : {true, false}) {
    SCOPED_TRACE(history_context ? "history context on" : "history context off");
    probe_ = std::make_shared<Probe>();
    write_config(std::string("context:\n  history_context: ") + (history_context ? "true" : "false") + "\n");
    QuorixEngine engine = start_engine();
    auto& db = engine.history_db();
    quorix_core::history::NewHistoryRecord row;
    row.timestamp = quorix_core::history::now_seconds();
    row.mode = "transcript";
    row.asr_text = row.refined_text = "teh cat";
    auto id = db.insert_history(row);
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(db.update_edited_text(*id, "the cat", false).has_value());

    engine.set_remote_config(remote("wss://asr", "tok"));
    ASSERT_TRUE(engine.begin_session({SessionMode::transcript(), std::nullopt}).has_value());
    SessionInputs in = inputs();
    if (history_context) {
      ASSERT_EQ(in.recent_edits.size(), 1u);
      EXPECT_EQ(in.recent_edits[0].refined_text, "teh cat");
      EXPECT_EQ(in.recent_edits[0].edited_text, "the cat");
    } else {
      EXPECT_TRUE(in.recent_edits.empty());
    }
    ASSERT_TRUE(engine.clear_history().has_value());
  }
}

TEST_F(SessionStartTest, HandleCarriesAudioModeAndEventsBetweenApplicationAndWorker) {
  QuorixEngine engine = start_engine();
  engine.set_remote_config(remote("wss://asr", "tok"));
  auto handle = engine.begin_session({SessionMode::transcript(), std::nullopt});
  ASSERT_TRUE(handle.has_value());

  auto audio = handle->take_audio_tx();
  auto mode = handle->take_mode_tx();
  EXPECT_EQ(mode.borrow(), SessionMode::transcript());
  ASSERT_EQ(audio.try_send(session::AudioFrame(640)), quorix_core::runtime::TrySend::Ok);
  ASSERT_EQ(audio.try_send(session::AudioFrame(320)), quorix_core::runtime::TrySend::Ok);
  mode.send(SessionMode::translation());
  { auto closing = std::move(audio); }  // dropping the sender ends the audio: the dictation finalises

  std::vector<SessionEvent> events;
  for (;;) {
    auto ev = handle->events.blocking_recv_for(kWait);
    if (!ev) {
      ASSERT_EQ(ev.error(), quorix_core::runtime::RecvError::Closed) << "worker did not finish";
      break;
    }
    events.push_back(std::move(*ev));
  }
  session::SessionCompleted done;
  done.mode = "translation";
  const std::vector<SessionEvent> expected = {session::Ready{}, session::InterimText{"640"},
                                              session::InterimText{"320"}, done};
  EXPECT_EQ(events, expected);
}

}  // namespace
