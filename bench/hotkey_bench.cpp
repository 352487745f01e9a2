#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/framework/window_host.hpp"
#include "app/plugins/input/hotkey.hpp"
#include "app/plugins/input/shortcut_machine.hpp"
#include "app/plugins/input/shortcuts.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"

namespace {

using namespace quorix_app;
using namespace quorix_app::plugins::input;

// A key source whose events the benchmark sends itself, the way the X listener's thread does.
class BenchKeyboard final : public platform::Keyboard {
 public:
  platform::KeyCallback callback;
  std::expected<std::unique_ptr<platform::KeyListener>, std::string> listen(
      platform::KeyCallback cb) override {
    callback = std::move(cb);
    return std::make_unique<platform::KeyListener>();
  }
  std::expected<std::unique_ptr<platform::ShortcutGrab>, std::string> grab(
      const std::vector<std::string>&) override {
    return std::make_unique<platform::ShortcutGrab>();
  }
  std::expected<void, std::string> post_chord(const std::vector<std::string>&) override { return {}; }
  bool release_active_grab() override { return false; }
};

// Key-down of the fn key in the listener's callback until the shortcut machine has entered
// Prewarming (its "fsm:state-changed" event): the broadcast of the held keys included.
void BM_KeyToMachineTransition(benchmark::State& state) {
  quorix_core::runtime::ManualClock clock;
  quorix_core::runtime::set_clock_for_testing(&clock);
  MACHINE_ENABLED = true;
  SUPPRESSED = true;  // no session work: only the machine's own steps are measured
  set_shortcut_combos({std::vector<std::string>{"fn"}, {}, {}, {}, {}, {}});

  std::mutex mutex;
  std::condition_variable changed;
  std::string last_state;
  bool released = false;  // the broadcast has reported that nothing is held
  // When the broadcast reported the press and when the machine reported its new state.
  std::chrono::steady_clock::time_point polled, moved;
  WindowHost windows;
  AppHandle app;
  app.windows = &windows;
  app.emit = [&](std::string_view event, const nlohmann::json& payload) {
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (event == "fsm:state-changed") {
      last_state = payload.get<std::string>();
      moved = now;
    }
    if (event == "hotkey:pressing-keys") {
      released = payload.empty();
      polled = now;
    }
    changed.notify_all();
  };
  quorix_core::runtime::Runtime runtime("hotkey-bench", 2);
  auto machine = ShortcutMachine::create({unavailable_sessions(), &runtime, nullptr, {}});
  machine->init(app);
  auto keyboard = std::make_shared<BenchKeyboard>();
  KeyObserver observer(app, keyboard, *machine);
  auto wait_state = [&](const std::string& want) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return last_state == want; });
  };
  auto key = [&](bool down) {
    platform::KeyEvent e;
    e.name = "fn";
    e.down = down;
    keyboard->callback(e);
  };

  std::vector<double> micros, after_poll;
  for (auto _ : state) {
    clock.advance(std::chrono::seconds(1));  // never inside the double-press guard
    const auto start = std::chrono::steady_clock::now();
    key(true);
    if (!wait_state("prewarming")) {
      state.SkipWithError("the machine did not move");
      break;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    micros.push_back(std::chrono::duration<double, std::micro>(took).count());
    {
      std::lock_guard lock(mutex);
      after_poll.push_back(std::chrono::duration<double, std::micro>(moved - polled).count());
    }
    // Release (recording, suppressed), press again (idle), release: back where it began.
    key(false);
    wait_state("recording");
    clock.advance(std::chrono::seconds(1));
    key(true);
    wait_state("idle");
    key(false);
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return released; });
  }
  // Whole path, and the part after the broadcast reported the keys (queue, detectors, transition).
  auto percentile = [](std::vector<double>& v, std::size_t pct) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, v.size() * pct / 100)];
  };
  state.counters["p50_us"] = percentile(micros, 50);
  state.counters["p99_us"] = percentile(micros, 99);
  state.counters["after_poll_p50_us"] = percentile(after_poll, 50);
  state.counters["after_poll_p99_us"] = percentile(after_poll, 99);
  SUPPRESSED = false;
  set_shortcut_combos({});
  quorix_core::runtime::set_clock_for_testing(nullptr);
}
BENCHMARK(BM_KeyToMachineTransition)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
