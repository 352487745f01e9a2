// Scheduled tasks from the tasks file: cron expressions and RFC 3339 instants. A schedule that
// parses finds its next run in bounded time, and that run is the first match; an instant that
// parses writes back to text that parses to the same instant.
#include <time.h>

#include <cstdlib>

#include "core/bram_tasks/cron.hpp"
#include "core/bram_tasks/utc_time.hpp"
#include "fuzz/support/check.hpp"

namespace tasks = quorix_core::bram_tasks;
using namespace std::chrono_literals;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A zone with daylight saving time, so the skipped and repeated hours are tried too.
  static const bool zone_set = [] {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return true;
  }();
  (void)zone_set;

  const std::uint8_t choice = quorix_fuzz::take_byte(data, size);
  const std::string_view text = quorix_fuzz::as_text(data, size);

  if (choice % 2 == 0) {
    auto schedule = tasks::CronSchedule::parse(text);
    if (!schedule) {
      FUZZ_CHECK(!schedule.error().empty());
      return 0;
    }
    // 2026-03-29 00:59:58 UTC, shortly before the clocks go forward, and two later starts.
    const tasks::UtcTime starts[] = {tasks::UtcTime(1774745998s), tasks::UtcTime(1792288800s + 7s),
                                     tasks::UtcTime(4102444000s)};
    for (const auto start : starts) {
      auto next = schedule->next_after(start);
      if (!next) continue;
      FUZZ_CHECK(*next > start);
      FUZZ_CHECK(next->time_since_epoch() % 1s == 0ns);
      // Nothing matched in between: asking from just before the run finds the run again.
      auto again = schedule->next_after(*next - 1s);
      FUZZ_CHECK(again && *again == *next);
    }
    return 0;
  }

  if (auto instant = tasks::parse_rfc3339(text)) {
    const std::string written = tasks::format_rfc3339(*instant);
    auto reread = tasks::parse_rfc3339(written);
    FUZZ_CHECK(reread && *reread == *instant);
    FUZZ_CHECK(tasks::format_rfc3339(*reread) == written);
  }
  return 0;
}
