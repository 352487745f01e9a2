#pragma once
// "Now" as the store writes it: whole Unix seconds, or milliseconds where a column keeps them.
#include <algorithm>
#include <chrono>
#include <cstdint>

namespace quorix_core::history {

inline std::int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// 0 when the clock reads before 1970.
inline std::int64_t now_millis() {
  using namespace std::chrono;
  return std::max<std::int64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(),
                                0);
}

}  // namespace quorix_core::history
