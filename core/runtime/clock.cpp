#include "core/runtime/clock.hpp"

namespace quorix_core::runtime {
namespace {
const SystemClock g_system_clock;
std::atomic<const Clock*> g_clock{&g_system_clock};
}  // namespace

const Clock& clock() { return *g_clock.load(std::memory_order_acquire); }

void set_clock_for_testing(const Clock* replacement) {
  g_clock.store(replacement ? replacement : &g_system_clock, std::memory_order_release);
}

}  // namespace quorix_core::runtime
