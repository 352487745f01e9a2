#pragma once
// Work the shell runs a moment later (an event repeated for pages still connecting), on the
// application runtime's timers. The work refers to objects of the running application, so
// whoever ends those objects first calls cancel_all(): once it returns, no deferred work is
// running and none that was scheduled before it will run. The exit path calls it.
#include <chrono>
#include <functional>

namespace quorix_app::deferred {

void run_after(std::chrono::milliseconds delay, std::function<void()> work);
void cancel_all();

}  // namespace quorix_app::deferred
