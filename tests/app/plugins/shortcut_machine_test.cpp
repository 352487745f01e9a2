// The shortcut machine driven by held-key lists, with the session layer and the assistant
// recorded: which sessions begin and end, what the front-end hears, when the bar shows.
#include <variant>

#include <gtest/gtest.h>

#include "app/framework/window_host.hpp"
#include "app/plugins/input/shortcut_machine.hpp"
#include "app/framework/windows.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/recording_sessions.hpp"

namespace quorix_app::plugins::input {
namespace {

using namespace std::chrono_literals;
using quorix_test::Journal;
using Keys = std::vector<std::string>;

class ShortcutMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quorix_core::runtime::set_clock_for_testing(&clock_);
    MACHINE_ENABLED = true;
    SUPPRESSED = false;
    quorix_test::record_events(app_, events_);
    app_.windows = &windows_;
    windows_.on_change([this](const WindowRecord& w) {
      if (w.label == windows::kFloatingBar) bar_changes_.add(w.visible ? "shown" : "hidden");
    });
    // Timers long enough never to fire within a test unless it shortens them.
    timings_.hint = std::chrono::hours(1);
  }
  void TearDown() override {
    stop();
    quorix_core::runtime::set_clock_for_testing(nullptr);
    SUPPRESSED = false;
  }
  void start() {
    if (!runtime_) runtime_ = std::make_unique<quorix_core::runtime::Runtime>("fsm-test", 2);
    machine_ = ShortcutMachine::create({services_, runtime_.get(), &pool_, timings_});
    machine_->init(app_);
  }
  // Ends the machine and every task it left, and starts the next one from scratch.
  void stop() {
    machine_.reset();
    runtime_.reset();
    services_ = std::make_shared<quorix_test::RecordingSessions>();
    events_.clear();
    windows_.hide(windows::kFloatingBar);
  }
  void keys(const Keys& names) { machine_->tick_detectors(names); }
  bool state_becomes(const std::string& state, std::chrono::milliseconds limit = 10s) {
    // Every change of state is emitted; the journal is read without asking the machine, which
    // emits while it holds its own lock.
    const std::string last = "fsm:state-changed \"" + state + "\"";
    events_.wait_until(
        [&](const std::vector<std::string>& lines) {
          for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->starts_with("fsm:state-changed ")) return *it == last;
          return false;
        },
        limit);
    return machine_->current_state() == state;
  }
  bool bar_visible() const { return windows_.get(windows::kFloatingBar)->visible; }
  // The bar is hidden by a task of its own after the machine reaches idle; every change of the
  // bar's record wakes the wait.
  bool bar_hides(std::chrono::milliseconds limit = 10s) const {
    return bar_changes_.wait_until([&](const std::vector<std::string>&) { return !bar_visible(); }, limit);
  }
  // The payloads of one event, in order, without the one init reports.
  std::vector<std::string> heard(const std::string& event) const {
    std::vector<std::string> out;
    for (const auto& line : events_.lines())
      if (line.starts_with(event + " ")) out.push_back(line.substr(event.size() + 1));
    if (!out.empty()) out.erase(out.begin());
    return out;
  }

  quorix_core::runtime::ManualClock clock_;
  WindowHost windows_;
  Journal events_;
  Journal bar_changes_;
  std::shared_ptr<quorix_test::RecordingSessions> services_ =
      std::make_shared<quorix_test::RecordingSessions>();
  AppHandle app_;
  MachineTimings timings_;
  quorix_core::runtime::BlockingPool pool_{1};
  std::unique_ptr<quorix_core::runtime::Runtime> runtime_;
  std::shared_ptr<ShortcutMachine> machine_;
};

// One step of a press sequence: held keys, time passing, or waiting for a recorded call.
struct Advance {
  std::chrono::milliseconds by;
};
struct AwaitCall {
  std::string call;
};
using Step = std::variant<Keys, Advance, AwaitCall>;

struct Cycle {
  std::string label;
  bool suppressed = false;
  std::vector<Step> steps;
  std::vector<std::string> states;  // "fsm:state-changed" payloads
  std::vector<std::string> modes;   // "fsm:mode-changed" payloads
  std::vector<std::string> calls;   // the session layer's and the assistant's, in order
  std::string final_state;
  // The machine hides the bar only where it ends a cycle itself; a session that ends hides it
  // through the session layer.
  bool bar_visible = false;
};

TEST_F(ShortcutMachineTest, PressCyclesBeginUpgradeEndAndCancelSessions) {
  const Keys fn{"fn"}, none{};
  const AwaitCall began{"begin transcript"};
  const std::vector<Cycle> cycles{
      {"dictation: press, release hands-free, press again ends it",
       false,
       {fn, began, none, Advance{400ms}, fn, none},
       {R"("prewarming")", R"("recording")", R"("stopping")", R"("idle")"},
       {},
       {"try_end_any_active -> false", "begin transcript", "end"},
       "idle",
       true},
      {"fn, space, release: an assistant cycle; the next press ends the assistant",
       false,
       {fn, began, Keys{"fn", "space"}, AwaitCall{"assistant_begin greeting=none session=none"}, none,
        Advance{400ms}, fn, none},
       {R"("prewarming")", R"("recording")", R"("stopping")", R"("idle")"},
       {R"("assistant")"},
       {"try_end_any_active -> false", "begin transcript", "assistant_begin greeting=none session=none",
        "assistant_end"},
       "idle",
       true},
      {"a second press within 300 ms does not end what the first began",
       false,
       {fn, began, none, Advance{100ms}, fn, none},
       {R"("prewarming")", R"("recording")"},
       {},
       {"try_end_any_active -> false", "begin transcript"},
       "recording",
       true},
      {"right shift held, fn pressed, all released: silent cancel",
       false,
       {Keys{"right_shift"}, Keys{"right_shift", "fn"}, began, none},
       {R"("prewarming")", R"("idle")"},
       {},
       {"try_end_any_active -> false", "begin transcript", "cancel hide=true"},
       "idle"},
      {"left shift held, fn pressed: the dictation begun switches to translation",
       false,
       {Keys{"left_shift"}, Keys{"left_shift", "fn"}, AwaitCall{"switch translation"}, none},
       {R"("prewarming")", R"("recording")"},
       {R"("translation")"},
       {"try_end_any_active -> false", "begin transcript", "switch translation"},
       "recording",
       true},
      {"the dictation shortcut during a translation cycle does not downgrade it",
       false,
       {Keys{"fn", "left_shift"}, AwaitCall{"switch translation"}, fn, none},
       {R"("prewarming")", R"("recording")"},
       {R"("translation")"},
       {"try_end_any_active -> false", "begin transcript", "switch translation"},
       "recording",
       true},
      {"suppressed: the bar and the states move, no session begins or ends",
       true,
       {fn, none, Advance{400ms}, fn, none},
       {R"("prewarming")", R"("recording")", R"("idle")"},
       {},
       {},
       "idle",
       true},
  };
  for (const auto& cycle : cycles) {
    SCOPED_TRACE(cycle.label);
    SUPPRESSED = cycle.suppressed;
    start();
    for (const auto& step : cycle.steps) {
      if (auto* k = std::get_if<Keys>(&step)) keys(*k);
      if (auto* a = std::get_if<Advance>(&step)) clock_.advance(a->by);
      if (auto* c = std::get_if<AwaitCall>(&step)) {
        ASSERT_TRUE(services_->calls.wait_for(c->call)) << c->call;
      }
    }
    EXPECT_TRUE(state_becomes(cycle.final_state)) << machine_->current_state();
    if (!cycle.calls.empty()) services_->calls.wait_for(cycle.calls.back());
    EXPECT_EQ(services_->calls.lines(), cycle.calls);
    EXPECT_EQ(heard("fsm:state-changed"), cycle.states);
    EXPECT_EQ(heard("fsm:mode-changed"), cycle.modes);
    // A cycle that ends hidden hides the bar in a task of its own after idle.
    if (cycle.bar_visible)
      EXPECT_TRUE(bar_visible());
    else
      EXPECT_TRUE(bar_hides());
    stop();
  }
}

TEST_F(ShortcutMachineTest, TranslationShortcutBeforeTheDictationIsReadySwitchesOnceItIs) {
  // The dictation start is held open until the test lets it finish.
  services_->begin_held = true;
  start();
  keys({"fn"});
  ASSERT_TRUE(services_->calls.wait_for("begin transcript"));
  keys({"fn", "left_shift"});
  EXPECT_EQ(heard("fsm:mode-changed"), std::vector<std::string>{R"("translation")"});
  keys({});
  EXPECT_TRUE(state_becomes("recording"));
  EXPECT_EQ(services_->calls.lines(),
            (std::vector<std::string>{"try_end_any_active -> false", "begin transcript"}));
  services_->begin_held = false;
  ASSERT_TRUE(services_->calls.wait_for("switch translation"));
  EXPECT_EQ(services_->calls.lines().size(), 3u);
}

TEST_F(ShortcutMachineTest, StoppingThatNeverEndsIsForcedAfterFiveSeconds) {
  Journal log;
  quorix_test::JournalCapture capture(log);
  services_->end_reports_completed = false;
  timings_ = MachineTimings{};  // the real limits
  timings_.hint = std::chrono::hours(1);
  start();
  keys({"fn"});
  ASSERT_TRUE(services_->calls.wait_for("begin transcript"));
  keys({});
  clock_.advance(400ms);
  keys({"fn"});
  ASSERT_EQ(machine_->current_state(), "stopping");
  ASSERT_TRUE(services_->calls.wait_for("end"));
  EXPECT_TRUE(
      log.wait_containing("[shortcut-machine] Stopping timed out after 5000ms — forcing cleanup", 20s));
  EXPECT_TRUE(state_becomes("idle"));
  EXPECT_TRUE(services_->calls.wait_for("assistant_end"));
  EXPECT_TRUE(services_->calls.wait_for("force_end_active_session"));
  EXPECT_FALSE(bar_visible());
}

// A start that failed leaves the bar up: the dictation layer shows its reason there, and the
// bar hides itself once that was read. A start given up for another session hides it.
TEST_F(ShortcutMachineTest, FailedOrPreemptedStartsReturnToIdle) {
  struct Case {
    std::string label;
    std::string begin_error, assistant_begin_error;
    bool something_active = false;
    Keys press;
    std::vector<std::string> calls;
    std::string log_line;
  };
  const std::vector<Case> cases{
      {"the dictation cannot start",
       "microphone busy",
       "",
       false,
       {"fn"},
       {"try_end_any_active -> false", "begin transcript", "cancel hide=false"},
       "[shortcut-machine] session_begin(transcript) failed: microphone busy"},
      {"a dictation from elsewhere runs: the press only ends it",
       "",
       "",
       true,
       {"fn"},
       {"try_end_any_active -> true"},
       "[fsm-trace] spawn_begin_session(transcript) → STOP (had active session/assistant from other source)"},
      {"the assistant cannot start",
       "",
       "no agent",
       false,
       {"fn", "space"},
       {"try_end_any_active -> false", "begin transcript", "assistant_begin greeting=none session=none"},
       "[shortcut-machine] assistant_begin failed: no agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Journal log;
    quorix_test::JournalCapture capture(log);
    services_->begin_error = c.begin_error;
    services_->assistant_begin_error = c.assistant_begin_error;
    services_->something_active = c.something_active;
    start();
    keys(c.press);
    EXPECT_TRUE(log.wait_containing(c.log_line)) << c.log_line;
    for (const auto& call : c.calls) ASSERT_TRUE(services_->calls.wait_for(call)) << call;
    EXPECT_TRUE(state_becomes("idle"));
    // Starts of one press run side by side: their order is not fixed.
    auto calls = services_->calls.lines();
    auto want = c.calls;
    std::sort(calls.begin(), calls.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(calls, want);
    if (c.begin_error.empty())
      EXPECT_TRUE(bar_hides());
    else
      EXPECT_TRUE(bar_visible());
    stop();
  }
}

TEST_F(ShortcutMachineTest, AssistantShortcutCarriesTheSelectedAgentSession) {
  services_->bram_session = "sess-7";
  start();
  keys({"fn", "space"});
  EXPECT_TRUE(services_->calls.wait_for(R"(assistant_begin greeting="" session=sess-7)"));
}

TEST_F(ShortcutMachineTest, SessionEventsEndOnlyTheirOwnKindOfRecording) {
  start();
  keys({"fn"});
  ASSERT_TRUE(services_->calls.wait_for("begin transcript"));
  keys({});
  ASSERT_EQ(machine_->current_state(), "recording");
  // An assistant going idle says nothing about a dictation.
  app_.emit_event("assistant:state-changed", "idle");
  EXPECT_EQ(machine_->current_state(), "recording");
  app_.emit_event("session:error", "recognizer gone");
  EXPECT_EQ(machine_->current_state(), "idle");
}

// A dictation that fails while its key is still down ends the cycle there: letting go does not
// leave it recording hands-free into nothing, and the bar stays to show why. An assistant turn
// is not a dictation's to end.
TEST_F(ShortcutMachineTest, AFailedDictationEndsItsCycleWhateverTheKeysDo) {
  start();
  keys({"fn"});
  ASSERT_TRUE(services_->calls.wait_for("begin transcript"));
  ASSERT_EQ(machine_->current_state(), "prewarming");
  app_.emit_event("session:failure", nlohmann::json{{"reason", "relay_lost"}, {"message", "m"}});
  EXPECT_EQ(machine_->current_state(), "idle");
  keys({});
  EXPECT_EQ(machine_->current_state(), "idle");
  EXPECT_TRUE(bar_visible());

  keys({"fn", "space"});
  ASSERT_TRUE(services_->calls.wait_for("assistant_begin greeting=none session=none"));
  keys({});
  ASSERT_EQ(machine_->current_state(), "recording");
  app_.emit_event("session:failure", nlohmann::json{{"reason", "unknown"}, {"message", "m"}});
  EXPECT_EQ(machine_->current_state(), "recording");
}

TEST_F(ShortcutMachineTest, HintTimerMovesOnlyItsOwnCycle) {
  timings_.hint = 50ms;
  services_->end_reports_completed = false;
  start();
  keys({"fn"});
  EXPECT_TRUE(state_becomes("prewarming_hint"));
  // A timer of an older cycle is dropped by its generation.
  const auto gen = machine_->generation();
  keys({});
  clock_.advance(400ms);
  keys({"fn"});  // ends the dictation: stopping
  machine_->dispatch({FsmEvent::Kind::StoppingTimedOut, ShortcutMode::Transcript, gen - 1}, true, gen - 1);
  EXPECT_EQ(machine_->current_state(), "stopping");
}

TEST_F(ShortcutMachineTest, EventsBeforeInitAreDroppedWithAWarning) {
  Journal log;
  quorix_test::JournalCapture capture(log);
  quorix_core::runtime::Runtime runtime("fsm-test", 1);
  auto machine = ShortcutMachine::create({services_, &runtime, &pool_, timings_});
  machine->tick_detectors({"fn"});
  EXPECT_TRUE(log.wait_containing("[shortcut-machine] handle_event without app — dropping PrimaryActivated"));
  EXPECT_EQ(machine->current_state(), "idle");
}

TEST(ShortcutDetectors, ComboMatchesExactlyTheHeldSetIgnoringCase) {
  struct Case {
    std::string label;
    Keys combo, pressing;
    bool active;
  };
  const std::vector<Case> cases{
      {"same keys", {"fn", "space"}, {"space", "fn"}, true},
      {"a key more held", {"fn"}, {"fn", "space"}, false},
      {"a key fewer held", {"fn", "space"}, {"fn"}, false},
      {"capitals in the list", {"FN", "Space"}, {"fn", "space"}, true},
      {"the same name twice never matches", {"fn", "fn"}, {"fn", "space"}, false},
      {"an empty list is never active", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bool flag = false;
    auto t = detect_one(flag, c.combo, c.pressing);
    EXPECT_EQ(flag, c.active);
    EXPECT_EQ(t.has_value(), c.active);
    if (c.active) {
      EXPECT_FALSE(detect_one(flag, c.combo, c.pressing));  // no second firing while held
      EXPECT_EQ(detect_one(flag, c.combo, {}), DetectorTransition::Deactivated);
    }
  }
  EXPECT_EQ(collect_primary_keys({{"FN", "space"}, {}, {"fn"}, {"right_shift"}}),
            (Keys{"fn", "right_shift"}));
}

}  // namespace
}  // namespace quorix_app::plugins::input
