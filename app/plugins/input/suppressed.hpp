#pragma once
#include <atomic>

namespace quorix_app::plugins::input {

// While true (set by the front-end), shortcuts move the shortcut machine and show the floating
// bar but begin no session.
inline std::atomic<bool> SUPPRESSED{false};

}  // namespace quorix_app::plugins::input
