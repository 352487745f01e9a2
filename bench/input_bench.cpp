// Context capture of the focused field and insertion through the accessibility bus, against a
// live desktop: run under an X server and session bus with a focused text field (the test
// rig's GTK window serves: DISPLAY and DBUS_SESSION_BUS_ADDRESS pointing at it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "app/plugins/input/paste_native.hpp"
#include "app/plugins/system/context_capture.hpp"
#include "app/plugins/system/desktop.hpp"

namespace {

namespace system = quorix_app::plugins::system;
namespace input = quorix_app::plugins::input;

bool desktop_present(benchmark::State& state) {
  if (std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS")) return true;
  state.SkipWithError("needs DISPLAY and DBUS_SESSION_BUS_ADDRESS of a desktop with a focused field");
  return false;
}

// Each call's wall time, so the median and the 95th percentile can be reported.
template <class Body>
void timed(benchmark::State& state, Body body) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!body()) return;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

void BM_CaptureFocusedFieldContext(benchmark::State& state) {
  if (!desktop_present(state)) return;
  auto& desktop = system::process_desktop();
  timed(state, [&] {
    auto context = system::capture_context(desktop);
    if (!context || !context->text_insertion_point) {
      state.SkipWithError("no focused field");
      return false;
    }
    benchmark::DoNotOptimize(context->text_insertion_point->cursor_state.full_field_content.data());
    return true;
  });
}
BENCHMARK(BM_CaptureFocusedFieldContext)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

void BM_InsertByAccessibility(benchmark::State& state) {
  if (!desktop_present(state)) return;
  auto& desktop = system::process_desktop();
  auto pid = system::get_frontmost_pid(desktop);
  timed(state, [&] {
    if (!input::ax_insert_via_focused(desktop, "x", pid)) {
      state.SkipWithError("the focused field took no accessibility write");
      return false;
    }
    return true;
  });
}
BENCHMARK(BM_InsertByAccessibility)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

}  // namespace
