#include "app/commands/pelion/settings.hpp"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace quorix_app::commands::pelion {

namespace {
std::mutex& timings_mutex() {
  static std::mutex m;
  return m;
}
// QUORIX_PELION_QUESTION_TIMEOUT_MS (whole milliseconds, more than zero) shortens the wait for an
// answer, so that a run's unanswered question can be seen through without a minute's wait.
PelionTimings from_environment() {
  PelionTimings t;
  const char* v = std::getenv("QUORIX_PELION_QUESTION_TIMEOUT_MS");
  if (!v) return t;
  const std::string_view text(v);
  long long ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec == std::errc() && end == text.data() + text.size() && ms > 0)
    t.question = std::chrono::milliseconds(ms);
  return t;
}

PelionTimings& timings() {
  static PelionTimings t = from_environment();
  return t;
}
}  // namespace

PelionTimings pelion_timings() {
  std::lock_guard lock(timings_mutex());
  return timings();
}

void set_pelion_timings(PelionTimings t) {
  std::lock_guard lock(timings_mutex());
  timings() = t;
}

}  // namespace quorix_app::commands::pelion
