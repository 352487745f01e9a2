// The real executable dictating on the desktop rig: the shortcut held on the X server, spoken
// words in the pipe microphone, a loopback relay (it decodes the Opus it gets) and a loopback
// chat service configured by a loopback backend; the corrected text lands in the GTK entry,
// the history file holds the row and a page of the bridge sees the session events in order.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/framework/windows.hpp"
#include "app/platform/accessibility.hpp"
#include "app/platform/display.hpp"
#include "app/platform/keys.hpp"
#include "core/account/session_store.hpp"
#include "core/config/config.hpp"
#include "core/history/history_db.hpp"
#include "core/llm/llama_backend.hpp"
#include "tests/support/built_programs.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/bridge_page.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/desktop_rig.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/fake_ws_server.hpp"
#include "tests/support/opus_peer.hpp"
#include "tests/support/portal_double.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/tiny_gguf.hpp"
#include "tests/support/tiny_sensevoice.hpp"
#include "tests/support/x_toplevels.hpp"
#include "tests/support/xtest_keys.hpp"

namespace quorix_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Lines = std::vector<std::string>;

// Frames of audio the relay waits for before it answers: about half a second of speech.
constexpr std::size_t kHeardFrames = 25;

std::string relay_message(std::string_view type, std::string_view text) {
  return json{{"type", type}, {"text", text}}.dump();
}

std::string chat_piece(std::string_view content) {
  return json{{"choices", json::array({{{"delta", {{"content", content}}}}})}}.dump();
}

FakeRoute sse(const std::vector<std::string>& pieces) {
  FakeRoute route;
  route.headers.set("Content-Type", "text/event-stream");
  for (const auto& p : pieces) route.body += "data: " + p + "\n\n";
  return route;
}

bool llama_present() {
  namespace llm = quorix_core::llm;
  return llm::llama_support_built() && std::filesystem::exists(llm::llama_library_dir() / "libllama.so");
}

// Dictations in a row, by kind: how many landed, and the time from the key (or launch) that
// ended each one to its text in the field.
class LandingTally {
 public:
  // One round of `kind`: it landed when the field got `want`.
  void add(const std::string& kind, const std::string& got, const std::string& want, double ms) {
    Kind& k = kinds_[kind];
    ++k.rounds;
    if (got != want) return;
    ++k.landed;
    ++landed_;
    k.end_to_field_ms.push_back(ms);
  }
  std::size_t landed() const { return landed_; }
  // A line per kind: its count and, where some landed, the min and median time to the field.
  void print(const std::string& what) {
    for (auto& [name, k] : kinds_) {
      std::sort(k.end_to_field_ms.begin(), k.end_to_field_ms.end());
      std::cout << "  " << name << ": " << k.landed << " of " << k.rounds;
      if (!k.end_to_field_ms.empty())
        std::cout << ", " << what << " to field min " << k.end_to_field_ms.front() << " ms, median "
                  << k.end_to_field_ms[k.end_to_field_ms.size() / 2] << " ms";
      std::cout << "\n";
    }
  }

 private:
  struct Kind {
    std::size_t landed = 0, rounds = 0;
    std::vector<double> end_to_field_ms;
  };
  std::map<std::string, Kind> kinds_;
  std::size_t landed_ = 0;
};

// How many rounds a repeated dictation test runs: QUORIX_DICTATION_ROUNDS, else one per variant.
std::size_t dictation_rounds(std::size_t variants) {
  if (const char* wanted = std::getenv("QUORIX_DICTATION_ROUNDS")) return std::stoul(wanted);
  return variants;
}

class DictationProcess : public TempHomeTest {
 protected:
  static void SetUpTestSuite() {
    auto options = DesktopRig::Options::window();
    options.sound = true;
    rig_ = std::make_unique<DesktopRig>(options);
  }
  static void TearDownTestSuite() { rig_.reset(); }

  void SetUp() override {
    TempHomeTest::SetUp();
    std::filesystem::create_directories(data_dir());
    // A session whose access token is good for an hour: the start-up needs no renewal.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(quorix_core::account::store_session({"access", "refresh", now + 3600},
                                                    {"u1", "a@example.com", "Ann", std::nullopt}));
    // A user past onboarding: before it, the shortcut only reports that it was pressed.
    std::ofstream(quorix_core::config::config_dir() / "config.yaml") << "onboarding_completed: true\n";
    ASSERT_NO_FATAL_FAILURE(focus_empty_entry());
  }

  // Empties the rig's entry and gives it the focus (`extra`: more of the window's commands),
  // then waits until the accessibility bus reports it focused. The window answers before its
  // accessibility events have gone out; on a busy machine a dictation that ended at once would
  // find no focused field yet and fall back to the paste.
  void focus_empty_entry(json extra = json::object()) {
    json command = {{"entry", ""}, {"focus", "entry"}};
    command.update(extra);
    rig_->field_command(command);
    rig_->focus_field_window();
    const auto accessibility = quorix_app::platform::default_accessibility();
    std::string last_seen;
    // On a busy machine the window has been seen to lose the focus again, or never to tell the
    // bus it has it: after a while without news it is asked again.
    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(poll_until(
        [&] {
          if (std::chrono::steady_clock::now() - asked > 3s) {
            rig_->focus_field_window();
            rig_->field_command({{"focus", "entry"}});
            asked = std::chrono::steady_clock::now();
          }
          auto field = accessibility->focused_field(rig_->field_pid());
          if (!field)
            last_seen = "error: " + field.error();
          else if (!*field)
            last_seen = "nothing focused";
          else
            last_seen = "role " + (*field)->role + ", multi-line " + std::to_string((*field)->multi_line) +
                        ", text \"" + (*field)->text.value_or("?") + "\"";
          return field && *field && !(*field)->multi_line && (*field)->text.value_or("?").empty();
        },
        kWaitLimit, 20ms))
        << "the accessibility bus never reported the empty entry focused; last seen: " << last_seen << "\n"
        << read_text_file(log());
  }

  // The relay answers every connection with a partial and a final text once it heard enough
  // audio; the backend points the application at it and at the chat service.
  void serve() {
    WsScript script;
    script.steps = {WsStep::text(R"({"type":"ready"})"), WsStep::await_frames(kHeardFrames),
                    WsStep::text(relay_message("partial", "hello wor")),
                    WsStep::text(relay_message("final", "hello world"))};
    relay_ = std::make_unique<FakeWsServer>(script);
    const json body = {
        {"asr", {{"provider", "relay"}, {"base_url", relay_->url("/")}, {"api_key", ""}, {"model", ""}}},
        {"llm",
         {{"provider", "relay"}, {"base_url", chat_.url("/v1/llm")}, {"api_key", "k"}, {"model", "m"}}},
        {"pemu_token", {{"token", "rt-token"}, {"iat", 1}, {"exp", 4'000'000'000}}}};
    FakeRoute route;
    route.headers.set("Content-Type", "application/json");
    route.body = body.dump();
    backend_.on("GET", "/api/v1/config/services", route);
  }
  // The chat service streams `pieces` as the correction.
  void correct_as(const std::vector<std::string>& pieces) {
    std::vector<std::string> chunks;
    for (const auto& p : pieces) chunks.push_back(chat_piece(p));
    chunks.emplace_back("[DONE]");
    chat_.on("POST", "/v1/llm/correction/chat/completions", sse(chunks));
  }

  // Starts the application and connects a page to its bridge.
  // `desktop`: with its real windows instead of --headless.
  void launch(const std::string& log_level = "info", bool desktop = false) {
    std::string base = backend_.url("/");
    base.pop_back();
    ScopedEnv api("QUORIX_API_BASE_URL", base);
    ScopedEnv level("QUORIX_LOG", log_level);
    ScopedEnv compositing("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    app_ = std::make_unique<ChildProcess>(
        program(), desktop ? std::vector<std::string>{} : std::vector<std::string>{"--headless"}, home(),
        log());
    auto bridge = wait_for_bridge(data_dir(), *app_);
    ASSERT_TRUE(bridge) << read_text_file(log());
    page_ = std::make_unique<BridgePage>(bridge->port, bridge->token, "floating-bar");
    hub_ = std::make_unique<BridgePage>(bridge->port, bridge->token, "hub");
    // Commands go through a page of their own, so that neither the bar's page nor the hub's
    // misses an event while a command waits for its answer.
    control_ = std::make_unique<BridgePage>(bridge->port, bridge->token, "hub");
    // The service configuration is fetched at start-up; a dictation needs it.
    ASSERT_TRUE(backend_.wait_for_requests(1)) << read_text_file(log());
  }
  // QUORIX_EXECUTABLE in the environment runs another build of the program (a release build,
  // for its timings).
  static std::string program() {
    const char* chosen = std::getenv("QUORIX_EXECUTABLE");
    return chosen && *chosen ? std::string(chosen) : quorix_test::quorix_executable();
  }
  std::filesystem::path log() const { return home() / "app.log"; }
  bool logged(std::string_view text) const { return read_text_file(log()).find(text) != std::string::npos; }

  // The on-device model's settings. The tiny model spells the built-in prompts' Chinese byte by
  // byte, so they fill most of its context: the focused application's context is left out, and
  // its answer is three tokens ("hello hello hello").
  void write_model_settings(bool local_enabled, std::uint64_t timeout_ms) {
    std::ofstream(quorix_core::config::config_dir() / "config.yaml")
        << "onboarding_completed: true\n"
        << "context:\n  enabled: false\n"
        << "llm:\n  local_model: tiny.gguf\n  max_output_tokens: 3\n"
        << "  local_enabled: " << (local_enabled ? "true" : "false") << "\n"
        << "  timeout_ms: " << timeout_ms << "\n";
  }
  std::filesystem::path model_file() const { return data_dir() / "models" / "tiny.gguf"; }
  void place_tiny_model() {
    std::filesystem::create_directories(model_file().parent_path());
    TinyGgufOptions options;
    options.favourite_token = "\xe2\x96\x81hello";
    write_tiny_gguf(model_file(), options);
  }
  // Dictates "hello world" and waits for the text that lands in the field.
  std::string dictated_text() {
    dictate({quorix_app::platform::fn_standin_keysym()}, "hello world", 1);
    if (!wait_event("session:state-changed", "completed")) return "<not completed>";
    std::string text;
    for (const auto& e : events_)
      if (e.starts_with("session:final-text ")) text = json::parse(e.substr(19)).get<std::string>();
    auto field =
        rig_->wait_field_text([&](const std::string& entry, const std::string&) { return entry == text; });
    return field ? field->first : "<field not " + text + ">";
  }

  // Presses `keys` until the dictation records, speaks the words into the microphone, waits for
  // the `interim` text, then presses the keys again until it finalises. The relay's
  // `connection`-th connection (from 1) carries this dictation when there is a relay.
  void dictate(const std::vector<std::string>& keys, const std::string& words, std::size_t connection,
               const std::string& interim = "hello wor") {
    const std::string speech = rig_->speech(words);
    std::optional<XTestKeys> x;
    auto press_until = [&](const std::string& state) {
      if (press_) {
        press_(true);
        const bool reached = wait_event("session:state-changed", state);
        press_(false);
        return reached;
      }
      if (!x) x.emplace();
      for (const auto& k : keys) x->press(k);
      const bool reached = wait_event("session:state-changed", state);
      for (auto k = keys.rbegin(); k != keys.rend(); ++k) x->release(*k);
      return reached;
    };
    ASSERT_TRUE(press_until("recording")) << read_text_file(log());
    rig_->write_mic(speech, true);
    if (relay_)
      ASSERT_TRUE(relay_->wait_until([connection](const std::vector<WsConnectionRecord>& connections) {
        return connections.size() >= connection && connections[connection - 1].data_frames() >= kHeardFrames;
      }));
    ASSERT_TRUE(wait_event("session:interim-text", interim)) << read_text_file(log());
    ASSERT_TRUE(press_until("finalizing_asr")) << read_text_file(log());
  }

  // The bar's own page in its desktop window is connected (besides this test's page under its
  // name): from then on it hears what the session says. Events sent before are not replayed.
  bool bar_page_listens() {
    return poll_until([&] { return log_mentions("window floating-bar connected") >= 2; }, 60s, 50ms);
  }
  // How often the application's log says `part` so far.
  std::size_t log_mentions(std::string_view part) const {
    const std::string text = read_text_file(log());
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  // Reads events until `name` arrives with `payload`, keeping every session event seen.
  bool wait_event(const std::string& name, const json& payload) { return wait_events({{name, payload}}); }
  // The same until each of `wanted` (event name, payload) arrived, in any order.
  bool wait_events(std::vector<std::pair<std::string, json>> wanted) {
    if (wanted.empty()) return true;
    return wait_frames([&](const std::string& event, const json& payload) {
      std::erase_if(wanted, [&](const auto& w) { return w.first == event && w.second == payload; });
      return wanted.empty();
    });
  }

  // The payload of the next `name` event, whatever it holds; none when it did not come.
  std::optional<json> next_payload(const std::string& name) {
    std::optional<json> got;
    wait_frames([&](const std::string& event, const json& payload) {
      if (event == name) got = payload;
      return got.has_value();
    });
    return got;
  }

  // Reads events until `done(event, payload)` says so, keeping every session event seen.
  template <typename Done>
  bool wait_frames(Done done) {
    try {
      for (;;) {
        auto frame = page_->next_frame(60s);
        if (!frame.text) continue;
        auto m = json::parse(frame.data);
        if (!m.contains("event")) continue;
        const std::string event = m["event"].get<std::string>();
        if (event == "session:audio-level") ++levels_;
        if (event.starts_with("session:") && event != "session:audio-level")
          events_.push_back(event + " " + m["payload"].dump());
        if (done(event, m["payload"])) return true;
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "waiting for an event: " << e.what();
      return false;
    }
  }

  // The relay got speech: the Opus it received decodes to audio far louder than silence.
  void expect_speech_reached_the_relay(std::size_t connection) {
    std::vector<std::string> packets;
    const auto connections = relay_->connections();
    for (const auto& f : connections.at(connection - 1).frames)
      if (f.kind == WsFrameRecord::Kind::Binary) packets.push_back(f.data);
    ASSERT_GE(packets.size(), kHeardFrames);
    double loudest = 0;
    for (const auto& pcm : decode_packets(packets, 16000)) loudest = std::max(loudest, rms(pcm));
    EXPECT_GT(loudest, 1000.0);
  }

  // The history rows of `mode`, once there are `count` of them (bounded; the row is written
  // after the insertion, by the running application).
  std::vector<quorix_core::history::HistoryRecord> rows_of(const std::string& mode, std::size_t count) {
    std::vector<quorix_core::history::HistoryRecord> found;
    quorix_test::poll_until(
        [&] {
          found.clear();
          if (auto db = quorix_core::history::HistoryDb::open(data_dir() / "history.db"))
            if (auto rows = db->query_history({.limit = 10}))
              for (auto& r : *rows)
                if (r.mode == mode) found.push_back(std::move(r));
          return found.size() >= count;
        },
        60s, 20ms);
    return found;
  }

  // Runs `end` (what ends the dictation: a key, a launch) while watching the field for `text`:
  // what the field holds then (empty when it never changed) and the milliseconds from the start
  // of `end` to the text's arrival.
  std::pair<std::string, double> end_and_time_landing(const std::string& text,
                                                      const std::function<void()>& end) {
    auto landing = std::async(std::launch::async, [&] {
      auto got =
          rig_->wait_field_text([&](const std::string& entry, const std::string&) { return entry == text; });
      return std::make_pair(got, std::chrono::steady_clock::now());
    });
    const auto started = std::chrono::steady_clock::now();
    end();
    auto [field, at] = landing.get();
    return {field ? field->first : std::string(),
            std::chrono::duration<double, std::milli>(at - started).count()};
  }

  // The summary of `rounds` dictations in a row, with how each text went in as the application
  // logged it; every one must have landed, by the accessibility write or the paste. DUMP_LOG
  // keeps the application's log in /tmp, named after the test.
  std::map<std::string, std::size_t> summarise_rounds(LandingTally& tally, std::size_t rounds,
                                                      const std::string& what) {
    std::map<std::string, std::size_t> outcomes;
    // The log is written by its own thread: the last round's line may follow its events.
    poll_until(
        [&] {
          outcomes.clear();
          std::ifstream in(log());
          for (std::string line; std::getline(in, line);)
            if (auto at = line.find("paste outcome: "); at != std::string::npos)
              ++outcomes[line.substr(at + 15)];
          return outcomes["ClipboardPaste"] + outcomes["DirectInsert"] >= rounds;
        },
        10s, 20ms);
    if (std::getenv("DUMP_LOG"))
      std::filesystem::copy_file(
          log(),
          std::filesystem::path("/tmp") /
              (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".log"),
          std::filesystem::copy_options::overwrite_existing);
    std::cout << "dictations landed: " << tally.landed() << " of " << rounds << "\n";
    tally.print(what);
    for (const auto& [outcome, n] : outcomes) std::cout << "  outcome " << outcome << ": " << n << "\n";
    EXPECT_EQ(tally.landed(), rounds);
    EXPECT_EQ(outcomes["ClipboardPaste"] + outcomes["DirectInsert"], rounds);
    return outcomes;
  }

  static inline std::unique_ptr<DesktopRig> rig_;
  FakeHttpServer backend_;
  FakeHttpServer chat_;
  std::unique_ptr<FakeWsServer> relay_;
  std::unique_ptr<ChildProcess> app_;
  std::unique_ptr<BridgePage> page_;
  std::unique_ptr<BridgePage> hub_;
  std::unique_ptr<BridgePage> control_;
  Lines events_;
  std::size_t levels_ = 0;  // audio levels the floating bar's page got
  // Set: the shortcut goes down (true) and up through this instead of keys on the X server.
  std::function<void(bool)> press_;
};

TEST_F(DictationProcess, ShortcutPutsTheCorrectedSpeechIntoTheFocusedField) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    const char* mode;
    std::vector<std::string> corrected;
    Lines mode_events;  // the last mode events of the dictation
  };
  const std::string fn = quorix_app::platform::fn_standin_keysym();
  const Case cases[] = {
      {"dictation", {fn}, "transcript", {"Hello", " world."}, {R"(session:mode "transcript")"}},
      {"translation",
       {"Shift_L", fn},
       "translation",
       {"Hallo", " Welt."},
       {R"(session:mode "translation")", R"(session:translation-target "English")"}},
  };
  serve();
  launch();
  std::size_t connection = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    correct_as(c.corrected);
    events_.clear();
    dictate(c.keys, "hello world", ++connection);
    const std::string text = c.corrected[0] + c.corrected[1];
    ASSERT_TRUE(wait_event("session:state-changed", "completed")) << read_text_file(log());

    auto field =
        rig_->wait_field_text([&](const std::string& entry, const std::string&) { return entry == text; });
    ASSERT_TRUE(field);
    EXPECT_EQ(field->first, text);

    // The mode events come once the start knows its mode; a translation shortcut whose keys
    // reach the X server one after the other starts as a dictation and is switched on the
    // second key. Every other event keeps its place.
    Lines modes, flow;
    for (const auto& e : events_)
      (e.starts_with("session:mode ") || e.starts_with("session:translation-target ") ? modes : flow)
          .push_back(e);
    ASSERT_GE(modes.size(), c.mode_events.size());
    EXPECT_EQ(Lines(modes.end() - static_cast<std::ptrdiff_t>(c.mode_events.size()), modes.end()),
              c.mode_events);
    EXPECT_EQ(modes.front(), c.mode_events.size() == modes.size()
                                 ? c.mode_events.front()
                                 : std::string(R"(session:mode "transcript")"));
    Lines want;
    for (const char* line :
         {R"(session:state-changed "connecting_asr")", R"(session:state-changed "recording")",
          "session:ready null", R"(session:interim-text "hello wor")",
          R"(session:state-changed "finalizing_asr")", R"(session:state-changed "finalizing_asr")",
          R"(session:state-changed "correcting")"})
      want.emplace_back(line);
    for (const auto& piece : c.corrected) want.push_back("session:interim-corrected " + json(piece).dump());
    want.emplace_back(R"(session:state-changed "preparing_paste")");
    want.push_back("session:final-text " + json(text).dump());
    want.emplace_back(R"(session:state-changed "completed")");
    EXPECT_EQ(flow, want);

    expect_speech_reached_the_relay(connection);

    // The pages hear of the row once it is stored, so a view reading the history then finds it.
    auto changed = next_payload("history:changed");
    ASSERT_TRUE(changed && changed->contains("id")) << read_text_file(log());
    auto db = quorix_core::history::HistoryDb::open(data_dir() / "history.db");
    ASSERT_TRUE(db);
    auto stored = db->get_history_record((*changed)["id"].get<std::int64_t>());
    ASSERT_TRUE(stored && *stored) << "the row was not there when the pages heard of it";
    EXPECT_EQ((*stored)->mode, c.mode);
    auto rows = rows_of(c.mode, 1);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].asr_text, "hello world");
    EXPECT_EQ(rows[0].refined_text, text);
    rig_->field_command({{"entry", ""}, {"focus", "entry"}});
  }
  // The level goes to the floating bar alone: the hub's page got the dictations' other events,
  // everything sent to it before the answer to its own request, and not one level.
  EXPECT_GT(levels_, 0U) << "the floating bar showed the level";
  hub_->send({{"id", 1}, {"cmd", "get_audio_devices"}, {"args", json::object()}});
  std::size_t hub_levels = 0, hub_finals = 0;
  for (;;) {
    const auto m = json::parse(hub_->next_frame(30s).data);
    if (m.value("id", 0) == 1) break;
    const std::string event = m.value("event", "");
    hub_levels += event == "session:audio-level";
    hub_finals += event == "session:final-text";
  }
  EXPECT_EQ(hub_finals, 2U);
  EXPECT_EQ(hub_levels, 0U);
}

// Without a relay in the service configuration, the recogniser model placed in the data
// folder hears the dictation: interim text while speaking, the final text at the end (the tiny
// model hears "hello" in any speech), no language model to correct it.
TEST_F(DictationProcess, OnDeviceRecogniserDictatesWithoutARelay) {
  if (!sherpa_library_present()) GTEST_SKIP() << "sherpa-onnx is not installed in the dependency folder";
  const auto why =
      write_tiny_sensevoice(data_dir() / "models" / "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8");
  ASSERT_TRUE(why.empty()) << why;
  FakeRoute services;
  services.headers.set("Content-Type", "application/json");
  services.body = "{}";
  backend_.on("GET", "/api/v1/config/services", services);
  launch();

  dictate({quorix_app::platform::fn_standin_keysym()}, "hello there", 0, "hello");
  ASSERT_TRUE(wait_event("session:state-changed", "completed")) << read_text_file(log());
  auto field =
      rig_->wait_field_text([](const std::string& entry, const std::string&) { return entry == "hello"; });
  ASSERT_TRUE(field) << read_text_file(log());
  EXPECT_EQ(field->first, "hello");
  EXPECT_NE(std::find(events_.begin(), events_.end(), R"(session:final-text "hello")"), events_.end())
      << ::testing::PrintToString(events_);

  auto rows = rows_of("transcript", 1);
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].asr_text, "hello");
  EXPECT_EQ(rows[0].refined_text, "hello");
  const std::string logged = read_text_file(log());
  EXPECT_NE(logged.find("provider_resolved=SherpaLocal"), std::string::npos);
  EXPECT_NE(logged.find("sherpa_local.finish_input: transcribe done"), std::string::npos);
  rig_->field_command({{"entry", ""}, {"focus", "entry"}});
}

// The model placed in the models folder is loaded at start and refines the dictation on the
// device while the remote model cannot be reached.
TEST_F(DictationProcess, OnDeviceModelRefinesTheDictationWhileTheRemoteModelIsUnreachable) {
  if (!llama_present()) GTEST_SKIP() << "llama.cpp is not installed in the dependency folder";
  place_tiny_model();
  // A crowded machine gets the tiny model's long prompt through in time as well.
  write_model_settings(/*local_enabled=*/true, 30000);
  serve();
  chat_.stop();  // the network to the remote model is down
  launch();
  ASSERT_TRUE(poll_until([&] { return logged("on-device model ready: tiny.gguf"); }, 60s))
      << read_text_file(log());

  EXPECT_EQ(dictated_text(), "hello hello hello") << read_text_file(log());
  EXPECT_TRUE(logged("correction: primary=LOCAL"));
  EXPECT_TRUE(logged("local LLM ok in"));
  auto rows = rows_of("transcript", 1);
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].asr_text, "hello world");
  EXPECT_EQ(rows[0].refined_text, "hello hello hello");

  // The exit path releases the model and the program ends cleanly.
  app_->signal(SIGTERM);
  EXPECT_EQ(app_->wait(), 0);
  EXPECT_TRUE(logged("termination requested — releasing local LLM"));
}

// With the device's model second, a remote model that never answers is cut at 3.5 s though the
// setting allows ten minutes, and the device's text lands (the dictation would not end within
// the waits here if the remote call kept its whole time).
TEST_F(DictationProcess, RemoteModelThatStallsIsCutShortAndTheDeviceAnswers) {
  if (!llama_present()) GTEST_SKIP() << "llama.cpp is not installed in the dependency folder";
  place_tiny_model();
  write_model_settings(/*local_enabled=*/false, 600000);
  serve();
  FakeRoute stall;
  stall.fault = Fault::stall_before_headers;
  chat_.on("POST", "/v1/llm/correction/chat/completions", stall);
  launch();
  ASSERT_TRUE(poll_until([&] { return logged("on-device model ready: tiny.gguf"); }, 60s))
      << read_text_file(log());

  EXPECT_EQ(dictated_text(), "hello hello hello") << read_text_file(log());
  EXPECT_TRUE(logged("correction: primary=REMOTE"));
  EXPECT_TRUE(logged("limit=3500ms")) << read_text_file(log());
  EXPECT_TRUE(logged("Remote LLM failed (LLM correction timed out), falling back to local LLM"))
      << read_text_file(log());
  EXPECT_EQ(chat_.requests().size(), 1U);
}

// A model file the library cannot read leaves the model failed with the reason; the remote
// model, slower than the 3.5 s a loaded model would allow it, keeps its whole time and answers,
// and the application goes on.
TEST_F(DictationProcess, CorruptModelFileFailsAndTheRemoteModelKeepsItsWholeTime) {
  if (!llama_present()) GTEST_SKIP() << "llama.cpp is not installed in the dependency folder";
  std::filesystem::create_directories(model_file().parent_path());
  std::ofstream(model_file()) << "GGUF, but the rest is not a model";
  write_model_settings(/*local_enabled=*/true, 20000);
  serve();
  FakeRoute slow = sse({chat_piece("Hello"), chat_piece(" world."), "[DONE]"});
  slow.delay_before_headers = 4500ms;
  chat_.on("POST", "/v1/llm/correction/chat/completions", slow);
  launch();
  const std::string failed = "on-device model failed to load: " + model_file().string() + ": ";
  ASSERT_TRUE(poll_until([&] { return logged(failed); }, 60s)) << read_text_file(log());

  EXPECT_EQ(dictated_text(), "Hello world.") << read_text_file(log());
  EXPECT_TRUE(logged("correction: primary=REMOTE"));
  EXPECT_FALSE(logged("falling back to local LLM"));
  EXPECT_FALSE(logged("Remote LLM failed"));
  // Still serving.
  EXPECT_TRUE(page_->invoke("get_config", json::object()).contains("ok"));
}

// Dictations in a row, each ended while the services have the text ready (or nearly): the
// insertion runs while the ending key may still be down, and the text must land all the same,
// through the accessibility write and through the paste. QUORIX_DICTATION_ROUNDS sets how many
// (the variants take turns); the summary gives each variant's count and the time from the
// ending key's press to the text in the field.
TEST_F(DictationProcess, EveryDictationLandsWhateverTheEndingKeyAndTheServicesTimes) {
  struct Variant {
    std::chrono::milliseconds model_delay;  // the correction's answer comes this late
    std::chrono::milliseconds hold;         // how long the ending key stays down
    bool accessibility;                     // false: the field takes no accessibility writes
  };
  std::vector<Variant> variants;
  for (bool accessibility : {true, false})
    for (auto hold : {80ms, 400ms})
      for (auto delay : {0ms, 50ms}) variants.push_back({delay, hold, accessibility});
  const std::size_t rounds = dictation_rounds(variants.size());

  serve();
  launch("debug");
  const std::string fn = quorix_app::platform::fn_standin_keysym();
  const std::string speech = rig_->speech("hello world");
  const std::string text = "Hello world.";
  XTestKeys x;
  LandingTally tally;

  for (std::size_t round = 0; round < rounds; ++round) {
    const Variant& v = variants[round % variants.size()];
    const std::string name = std::string(v.accessibility ? "accessibility" : "paste") + " hold " +
                             std::to_string(v.hold.count()) + "ms model " +
                             std::to_string(v.model_delay.count()) + "ms";
    SCOPED_TRACE("round " + std::to_string(round + 1) + ": " + name);
    rig_->field_command({{"entry", ""}, {"focus", "entry"}, {"refuse_accessibility", !v.accessibility}});
    std::vector<std::string> chunks{chat_piece("Hello"), chat_piece(" world."), "[DONE]"};
    FakeRoute route = sse(chunks);
    route.delay_before_headers = v.model_delay;
    chat_.on("POST", "/v1/llm/correction/chat/completions", route);

    // Start: a tap of the shortcut, then the speech, heard by the relay, which answers at once.
    x.press(fn);
    ASSERT_TRUE(wait_event("session:state-changed", "recording")) << read_text_file(log());
    x.release(fn);
    rig_->write_mic(speech, true);
    ASSERT_TRUE(wait_event("session:interim-text", "hello wor")) << read_text_file(log());

    // End: the key goes down and stays down while the text is on its way.
    auto [got, ms] = end_and_time_landing(text, [&] {
      x.press(fn);
      std::this_thread::sleep_for(v.hold);  // the user's finger on the key
      x.release(fn);
    });
    ASSERT_TRUE(wait_events({{"session:state-changed", "completed"}, {"fsm:state-changed", "idle"}}))
        << read_text_file(log());
    EXPECT_EQ(got, text) << read_text_file(log());
    tally.add(name, got, text, ms);
  }
  summarise_rounds(tally, rounds, "ending key");
}

// The same dictation with the real windows: the floating bar appears at the bottom centre of the
// pointer's monitor showing its page, the field the user types in keeps the keyboard, and the
// bar goes once the text is in.
// The model takes its time and the user turns to another window meanwhile: the text still goes
// to the application the dictation was for, which gets the focus back first.
TEST_F(DictationProcess, TheTextGoesWhereTheDictationWasForThoughAnotherWindowTookTheFocusMeanwhile) {
  serve();
  FakeRoute route = sse({chat_piece("Hello"), chat_piece(" world."), "[DONE]"});
  route.delay_before_headers = 800ms;
  chat_.on("POST", "/v1/llm/correction/chat/completions", route);
  launch("debug");
  dictate({quorix_app::platform::fn_standin_keysym()}, "hello world", 1);
  ASSERT_TRUE(wait_event("session:state-changed", "correcting")) << read_text_file(log());
  // Once the insertion's target was found, while the model still works.
  ASSERT_TRUE(poll_until([&] {
    return read_text_file(log()).find("insertion target found before the text") != std::string::npos;
  })) << read_text_file(log());
  FocusTakingWindow other;
  ASSERT_TRUE(other.open());
  ASSERT_NE(input_focus(), rig_->field_window());

  auto field = rig_->wait_field_text(
      [](const std::string& entry, const std::string&) { return entry == "Hello world."; });
  ASSERT_TRUE(field) << read_text_file(log());
  EXPECT_EQ(field->first, "Hello world.");
  EXPECT_EQ(input_focus(), rig_->field_window());
  ASSERT_TRUE(wait_event("session:state-changed", "completed")) << read_text_file(log());
  EXPECT_EQ(read_text_file(log()).find("paste failed"), std::string::npos);
}

// Every way a dictation fails after the shortcut, as the user meets it: the bar's page gets the
// failure with its reason (the log names the same reason), the shortcut machine is idle at once
// without any further key and without the stop time-out, and the next press starts a dictation
// again. A paste that is not taken also leaves the text on the clipboard and in the bar's copy
// dialog. (The assistant holding the microphone is a start refused before any of this; the
// session tests show its failure report.)
TEST_F(DictationProcess, EveryFailureIsShownAndTheShortcutIsReadyAgain) {
  enum class Setup { NoRoute, RelayRefuses, RelayDrops, ModelFails, PasteRefused };
  struct Case {
    const char* name;
    Setup setup;
    const char* reason;
    bool speaks;       // the failure comes only after speech reached the relay
    bool ends;         // the user ends the dictation with the shortcut before it fails
    const char* text;  // what the field holds afterwards
  };
  const Case cases[] = {
      {"no route: the service configuration names no recogniser", Setup::NoRoute, "no_route", false, false,
       ""},
      {"network down: the relay's address refuses connections", Setup::RelayRefuses, "network", false, false,
       ""},
      {"relay lost while recording", Setup::RelayDrops, "relay_lost", true, false, ""},
      {"model error: the words go in as heard", Setup::ModelFails, "model", true, true, "hello world"},
      {"paste not taken by the focused field", Setup::PasteRefused, "paste_not_taken", true, true, ""},
  };
  const std::string fn = quorix_app::platform::fn_standin_keysym();
  // The machine's hint timer has fired (or been dropped) this often.
  auto hint_timer_count = [&] { return log_mentions("PrewarmHintTimerFired"); };
  bool launched = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_.reset();
    WsScript script;
    script.steps = {WsStep::text(R"({"type":"ready"})"), WsStep::await_frames(kHeardFrames)};
    if (c.setup == Setup::RelayDrops) {
      script.steps.push_back(WsStep::drop());
    } else {
      script.steps.push_back(WsStep::text(relay_message("partial", "hello wor")));
      script.steps.push_back(WsStep::text(relay_message("final", "hello world")));
    }
    relay_ = std::make_unique<FakeWsServer>(script);
    std::string relay_url = relay_->url("/");
    if (c.setup == Setup::RelayRefuses) relay_.reset();  // nothing listens there any more
    json services = {
        {"asr", {{"provider", "relay"}, {"base_url", relay_url}, {"api_key", ""}, {"model", ""}}},
        {"llm",
         {{"provider", "relay"}, {"base_url", chat_.url("/v1/llm")}, {"api_key", "k"}, {"model", "m"}}},
        // Expired: every start fetches the configuration again, so that each case's takes effect.
        {"pemu_token", {{"token", "rt-token"}, {"iat", 1}, {"exp", 2}}}};
    if (c.setup == Setup::NoRoute) services = json::object();
    FakeRoute route;
    route.headers.set("Content-Type", "application/json");
    route.body = services.dump();
    backend_.on("GET", "/api/v1/config/services", route);
    if (c.setup == Setup::ModelFails) {
      FakeRoute failing;
      failing.status = 500;
      failing.body = "model overloaded";
      chat_.on("POST", "/v1/llm/correction/chat/completions", failing);
    } else {
      correct_as({"Hello", " world."});
    }
    ASSERT_NO_FATAL_FAILURE(focus_empty_entry({{"refuse_paste", c.setup == Setup::PasteRefused}}));
    events_.clear();
    if (!launched) launch();
    launched = true;

    XTestKeys x;
    const std::size_t hint_timers = hint_timer_count();
    x.press(fn);
    if (c.speaks) {
      ASSERT_TRUE(wait_event("session:state-changed", "recording")) << read_text_file(log());
      // Released: the machine records hands-free. Until it has seen the release, an end or a
      // cancel would find it still in the press's cycle.
      x.release(fn);
      ASSERT_TRUE(wait_event("fsm:state-changed", "recording")) << read_text_file(log());
      rig_->write_mic(rig_->speech("hello world"), true);
      if (c.ends) {
        ASSERT_TRUE(wait_event("session:interim-text", "hello wor")) << read_text_file(log());
        x.press(fn);
        ASSERT_TRUE(
            wait_event("session:final-text", c.setup == Setup::ModelFails ? "hello world" : "Hello world."))
            << read_text_file(log());
        x.release(fn);
      }
    }
    // What the user sees, and the machine back to idle without another key.
    const auto final_seen = std::chrono::steady_clock::now();
    // The failure and the machine's idle, in either order (a model failure is known only once
    // the dictation completed).
    json failure, offered;
    bool idle = false;
    std::chrono::steady_clock::time_point offered_at;
    const bool offers = c.setup == Setup::PasteRefused;
    ASSERT_TRUE(wait_frames([&](const std::string& event, const json& payload) {
      if (event == "session:failure") failure = payload;
      if (event == "fsm:state-changed" && payload == "idle") idle = true;
      if (event == "session:paste-failed") {
        offered = payload;
        offered_at = std::chrono::steady_clock::now();
      }
      return failure.is_object() && idle && (!offers || !offered.is_null());
    })) << read_text_file(log());
    if (offers) {
      EXPECT_EQ(offered, "Hello world.");
      std::cout << "[ figure ] paste verdict after the final text: "
                << std::chrono::duration_cast<std::chrono::milliseconds>(offered_at - final_seen).count()
                << " ms\n";
      auto clipboard = run_program({"xclip", "-o", "-selection", "clipboard"}, rig_->client_env());
      EXPECT_EQ(clipboard.out, "Hello world.");
    }
    EXPECT_EQ(failure.value("reason", ""), c.reason) << failure.dump();
    if (!c.speaks) x.release(fn);
    // The log names the same reason (its line may reach the file a moment after the event).
    const std::string logged_reason = std::string("dictation failed: reason=") + c.reason;
    EXPECT_TRUE(poll_until([&] { return read_text_file(log()).find(logged_reason) != std::string::npos; }))
        << read_text_file(log());
    if (*c.text) {
      auto field = rig_->wait_field_text(
          [&](const std::string& entry, const std::string&) { return entry == c.text; });
      ASSERT_TRUE(field);
      EXPECT_EQ(field->first, c.text);
    }

    // A new dictation starts at the next press. A press within 300 ms of the last is a double
    // tap the machine ignores: a cycle that failed at once waits for its own hint timer first.
    if (!c.speaks) ASSERT_TRUE(poll_until([&] { return hint_timer_count() > hint_timers; }));
    events_.clear();
    x.press(fn);
    EXPECT_TRUE(wait_event("fsm:state-changed", "prewarming")) << read_text_file(log());
    if (!c.speaks) {
      EXPECT_TRUE(wait_event("session:failure", {{"reason", c.reason}, {"message", failure["message"]}}));
      x.release(fn);
      // The next case's press is no double tap either.
      ASSERT_TRUE(poll_until([&] { return hint_timer_count() > hint_timers + 1; }));
    } else {
      EXPECT_TRUE(wait_event("session:state-changed", "recording")) << read_text_file(log());
      x.release(fn);
      ASSERT_TRUE(wait_event("fsm:state-changed", "recording")) << read_text_file(log());
      // Heard again (which also keeps the next case's press from being a double tap); the
      // dropping relay fails this one too, the others are cancelled.
      rig_->write_mic(rig_->speech("hello world"), true);
      if (c.setup == Setup::RelayDrops) {
        EXPECT_TRUE(wait_frames([](const std::string& e, const json&) { return e == "session:failure"; }));
      } else {
        EXPECT_TRUE(wait_event("session:interim-text", "hello wor")) << read_text_file(log());
        control_->invoke("session_cancel", json::object());
      }
      ASSERT_TRUE(wait_event("fsm:state-changed", "idle")) << read_text_file(log());
    }
    EXPECT_EQ(read_text_file(log()).find("Stopping timed out"), std::string::npos);
    rig_->field_command({{"refuse_paste", false}});
  }
}

TEST_F(DictationProcess, DesktopBarShowsWithoutTakingTheFocus) {
  serve();
  launch("info", /*desktop=*/true);
  correct_as({"Hello", " world."});
  const auto field = rig_->field_window();
  const auto monitor = quorix_app::platform::default_display_provider()->monitors().value().front();
  const auto expected = quorix_app::windows::bottom_center_of(monitor, 280, 90);
  ASSERT_FALSE(wait_toplevel("quorix", "floating-bar", [](const XToplevel& t) { return !t.mapped; })->mapped);
  // The hub comes forward at start; the user then clicks back into the field.
  const auto hub = wait_toplevel("quorix", "hub", [](const XToplevel& t) { return t.mapped; });
  ASSERT_TRUE(hub && hub->mapped) << read_text_file(log());
  ASSERT_TRUE(bar_page_listens()) << read_text_file(log());
  rig_->focus_field_window();

  const std::string speech = rig_->speech("hello world");
  const std::string fn = quorix_app::platform::fn_standin_keysym();
  XTestKeys x;
  x.press(fn);
  ASSERT_TRUE(wait_event("session:state-changed", "recording")) << read_text_file(log());
  x.release(fn);
  auto bar = wait_toplevel("quorix", "floating-bar", [](const XToplevel& t) { return t.mapped; });
  ASSERT_TRUE(bar && bar->mapped) << read_text_file(log());
  EXPECT_EQ(bar->x, static_cast<int>(expected.x));
  EXPECT_EQ(bar->y, static_cast<int>(expected.y));
  EXPECT_EQ(bar->width, 280);
  EXPECT_EQ(bar->height, 90);
  EXPECT_EQ(input_focus(), field) << "the bar took the keyboard focus";
  // Its page is painted: more than one plain colour.
  EXPECT_TRUE(
      poll_until([&] { return distinct_colours(bar->x, bar->y, bar->width, bar->height) > 1; }, 30s, 50ms));

  // The page's size request moves and sizes the real window by the same rule.
  ASSERT_TRUE(page_->invoke("resize_floating_bar", {{"width", 300}, {"height", 150}}).contains("ok"));
  const auto resized = quorix_app::windows::bottom_center_of(monitor, 300, 150);
  auto grown = wait_toplevel("quorix", "floating-bar", [](const XToplevel& t) { return t.height == 150; });
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->width, 300);
  EXPECT_EQ(grown->height, 150);
  EXPECT_EQ(grown->x, static_cast<int>(resized.x));
  EXPECT_EQ(grown->y, static_cast<int>(resized.y));

  rig_->write_mic(speech, true);
  ASSERT_TRUE(relay_->wait_until([](const std::vector<WsConnectionRecord>& connections) {
    return !connections.empty() && connections[0].data_frames() >= kHeardFrames;
  }));
  x.press(fn);
  ASSERT_TRUE(wait_event("session:state-changed", "finalizing_asr")) << read_text_file(log());
  x.release(fn);
  ASSERT_TRUE(wait_event("session:state-changed", "completed")) << read_text_file(log());
  auto text = rig_->wait_field_text(
      [](const std::string& entry, const std::string&) { return entry == "Hello world."; });
  ASSERT_TRUE(text);
  EXPECT_EQ(text->first, "Hello world.");
  EXPECT_EQ(input_focus(), field);
  EXPECT_FALSE(wait_toplevel("quorix", "floating-bar", [](const XToplevel& t) { return !t.mapped; })->mapped);
}

// The real bar window in both interface languages: a start that fails shows the failed state,
// and a long text the field would not take is offered in the copy dialog, the window grown to
// show it whole and still there once the dictation is over. QUORIX_SCREENSHOT_DIR, when set,
// keeps a picture of each.
TEST_F(DictationProcess, DesktopBarShowsTheFailureAndTheTextToCopy) {
  const std::string long_text =
      "Please send the quarterly figures to the whole team before Friday, and remember to add the "
      "notes from the customer meeting, the revised budget for the spring campaign and the list of "
      "open questions that we collected last week.";
  const std::string fn = quorix_app::platform::fn_standin_keysym();
  const char* shots = std::getenv("QUORIX_SCREENSHOT_DIR");
  // The machine's hint timer has fired (or been dropped) this often.
  auto hint_timer_count = [&] { return log_mentions("PrewarmHintTimerFired"); };
  auto shoot = [&](const XToplevel& bar, const std::string& name) {
    if (!shots || !*shots) return;
    std::filesystem::create_directories(shots);
    const std::string path = (std::filesystem::path(shots) / (name + ".png")).string();
    const std::string script =
        "import gi,sys\ngi.require_version('Gdk','3.0')\nfrom gi.repository import Gdk\n"
        "a=[int(v) for v in sys.argv[1:5]]\n"
        "Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(),*a).savev(sys.argv[5],'png',[],[])\n";
    auto env = rig_->client_env();
    auto saved = run_program({"/usr/bin/python3", "-c", script, std::to_string(bar.x), std::to_string(bar.y),
                              std::to_string(bar.width), std::to_string(bar.height), path},
                             env);
    EXPECT_EQ(saved.status, 0) << path;
  };
  // How many of the bar's pixels are the failed state's red.
  auto red_pixels = [&](const XToplevel& bar) {
    const std::string script =
        "import gi,sys\ngi.require_version('Gdk','3.0')\nfrom gi.repository import Gdk\n"
        "a=[int(v) for v in sys.argv[1:5]]\n"
        "p=Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(),*a)\n"
        "d=p.get_pixels();n=p.get_n_channels();s=p.get_rowstride()\n"
        "print(sum(1 for y in range(p.get_height()) for x in range(p.get_width())"
        " if d[y*s+x*n]>100 and d[y*s+x*n+1]<70))\n";
    auto counted = run_program({"/usr/bin/python3", "-c", script, std::to_string(bar.x),
                                std::to_string(bar.y), std::to_string(bar.width), std::to_string(bar.height)},
                               rig_->client_env());
    return counted.status == 0 ? std::stoul("0" + counted.out) : 0UL;
  };
  auto services = [&](bool route) {
    json body = json::object();
    if (route)
      body = {
          {"asr", {{"provider", "relay"}, {"base_url", relay_->url("/")}, {"api_key", ""}, {"model", ""}}},
          {"llm",
           {{"provider", "relay"}, {"base_url", chat_.url("/v1/llm")}, {"api_key", "k"}, {"model", "m"}}},
          // Expired: every start fetches the configuration again.
          {"pemu_token", {{"token", "rt-token"}, {"iat", 1}, {"exp", 2}}}};
    FakeRoute r;
    r.headers.set("Content-Type", "application/json");
    r.body = body.dump();
    backend_.on("GET", "/api/v1/config/services", r);
  };
  WsScript script;
  script.steps = {WsStep::text(R"({"type":"ready"})"), WsStep::await_frames(kHeardFrames),
                  WsStep::text(relay_message("partial", "hello wor")),
                  WsStep::text(relay_message("final", "hello world"))};
  relay_ = std::make_unique<FakeWsServer>(script);
  correct_as({long_text});
  for (const char* language : {"English", "简体中文"}) {
    SCOPED_TRACE(language);
    const std::string tag = std::string(language) == "English" ? "en" : "zh";
    std::ofstream(quorix_core::config::config_dir() / "config.yaml")
        << "onboarding_completed: true\nprimary_language: " << language << "\n";
    services(false);
    launch("info", /*desktop=*/true);
    const auto hub = wait_toplevel("quorix", "hub", [](const XToplevel& t) { return t.mapped; });
    ASSERT_TRUE(hub && hub->mapped) << read_text_file(log());
    // The bar's own page is connected (besides this test's page under its name).
    ASSERT_TRUE(bar_page_listens()) << read_text_file(log());
    ASSERT_NO_FATAL_FAILURE(focus_empty_entry({{"refuse_paste", true}}));

    XTestKeys x;
    // The page takes a moment after its window to listen; until then a failure goes unseen.
    // Pressed again (after the machine's double-tap guard) until the bar shows it.
    std::optional<XToplevel> failed;
    std::size_t timers = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
      timers = hint_timer_count();
      x.press(fn);
      ASSERT_TRUE(wait_events(
          {{"session:failure",
            {{"reason", "no_route"}, {"message", "config error: remote ASR endpoint is missing"}}},
           {"fsm:state-changed", "idle"}}))
          << read_text_file(log());
      x.release(fn);
      failed = wait_toplevel("quorix", "floating-bar", [](const XToplevel& t) { return t.mapped; });
      ASSERT_TRUE(failed && failed->mapped) << read_text_file(log());
      // The bar stays 6 s; each look at its pixels is a program of its own, slow under load. The
      // bar may still be placed after it was mapped: each look reads where it is now.
      if (poll_until(
              [&] {
                auto now = toplevel_with_role("quorix", "floating-bar");
                if (!now || !now->mapped || red_pixels(*now) <= 200) return false;
                failed = now;
                return true;
              },
              5s, 50ms))
        break;
      failed.reset();
      ASSERT_TRUE(poll_until([&] { return hint_timer_count() > timers; }));
    }
    ASSERT_TRUE(failed) << "the bar never showed the failed state\n" << read_text_file(log());
    shoot(*failed, "bar-failed-" + tag);
    ASSERT_TRUE(poll_until([&] { return hint_timer_count() > timers; }));  // no double tap

    services(true);
    x.press(fn);
    ASSERT_TRUE(wait_event("session:state-changed", "recording")) << read_text_file(log());
    x.release(fn);
    rig_->write_mic(rig_->speech("hello world"), true);
    ASSERT_TRUE(wait_event("session:interim-text", "hello wor")) << read_text_file(log());
    x.press(fn);
    ASSERT_TRUE(wait_events({{"session:paste-failed", long_text}, {"fsm:state-changed", "idle"}}))
        << read_text_file(log());
    x.release(fn);
    // Grown past the dialog's least size to show the whole text, and still shown.
    auto dialog = wait_toplevel("quorix", "floating-bar",
                                [](const XToplevel& t) { return t.mapped && t.height > 150; });
    ASSERT_TRUE(dialog && dialog->mapped && dialog->height > 150) << read_text_file(log());
    // Its text painted: many shades of the letters' edges.
    ASSERT_TRUE(
        poll_until([&] { return distinct_colours(dialog->x, dialog->y, dialog->width, dialog->height) > 20; },
                   10s, 50ms));
    shoot(*dialog, "bar-copy-dialog-" + tag);
    auto clipboard = run_program({"xclip", "-o", "-selection", "clipboard"}, rig_->client_env());
    EXPECT_EQ(clipboard.out, long_text);
    control_.reset();
    page_.reset();
    app_.reset();
  }
  rig_->field_command({{"refuse_paste", false}});
}

// The same application in a Wayland session (headless sway), where no application sees the
// keys: the shortcut comes from the desktop's shortcut portal (its double on the session bus),
// or from the command line that the compositor's own key binding runs.
class WaylandDictation : public DictationProcess {
 protected:
  static void SetUpTestSuite() {
    auto options = DesktopRig::Options::wayland_window();
    options.sound = true;
    rig_ = std::make_unique<DesktopRig>(options);
  }
  static void TearDownTestSuite() { rig_.reset(); }

  void write_shortcuts(const std::string& dictate, const std::string& translate) {
    std::ofstream(quorix_core::config::config_dir() / "config.yaml")
        << "onboarding_completed: true\n"
        << "hotkey:\n  dictate_keys: " << dictate << "\n  translate_keys: " << translate << "\n";
  }
  // A second launch of the program with `args`: its exit status and what it printed.
  RunResult second_launch(const std::vector<std::string>& args) {
    std::string command = program();
    for (const auto& a : args) command += " '" + a + "'";
    return run_program({"sh", "-c", command + " 2>&1"}, {{"HOME", home().string()}}, 60s);
  }
  // The text the dictation ended with, from its final-text event.
  std::string final_text() const {
    std::string text;
    for (const auto& e : events_)
      if (e.starts_with("session:final-text ")) text = json::parse(e.substr(19)).get<std::string>();
    return text;
  }
};

TEST_F(WaylandDictation, PortalShortcutDrivesTheMachineHandsFreeAndHeld) {
  write_shortcuts("[right_control]", "[right_control, left_shift]");
  PortalDouble portal(rig_->client_env(), home() / "portal.log", {{"--interfaces", "gs"}});
  serve();
  correct_as({"Hello", " world."});
  launch();
  // The settings' shortcuts are bound with their keys as the preferred triggers.
  auto bound = portal.wait_call("BindShortcuts", 60s);
  ASSERT_TRUE(bound) << read_text_file(log());
  const json shortcuts = (*bound)["shortcuts"];
  ASSERT_EQ(shortcuts.size(), 2u) << bound->dump();
  EXPECT_EQ(shortcuts[0][0], "dictation");
  EXPECT_EQ(shortcuts[0][1]["preferred_trigger"], "Control_R");
  EXPECT_EQ(shortcuts[1][0], "translation");
  EXPECT_EQ(shortcuts[1][1]["preferred_trigger"], "CTRL+Shift_L");
  press_ = [&](bool down) { ASSERT_TRUE(portal.signal("dictation", down)); };

  // Hands-free: a tap starts it, the speech, a tap ends it.
  dictate({}, "hello world", 1);
  ASSERT_TRUE(wait_event("session:state-changed", "completed")) << read_text_file(log());
  EXPECT_EQ(final_text(), "Hello world.");
  auto field = rig_->wait_field_text(
      [](const std::string& entry, const std::string&) { return entry == "Hello world."; });
  ASSERT_TRUE(field);
  EXPECT_EQ(field->first, "Hello world.") << read_text_file(log());
  ASSERT_TRUE(wait_event("fsm:state-changed", "idle"));

  // Held: down through the speech (past the hint), up, and a tap ends it.
  events_.clear();
  rig_->field_command({{"entry", ""}, {"focus", "entry"}});
  const std::string speech = rig_->speech("hello world");
  press_(true);
  ASSERT_TRUE(wait_events({{"fsm:state-changed", "prewarming_hint"}, {"session:state-changed", "recording"}}))
      << read_text_file(log());
  rig_->write_mic(speech, true);
  ASSERT_TRUE(wait_event("session:interim-text", "hello wor")) << read_text_file(log());
  press_(false);
  ASSERT_TRUE(wait_event("fsm:state-changed", "recording")) << read_text_file(log());
  press_(true);
  press_(false);
  ASSERT_TRUE(wait_event("session:state-changed", "completed")) << read_text_file(log());
  EXPECT_EQ(final_text(), "Hello world.");
  field = rig_->wait_field_text(
      [](const std::string& entry, const std::string&) { return entry == "Hello world."; });
  ASSERT_TRUE(field);
  EXPECT_EQ(field->first, "Hello world.");
  EXPECT_EQ(portal.count([](const json& l) { return l.value("call", "") == "BindShortcuts"; }), 1u);

  // Re-recorded shortcuts are bound anew; fn, which the portal cannot bind, is left out and
  // the diagnosis says why.
  auto config = control_->invoke("get_config", json::object());
  ASSERT_TRUE(config.contains("ok")) << config.dump();
  json saved = config["ok"];
  saved["hotkey"]["dictate_keys"] = json::array({"fn"});
  saved["hotkey"]["translate_keys"] = json::array({"left_control", "space"});
  ASSERT_TRUE(control_->invoke("save_config", {{"config", saved}}).contains("ok"));
  auto rebound = portal.wait_call("BindShortcuts");
  ASSERT_TRUE(rebound) << read_text_file(log());
  ASSERT_EQ((*rebound)["shortcuts"].size(), 1u) << rebound->dump();
  EXPECT_EQ((*rebound)["shortcuts"][0][0], "translation");
  EXPECT_EQ((*rebound)["shortcuts"][0][1]["preferred_trigger"], "CTRL+space");
  json problems;
  ASSERT_TRUE(poll_until(
      [&] {
        problems = control_->invoke("diagnose_hotkey", json::object())["ok"]["shortcut_problems"];
        return problems.size() == 1;
      },
      20s, 50ms))
      << problems.dump();
  EXPECT_NE(problems[0].get<std::string>().find("dictation: the desktop's shortcut portal cannot bind fn"),
            std::string::npos)
      << problems.dump();
}

TEST_F(WaylandDictation, CommandLineShortcutIsHandedToTheRunningInstance) {
  serve();
  correct_as({"Hello", " world."});
  launch();
  // A bad value is refused in the launch itself; nothing reaches the running instance.
  auto bad = second_launch({"--shortcut", "jump"});
  EXPECT_EQ(bad.status, 2) << bad.out;
  EXPECT_NE(bad.out.find("unknown --shortcut value \"jump\""), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("usage: quorix --shortcut press|release|translate-press|translate-release"),
            std::string::npos)
      << bad.out;

  struct Case {
    const char* name;
    std::vector<std::string> tap;  // the values one press of the user's key binding runs
  } cases[] = {
      {"press and release", {"press", "release"}},
      // GNOME's custom shortcuts run a command on the press only: press after press cycles.
      {"press only", {"press"}},
  };
  std::size_t connection = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    press_ = [&](bool down) {
      // One tap of the binding runs its values when the key goes down.
      if (!down) return;
      for (const auto& value : c.tap) {
        auto handed = second_launch({"--shortcut", value});
        ASSERT_EQ(handed.status, 0) << handed.out;
      }
    };
    dictate({}, "hello world", ++connection);
    ASSERT_TRUE(wait_event("session:state-changed", "completed")) << read_text_file(log());
    EXPECT_EQ(final_text(), "Hello world.");
    auto field = rig_->wait_field_text(
        [](const std::string& entry, const std::string&) { return entry == "Hello world."; });
    ASSERT_TRUE(field);
    EXPECT_EQ(field->first, "Hello world.");
    ASSERT_TRUE(wait_event("fsm:state-changed", "idle"));
    rig_->field_command({{"entry", ""}, {"focus", "entry"}});
  }
  EXPECT_TRUE(logged(R"(secondary launch with args: ["--shortcut", "press"])"));
  EXPECT_FALSE(logged("jump")) << "the refused launch handed nothing over";
}

// Dictations in a row ended by the compositor's key binding, which runs `quorix --shortcut press`
// as the key goes down and `quorix --shortcut release` as it comes up, while the services have
// the text ready (or nearly): each text lands in the Wayland field, through the accessibility
// write and through the virtual keyboard's paste. QUORIX_DICTATION_ROUNDS sets how many; the
// summary gives each variant's time from the exec of the ending launch to the text in the field.
TEST_F(WaylandDictation, EveryDictationEndedFromTheCommandLineLandsInTheField) {
  struct Variant {
    std::chrono::milliseconds model_delay;  // the correction's answer comes this late
    bool accessibility;                     // false: the field takes no accessibility writes
  };
  std::vector<Variant> variants;
  for (bool accessibility : {true, false})
    for (auto delay : {0ms, 50ms}) variants.push_back({delay, accessibility});
  const std::size_t rounds = dictation_rounds(variants.size());

  serve();
  launch("debug");  // the paste outcome is logged at debug
  const std::string speech = rig_->speech("hello world");
  const std::string text = "Hello world.";
  // One launch as the binding runs it: spawned without a copy of this large test process (whose
  // fork alone takes longer than the launch), as a compositor's exec does.
  auto hand_over = [&](const std::string& value) {
    ChildProcess launch(program(), {"--shortcut", value}, home(), home() / "launches.log");
    EXPECT_EQ(launch.wait(20s), 0) << value;
  };
  LandingTally tally;

  for (std::size_t round = 0; round < rounds; ++round) {
    const Variant& v = variants[round % variants.size()];
    const std::string name = std::string(v.accessibility ? "accessibility" : "paste") + " model " +
                             std::to_string(v.model_delay.count()) + "ms";
    SCOPED_TRACE("round " + std::to_string(round + 1) + ": " + name);
    rig_->field_command({{"entry", ""}, {"focus", "entry"}, {"refuse_accessibility", !v.accessibility}});
    FakeRoute route = sse({chat_piece("Hello"), chat_piece(" world."), "[DONE]"});
    route.delay_before_headers = v.model_delay;
    chat_.on("POST", "/v1/llm/correction/chat/completions", route);

    // Start: a tap of the bound key, then the speech, heard by the relay, which answers at once.
    hand_over("press");
    ASSERT_TRUE(wait_event("session:state-changed", "recording")) << read_text_file(log());
    hand_over("release");
    rig_->write_mic(speech, true);
    ASSERT_TRUE(wait_event("session:interim-text", "hello wor")) << read_text_file(log());

    // End: the next tap, its two launches one after the other, while the text is on its way.
    auto [got, ms] = end_and_time_landing(text, [&] {
      hand_over("press");
      hand_over("release");
    });
    ASSERT_TRUE(wait_events({{"session:state-changed", "completed"}, {"fsm:state-changed", "idle"}}))
        << read_text_file(log());
    EXPECT_EQ(got, text) << read_text_file(log());
    tally.add(name, got, text, ms);
  }
  auto outcomes = summarise_rounds(tally, rounds, "ending launch");
  if (rounds >= variants.size()) {  // neither way of landing went untried
    EXPECT_GT(outcomes["ClipboardPaste"], 0u);
    EXPECT_GT(outcomes["DirectInsert"], 0u);
  }
  rig_->field_command({{"refuse_accessibility", false}});
}

}  // namespace
}  // namespace quorix_test
