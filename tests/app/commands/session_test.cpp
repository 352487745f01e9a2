// Dictation sessions inside the application on the desktop rig: the pipe microphone feeds the
// real capture, a loopback relay answers scripted texts, a loopback chat-completions service
// corrects them, the text lands in the GTK window's entry and the history file gets its row.
// Plus the slot, counters and events of end, cancel and mode switch.
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/session.hpp"
#include "app/plugins/audio/mic_capture.hpp"
#include "app/plugins/audio/sound_access.hpp"
#include "app/framework/app_handle.hpp"
#include "app/framework/state.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/core/engine/worker_fixture.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/desktop_rig.hpp"
#include "tests/support/recording_sessions.hpp"
#include "tests/support/temp_home.hpp"

namespace quorix_app::commands::session {
namespace {

using namespace std::chrono_literals;
using quorix_test::chat_chunk;
using quorix_test::DesktopRig;
using quorix_test::FakeHttpServer;
using quorix_test::FakeWsServer;
using quorix_test::Journal;
using quorix_test::relay_text;
using quorix_test::WsScript;
using quorix_test::WsStep;
using Lines = std::vector<std::string>;

// The events in `lines` whose name starts with "session:" (audio levels left out).
Lines session_events(const Lines& lines) {
  Lines out;
  for (const auto& l : lines)
    if (l.starts_with("session:") && !l.starts_with("session:audio-level")) out.push_back(l);
  return out;
}

std::size_t count_containing(const Lines& lines, std::string_view part) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

template <typename T>
T run_now(boost::asio::awaitable<T> task) {
  return quorix_core::runtime::app_runtime().block_on(std::move(task));
}

// Nothing of the desktop is needed for these.
class SessionSlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quorix_test::record_events(app_, journal_);
    ASSISTANT_ACTIVE.store(false);
  }
  void TearDown() override { ASSISTANT_ACTIVE.store(false); }
  AppHandle app_;
  Journal journal_;
};

TEST_F(SessionSlotTest, AssistantHoldsTheMicrophone) {
  ASSISTANT_ACTIVE.store(true);
  const auto hide_before = HIDE_GENERATION.load();
  auto begun = run_now(session_begin_inner(app_, "transcript", std::nullopt, AudioSourceKind::NativeMic, 7));
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error(), "Microphone is in use by assistant");
  EXPECT_EQ(HIDE_GENERATION.load(), hide_before);
  // Nothing started, and the user is told why.
  EXPECT_EQ(
      journal_.lines(),
      (Lines{
          R"(session:failure {"message":"Microphone is in use by assistant","reason":"assistant_busy"})"}));
  EXPECT_FALSE(has_active_session());
}

TEST_F(SessionSlotTest, StartOvertakenDuringItsSettleWaitDoesNothing) {
  const auto ticket = PENDING_DICTATION_GEN.fetch_add(1) + 1;
  const auto hide_before = HIDE_GENERATION.load();
  PENDING_DICTATION_GEN.fetch_add(1);  // a cancel came in
  auto begun =
      run_now(session_begin_inner(app_, "transcript", std::nullopt, AudioSourceKind::NativeMic, ticket));
  EXPECT_TRUE(begun);
  EXPECT_EQ(HIDE_GENERATION.load(), hide_before);
  EXPECT_FALSE(has_active_session());
  EXPECT_TRUE(journal_.lines().empty());
}

TEST_F(SessionSlotTest, EndAndCancelWithNothingRunning) {
  const auto hide_before = HIDE_GENERATION.load();
  const auto pending_before = PENDING_DICTATION_GEN.load();
  ASSERT_TRUE(run_now(session_end_inner(app_)));
  EXPECT_EQ(HIDE_GENERATION.load(), hide_before);
  ASSERT_TRUE(run_now(session_cancel_inner_with_hide(app_, true)));
  EXPECT_EQ(HIDE_GENERATION.load(), hide_before + 1);
  EXPECT_EQ(PENDING_DICTATION_GEN.load(), pending_before + 1);
  EXPECT_EQ(journal_.lines(), (Lines{R"(session:state-changed "idle")", R"(session:state-changed "idle")"}));
  EXPECT_FALSE(run_now(try_end_any_active(app_)));
}

TEST_F(SessionSlotTest, ModeSwitchEventsFollowTheExactModeText) {
  struct Case {
    const char* mode;
    Lines want;
  };
  const Case cases[] = {
      // No engine in this state: the configured target reads as empty.
      {"translation", {R"(session:mode "translation")", R"(session:translation-target "")"}},
      {"Translation", {R"(session:mode "Translation")"}},
      {"transcript", {R"(session:mode "transcript")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    journal_.clear();
    session_switch_mode_inner(app_, c.mode);
    EXPECT_EQ(journal_.lines(), c.want);
  }
}

// ---- on the rig -----------------------------------------------------------------------------

class DictationOnRigTest : public quorix_test::TempHomeTest {
 protected:
  static void SetUpTestSuite() {
    auto options = DesktopRig::Options::window();
    options.sound = true;
    rig_ = std::make_unique<DesktopRig>(options);
  }
  static void TearDownTestSuite() { rig_.reset(); }

  void SetUp() override {
    TempHomeTest::SetUp();
    ASSISTANT_ACTIVE.store(false);
    capture_.emplace(logs_);
    quorix_test::record_events(app_, journal_);
    app_.emit_to = [this](std::string_view label, std::string_view event,
                          const nlohmann::ordered_json& payload) {
      journal_.add("to:" + std::string(label) + " " + std::string(event) + " " + payload.dump());
    };
    app_.state = &state_;
    quorix_core::engine::EngineOptions options;
    options.runtime_threads = 2;
    auto engine = quorix_core::QuorixEngine::create(std::move(options));
    ASSERT_TRUE(engine) << engine.error().message();
    state_.engine.emplace(std::move(*engine));
    rig_->field_command({{"entry", ""}, {"focus", "entry"}});
    rig_->focus_field_window();
  }
  void TearDown() override {
    (void)run_now(session_cancel_inner_with_hide(app_, true));
    stop_mic();
    // The application leaves its warm microphone running until it exits at once; a test
    // process outlives it, so the capture thread must stop before the runtime goes.
    plugins::audio::warm_shutdown();
    // Every listener has finished with this test's state before it goes.
    EXPECT_TRUE(logs_.wait_until(
        [](const Lines& lines) {
          auto count = [&](const char* text) {
            return std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.find(text) != std::string::npos; });
          };
          return count("listener task started") == count("listener task exiting");
        },
        60s));
    capture_.reset();
    state_.engine.reset();
    TempHomeTest::TearDown();
  }

  void configure(bool mute_when_dictating) {
    auto lock = lock_or_recover(state_.engine_mutex);
    auto config = state_.engine->config();
    config.feedback.start_sound = false;
    config.feedback.stop_sound = false;
    config.feedback.error_sound = false;
    config.feedback.mute_when_dictating = mute_when_dictating;
    config.modes.translation_target_language = "English";
    ASSERT_TRUE(state_.engine->update_config(config));
    quorix_core::config::RemoteServiceConfig remote;
    remote.asr.emplace();
    remote.asr->base_url = relay_->url("/");
    remote.llm.emplace();
    remote.llm->base_url = llm_.url("/");
    remote.llm->model = "corrector";
    remote.pemu_token = quorix_core::config::PemuToken{.token = "rt-token", .iat = 0, .exp = 4102444800};
    state_.engine->set_remote_config(remote);
  }

  // Speech-like audio into the pipe microphone at a microphone's pace until stop_mic().
  void start_mic() {
    mic_running_ = true;
    mic_ = std::thread([this] {
      const std::string second(32000, '\x01');
      while (mic_running_) rig_->write_mic(second.substr(0, 6400), true);
    });
  }
  void stop_mic() {
    mic_running_ = false;
    if (mic_.joinable()) mic_.join();
  }

  void relay_answers(std::vector<WsStep> after_audio) {
    WsScript script;
    script.steps = {WsStep::text(R"({"type":"ready"})"), WsStep::await_frames(5)};
    for (auto& s : after_audio) script.steps.push_back(std::move(s));
    relay_ = std::make_unique<FakeWsServer>(script);
  }

  static bool output_muted() {
    auto muted = plugins::audio::sound_server()->output_muted();
    if (!muted) throw std::runtime_error(muted.error());
    return *muted;
  }

  static inline std::unique_ptr<DesktopRig> rig_;
  Journal logs_;
  std::optional<quorix_test::JournalCapture> capture_;
  AppState state_;
  AppHandle app_;
  Journal journal_;
  FakeHttpServer llm_;
  std::unique_ptr<FakeWsServer> relay_;
  std::thread mic_;
  std::atomic<bool> mic_running_{false};
};

TEST_F(DictationOnRigTest, SpokenTextLandsInTheFocusedFieldAndTheHistory) {
  relay_answers(
      {WsStep::text(relay_text("partial", "hello wor")), WsStep::text(relay_text("final", "hello world"))});
  llm_.on("POST", "/v1/llm/correction/chat/completions",
          quorix_test::sse_route({chat_chunk("Hello"), chat_chunk(" world."), "[DONE]"}));
  configure(false);
  InsertedText seen;
  std::atomic<bool> observed{false};
  set_inserted_text_observer([&](const AppHandle&, const InsertedText& inserted) {
    seen = inserted;
    observed = true;
    journal_.add("observer called");
  });

  start_mic();
  auto begun = run_now(
      session_begin_inner(app_, "transcript", std::nullopt, AudioSourceKind::NativeMic, std::nullopt));
  ASSERT_TRUE(begun) << begun.error();
  EXPECT_TRUE(has_active_session());
  ASSERT_TRUE(journal_.wait_for(R"(session:interim-text "hello wor")"));
  ASSERT_TRUE(run_now(session_end_inner(app_)));
  EXPECT_FALSE(has_active_session());

  auto field =
      rig_->wait_field_text([](const std::string& entry, const std::string&) { return !entry.empty(); });
  ASSERT_TRUE(field);
  EXPECT_EQ(field->first, "Hello world.");
  ASSERT_TRUE(journal_.wait_for("observer called", 30s));
  EXPECT_TRUE(observed.load());
  set_inserted_text_observer({});

  EXPECT_EQ(session_events(journal_.lines()),
            (Lines{R"(session:mode "transcript")", R"(session:state-changed "connecting_asr")",
                   R"(session:state-changed "recording")", "session:ready null",
                   R"(session:interim-text "hello wor")", R"(session:state-changed "finalizing_asr")",
                   R"(session:state-changed "finalizing_asr")", R"(session:state-changed "correcting")",
                   R"(session:interim-corrected "Hello")", R"(session:interim-corrected " world.")",
                   R"(session:state-changed "preparing_paste")", R"(session:final-text "Hello world.")",
                   R"(session:state-changed "completed")"}));

  auto lock = lock_or_recover(state_.engine_mutex);
  auto rows = state_.engine->query_history({.limit = 10});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1U);
  EXPECT_EQ((*rows)[0].mode, "transcript");
  EXPECT_EQ((*rows)[0].asr_text, "hello world");
  EXPECT_EQ((*rows)[0].refined_text, "Hello world.");
  EXPECT_EQ(seen.text, "Hello world.");
  EXPECT_EQ(seen.history_id, (*rows)[0].id);
}

TEST_F(DictationOnRigTest, OnlyTheDictionaryWordsThePromptCarriedCountAsUsed) {
  relay_answers({WsStep::text(relay_text("final", "hello world"))});
  llm_.on("POST", "/v1/llm/correction/chat/completions",
          quorix_test::sse_route({chat_chunk("Hello world."), "[DONE]"}));
  configure(false);
  {
    auto lock = lock_or_recover(state_.engine_mutex);
    auto config = state_.engine->config();
    config.llm.dictionary_max_candidates = 1;
    ASSERT_TRUE(state_.engine->update_config(config));
    ASSERT_TRUE(state_.engine->update_dictionary({"Zorvathic", "hello", "tamiro"}));
  }

  start_mic();
  ASSERT_TRUE(run_now(
      session_begin_inner(app_, "transcript", std::nullopt, AudioSourceKind::NativeMic, std::nullopt)));
  ASSERT_TRUE(relay_->wait_until([](const std::vector<quorix_test::WsConnectionRecord>& connections) {
    return !connections.empty() && connections.front().data_frames() >= 5;
  }));
  ASSERT_TRUE(run_now(session_end_inner(app_)));
  ASSERT_TRUE(logs_.wait_containing("listener task exiting", 30s));

  // The prompt carried the one word closest to the text, and only that word counts as used.
  ASSERT_EQ(llm_.request_count(), 1U);
  const std::string body = llm_.requests().front().body;
  EXPECT_EQ(body.find("tamiro"), std::string::npos);
  EXPECT_EQ(body.find("Zorvathic"), std::string::npos);
  auto lock = lock_or_recover(state_.engine_mutex);
  auto& db = state_.engine->history_db();
  auto stmt = db.connection().prepare("SELECT term, use_count FROM dictionary ORDER BY term");
  ASSERT_TRUE(stmt);
  std::vector<std::pair<std::string, std::int64_t>> counts;
  while (true) {
    auto stepped = stmt->step();
    ASSERT_TRUE(stepped);
    if (!*stepped) break;
    counts.emplace_back(*stmt->text(0), *stmt->int64(1));
  }
  EXPECT_EQ(counts, (std::vector<std::pair<std::string, std::int64_t>>{
                        {"Zorvathic", 0}, {"hello", 1}, {"tamiro", 0}}));
}

TEST_F(DictationOnRigTest, ResultsWithoutAUsableFinalText) {
  struct Case {
    const char* name;
    std::vector<WsStep> relay;
    bool silent;  // nothing to insert, nothing to record
  };
  const Case cases[] = {
      // The relay never sends a final text: once the final wait runs out, the interim text is it.
      {"partials only", {WsStep::text(relay_text("partial", "partial only"))}, false},
      {"punctuation only", {WsStep::text(relay_text("final", " ... "))}, true},
  };
  llm_.on("POST", "/v1/llm/correction/chat/completions",
          quorix_test::sse_route({chat_chunk("Partial only."), "[DONE]"}));
  start_mic();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_answers(c.relay);
    configure(false);
    journal_.clear();
    rig_->field_command({{"entry", ""}, {"focus", "entry"}});
    const std::size_t listeners_before = count_containing(logs_.lines(), "listener task exiting");
    ASSERT_TRUE(run_now(
        session_begin_inner(app_, "transcript", std::nullopt, AudioSourceKind::NativeMic, std::nullopt)));
    ASSERT_TRUE(relay_->wait_until([](const std::vector<quorix_test::WsConnectionRecord>& connections) {
      return !connections.empty() && connections.front().data_frames() >= 5;
    }));
    ASSERT_TRUE(run_now(session_end_inner(app_)));
    ASSERT_TRUE(journal_.wait_for(R"(session:state-changed "completed")", 60s));
    ASSERT_TRUE(logs_.wait_until(
        [&](const Lines& lines) {
          return count_containing(lines, "listener task exiting") > listeners_before;
        },
        30s));

    auto lock = lock_or_recover(state_.engine_mutex);
    auto rows = state_.engine->query_history({.limit = 10});
    ASSERT_TRUE(rows) << rows.error().message();
    if (c.silent) {
      EXPECT_TRUE(rows->empty());
      const Lines events = session_events(journal_.lines());
      ASSERT_GE(events.size(), 2U);
      EXPECT_EQ(events[events.size() - 2], R"(session:final-text "")");
    } else {
      ASSERT_EQ(rows->size(), 1U);
      EXPECT_EQ((*rows)[0].asr_text, "partial only");
      EXPECT_EQ((*rows)[0].refined_text, "Partial only.");
      EXPECT_EQ(count_containing(logs_.lines(), "ASR final result timed out"), 1U);
      auto field = rig_->wait_field_text(
          [](const std::string& entry, const std::string&) { return entry == "Partial only."; });
      ASSERT_TRUE(field);
      EXPECT_EQ(field->first, "Partial only.");
      ASSERT_TRUE(state_.engine->clear_history());
    }
  }
  // The silent case asked no model.
  EXPECT_EQ(llm_.request_count(), 1U);
}

TEST_F(DictationOnRigTest, TextArrivingAfterACancelIsNotInsertedButIsRecorded) {
  relay_answers({WsStep::text(relay_text("final", "too late"))});
  // The correction answers only once the test has cancelled the dictation.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = release->get_future().share();
  llm_.on("POST", "/v1/llm/correction/chat/completions", [gate](const quorix_test::RecordedRequest&) {
    (void)gate.wait_for(30s);
    return quorix_test::sse_route({chat_chunk("Too late."), "[DONE]"});
  });
  configure(false);

  start_mic();
  ASSERT_TRUE(run_now(
      session_begin_inner(app_, "transcript", std::nullopt, AudioSourceKind::NativeMic, std::nullopt)));
  // The relay answers once it has five frames of audio: ending before then would leave it
  // without a final text, and nothing to correct.
  ASSERT_TRUE(relay_->wait_until([](const std::vector<quorix_test::WsConnectionRecord>& connections) {
    return !connections.empty() && connections.front().data_frames() >= 5;
  }));
  ASSERT_TRUE(run_now(session_end_inner(app_)));
  ASSERT_TRUE(journal_.wait_for(R"(session:state-changed "correcting")"));
  ASSERT_TRUE(run_now(session_cancel_inner_with_hide(app_, true)));
  release->set_value();
  ASSERT_TRUE(journal_.wait_for(R"(session:state-changed "completed")"));

  // The listener ends after it handled the completion record.
  ASSERT_TRUE(logs_.wait_containing("listener task exiting", 30s));
  {
    auto lock = lock_or_recover(state_.engine_mutex);
    auto rows = state_.engine->query_history({.limit = 10});
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 1U);
    EXPECT_EQ((*rows)[0].refined_text, "Too late.");
  }
  auto lines = session_events(journal_.lines());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("session:final-text"); }),
            0);
  auto field = rig_->wait_field_text([](const std::string&, const std::string&) { return true; }, 200ms);
  if (field) {
    EXPECT_EQ(field->first, "");
  }
}

TEST_F(DictationOnRigTest, EndAndCancelUndoOnlyTheirOwnMute) {
  struct Case {
    const char* name;
    bool user_muted;
    bool mute_when_dictating;
    bool cancel;
  };
  const Case cases[] = {
      {"user mute survives an end", true, true, false},
      {"user mute survives a cancel", true, false, true},
      {"user mute survives an end without muting", true, false, false},
      {"own mute undone by an end", false, true, false},
      {"own mute undone by a cancel", false, true, true},
  };
  relay_answers({WsStep::text(relay_text("final", "ok"))});
  llm_.on("POST", "/v1/llm/correction/chat/completions",
          quorix_test::sse_route({chat_chunk("OK"), "[DONE]"}));
  start_mic();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.mute_when_dictating);
    ASSERT_TRUE(plugins::audio::sound_server()->set_output_muted(c.user_muted));
    ASSERT_TRUE(run_now(
        session_begin_inner(app_, "transcript", std::nullopt, AudioSourceKind::NativeMic, std::nullopt)));
    EXPECT_EQ(output_muted(), c.user_muted || c.mute_when_dictating);
    if (c.cancel)
      ASSERT_TRUE(run_now(session_cancel_inner_with_hide(app_, true)));
    else
      ASSERT_TRUE(run_now(session_end_inner(app_)));
    EXPECT_EQ(output_muted(), c.user_muted);
  }
  ASSERT_TRUE(plugins::audio::sound_server()->set_output_muted(false));
}

TEST_F(DictationOnRigTest, StartThatCannotOpenTheMicrophoneUndoesOnlyItsOwnMute) {
  // A microphone whose rate no capture can be resampled from: opening it fails for real.
  auto env = rig_->client_env();
  env["PULSE_SERVER"] = rig_->pulse_server();
  auto loaded =
      quorix_test::run_program({"pactl", "load-module", "module-null-source", "source_name=quorix_slow_mic",
                                "rate=100", "channels=1", "format=s16le", "description=QuorixSlowMic"},
                               env);
  ASSERT_EQ(loaded.status, 0);
  const std::string module = loaded.out.substr(0, loaded.out.find_last_not_of("\n") + 1);
  {
    std::lock_guard lock(state_.selected_mic_mutex);
    state_.selected_mic = "QuorixSlowMic";
  }
  // The relay turns the dictation away, so that each abandoned dictation's worker ends soon.
  quorix_test::WsScript refusing;
  refusing.reject_status = 401;
  relay_ = std::make_unique<FakeWsServer>(refusing);
  configure(true);
  for (bool user_muted : {false, true}) {
    SCOPED_TRACE(user_muted ? "muted by the user" : "playing");
    ASSERT_TRUE(plugins::audio::sound_server()->set_output_muted(user_muted));
    auto begun = run_now(
        session_begin_inner(app_, "transcript", std::nullopt, AudioSourceKind::NativeMic, std::nullopt));
    ASSERT_FALSE(begun);
    EXPECT_TRUE(begun.error().starts_with("microphone capture start failed")) << begun.error();
    EXPECT_FALSE(has_active_session());
    EXPECT_EQ(output_muted(), user_muted);
    // The bar is told, with the capture's own cause for the page to show.
    const auto failures = journal_.lines();
    EXPECT_EQ(count_containing(
                  failures, "session:failure " +
                                nlohmann::json{{"reason", "microphone"}, {"message", begun.error()}}.dump()),
              user_muted ? 2U : 1U);
  }
  ASSERT_TRUE(plugins::audio::sound_server()->set_output_muted(false));
  EXPECT_EQ(quorix_test::run_program({"pactl", "unload-module", module}, env).status, 0);
  EXPECT_TRUE(logs_.wait_until(
      [](const Lines& lines) { return count_containing(lines, "ASR connection failed") == 2; }, 30s));
}

// The level goes to the floating bar, and to the one window the start names besides it (the
// guide's microphone test), and only while the dictation records: once it ended nothing is
// forwarded, although the warm stream goes on hearing the microphone.
TEST_F(DictationOnRigTest, LevelsReachOnlyTheWindowsThatShowThemAndOnlyWhileRecording) {
  relay_answers({WsStep::text(relay_text("final", "hello"))});
  llm_.on("POST", "/v1/llm/correction/chat/completions",
          quorix_test::sse_route({chat_chunk("Hello."), "[DONE]"}));
  configure(false);
  start_mic();
  auto levels = [&] { return count_containing(journal_.lines(), "session:audio-level"); };
  struct Case {
    const char* name;
    std::optional<std::string> level_window;
  };
  const Case cases[] = {{"the bar alone", std::nullopt}, {"the bar and the hub", "hub"}};
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t bar_before = count_containing(journal_.lines(), "to:floating-bar session:audio-level");
    const std::size_t hub_before = count_containing(journal_.lines(), "to:hub session:audio-level");
    ASSERT_TRUE(run_now(session_begin_inner(app_, "transcript", std::nullopt, AudioSourceKind::NativeMic,
                                            std::nullopt, c.level_window)));
    ASSERT_TRUE(journal_.wait_until(
        [&](const Lines& lines) {
          return count_containing(lines, "to:floating-bar session:audio-level ") > bar_before &&
                 (!c.level_window || count_containing(lines, "to:hub session:audio-level ") > hub_before);
        },
        10s));
    ASSERT_TRUE(run_now(session_end_inner(app_)));
    ASSERT_TRUE(logs_.wait_until(
        [&](const Lines& lines) { return count_containing(lines, "listener task exiting") > before; }, 30s));
    before = count_containing(logs_.lines(), "listener task exiting");
    const std::size_t bar =
        count_containing(journal_.lines(), "to:floating-bar session:audio-level") - bar_before;
    const std::size_t hub = count_containing(journal_.lines(), "to:hub session:audio-level") - hub_before;
    EXPECT_GT(bar, 0U);
    // Each level went to the bar, and to the hub only when it was named; to no other window.
    EXPECT_EQ(hub, c.level_window ? bar : 0U);
    EXPECT_EQ(levels(), count_containing(journal_.lines(), "to:floating-bar session:audio-level") +
                            count_containing(journal_.lines(), "to:hub session:audio-level"))
        << "a level went to every window";
  }
  const std::size_t after_end = levels();

  // The warm stream is still running and still publishes levels; none reach a page.
  auto [probe_tx, probe_rx] = quorix_core::runtime::mpsc::channel<plugins::audio::PcmChunk>(1024);
  auto probe = plugins::audio::warm_attach(std::move(probe_tx));
  ASSERT_TRUE(probe) << probe.error();
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(quorix_test::poll_until([&] {
      if (!probe->level.has_changed()) return false;
      probe->level.borrow_and_update();
      return true;
    })) << "the warm stream stopped publishing levels";
  plugins::audio::warm_detach(probe->token);
  EXPECT_EQ(levels(), after_end);
}

// Without a microphone (only the speaker's monitor is left) the start fails and says so; the
// monitor is not recorded instead. This test changes the rig's server: under CTest each test
// has a rig of its own.
TEST_F(DictationOnRigTest, StartWithoutAMicrophoneFailsWithNoMicrophoneFound) {
  auto env = rig_->client_env();
  env["PULSE_SERVER"] = rig_->pulse_server();
  ASSERT_EQ(quorix_test::run_program({"pactl", "unload-module", "module-pipe-source"}, env).status, 0);
  quorix_test::WsScript refusing;
  refusing.reject_status = 401;
  relay_ = std::make_unique<FakeWsServer>(refusing);
  configure(false);
  auto begun = run_now(
      session_begin_inner(app_, "transcript", std::nullopt, AudioSourceKind::NativeMic, std::nullopt));
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error(), "microphone capture start failed: No microphone found");
  EXPECT_FALSE(has_active_session());
  EXPECT_EQ(count_containing(logs_.lines(), "audio source start failed: No microphone found"), 1U);
  EXPECT_EQ(count_containing(logs_.lines(), "[warm-capture] started"), 0U);
  EXPECT_TRUE(logs_.wait_containing("ASR connection failed", 30s));
}

}  // namespace
}  // namespace quorix_app::commands::session
