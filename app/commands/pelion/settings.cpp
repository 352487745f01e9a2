#include "app/commands/pelion/settings.hpp"

#include <mutex>

namespace quorix_app::commands::pelion {

namespace {
std::mutex& timings_mutex() {
  static std::mutex m;
  return m;
}
PelionTimings& timings() {
  static PelionTimings t;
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
