#pragma once
// Cron expressions of scheduled tasks: seven fields (seconds, minutes, hours, day of month,
// month, day of week, year), the year optional. A field is "*", a number, a range "a-b", a
// step "*/n" or "a-b/n", or a comma list of these. Months and days of the week also go by
// their English three-letter names in any case; the day of the week goes only by name, since
// dialects number the days differently. Day of month and day of week must both match.
#include <bitset>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/bram_tasks/utc_time.hpp"

namespace quorix_core::bram_tasks {

class CronSchedule {
 public:
  // The parser's message on failure ("expected 6 or 7 fields, found 3").
  static std::expected<CronSchedule, std::string> parse(std::string_view expression);

  // The first whole second strictly after `after` whose wall-clock reading in the local zone
  // (TZ) matches, as UTC. A reading the clocks skip (spring forward) never matches; one they
  // pass twice (fall back) matches at its first instant only. None past the last year.
  std::optional<UtcTime> next_after(UtcTime after) const;

 private:
  std::bitset<60> seconds_, minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;     // 1..31
  std::bitset<13> months_;   // 1..12
  std::bitset<7> weekdays_;  // 0 Sunday .. 6 Saturday
  std::bitset<130> years_;   // 1970..2099
};

}  // namespace quorix_core::bram_tasks
