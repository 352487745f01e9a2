#include "core/bram_tasks/cron.hpp"

#include <gtest/gtest.h>

#include "tests/core/bram_tasks/bram_tasks_fixture.hpp"

namespace {

namespace bt = quorix_core::bram_tasks;
using quorix_test::at;
using quorix_test::ScopedZone;
using quorix_test::text_of;

std::string next(const std::string& expr, std::string_view after) {
  auto schedule = bt::CronSchedule::parse(expr);
  EXPECT_TRUE(schedule) << expr << ": " << (schedule ? "" : schedule.error());
  if (!schedule) return "unparsed";
  return text_of(schedule->next_after(at(after)));
}

TEST(CronSchedule, NextMatchInTheLocalZone) {
  ScopedZone zone("Europe/Berlin");
  struct Case {
    const char* label;
    const char* expr;
    const char* after;
    const char* expected;  // UTC
  };
  const Case cases[] = {
      {"daily 09:30 after 10:00 is tomorrow", "0 30 9 * * * *", "2025-06-10T10:00:00+02:00",
       "2025-06-11T07:30:00Z"},
      {"strictly after: the match itself is not next", "0 30 9 * * * *", "2025-06-11T09:30:00+02:00",
       "2025-06-12T07:30:00Z"},
      {"a fraction past the match", "0 30 9 * * * *", "2025-06-11T09:29:59.5+02:00", "2025-06-11T07:30:00Z"},
      {"every 15 minutes at 10:07", "0 */15 * * * * *", "2025-06-10T10:07:00+02:00", "2025-06-10T08:15:00Z"},
      {"winter offset", "0 0 9 * * * *", "2025-01-10T10:00:00+01:00", "2025-01-11T08:00:00Z"},
      {"02:30 does not exist on spring-forward day", "0 30 2 * * * *", "2025-03-30T00:00:00+01:00",
       "2025-03-31T00:30:00Z"},
      {"fall-back day: the first 02:30", "0 30 2 * * * *", "2025-10-26T01:00:00+02:00",
       "2025-10-26T00:30:00Z"},
      {"fall-back day: never the second 02:30", "0 30 2 * * * *", "2025-10-26T02:30:00+02:00",
       "2025-10-27T01:30:00Z"},
      {"a past year has no match", "0 0 0 1 1 * 2020", "2025-06-10T10:00:00+02:00", "none"},
      {"a year field", "0 0 0 1 1 * 2027", "2025-06-10T10:00:00+02:00", "2026-12-31T23:00:00Z"},
      {"six fields, day names in any case", "0 0 9 * * mon-FRI", "2025-06-14T12:00:00+02:00",
       "2025-06-16T07:00:00Z"},
      {"day list", "0 0 18 * * Fri,Mon *", "2025-06-10T10:00:00+02:00", "2025-06-13T16:00:00Z"},
      {"month names", "0 0 0 1 Sep * *", "2025-06-10T10:00:00+02:00", "2025-08-31T22:00:00Z"},
      {"day of month and day of week both", "0 0 12 13 * Fri *", "2025-01-01T00:00:00+01:00",
       "2025-06-13T10:00:00Z"},
      {"range with step", "0 10-40/15 * * * * *", "2025-06-10T10:11:00+02:00", "2025-06-10T08:25:00Z"},
      {"hourly by hour step", "0 0 */1 * * * *", "2025-06-10T10:07:00+02:00", "2025-06-10T09:00:00Z"},
      {"daily by hour step 24", "0 0 */24 * * * *", "2025-06-10T10:07:00+02:00", "2025-06-10T22:00:00Z"},
      {"31st skips short months", "0 0 0 31 * * *", "2025-04-01T00:00:00+02:00", "2025-05-30T22:00:00Z"},
      {"29 February", "0 0 0 29 2 * *", "2025-01-01T00:00:00+01:00", "2028-02-28T23:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(next(c.expr, c.after), c.expected);
  }
}

TEST(CronSchedule, UtcZoneNeedsNoAdjustment) {
  ScopedZone zone("UTC");
  EXPECT_EQ(next("0 30 9 * * * *", "2025-06-10T10:00:00Z"), "2025-06-11T09:30:00Z");
}

TEST(CronSchedule, RefusesMalformedExpressions) {
  struct Case {
    const char* expr;
    const char* message;
  };
  const Case cases[] = {
      {"every day at nine", "expected 6 or 7 fields, found 4"},
      {"", "expected 6 or 7 fields, found 0"},
      {"0 0 9 * * 1 *", "day of week takes day names (Mon..Sun), not \"1\""},
      {"0 60 * * * * *", "minutes value 60 out of range 0..=59"},
      {"0 */0 * * * * *", "invalid minutes step \"0\" (1..=60)"},
      {"0 */90 * * * * *", "invalid minutes step \"90\" (1..=60)"},
      {"0 5-1 * * * * *", "minutes range 5-1 runs backwards"},
      {"0 0 0 0 * * *", "day of month value 0 out of range 1..=31"},
      {"0 0 0 * Foo * *", "invalid month value \"Foo\""},
      {"0 1,,2 * * * * *", "empty list item in minutes"},
      {"0 0 0 * * * 1969", "year value 1969 out of range 1970..=2099"},
      // Bytes that are not UTF-8 are quoted as U+FFFD (quoting them as they are used to abort).
      {"\xd6 30 2 29 3 * 20JAN26", "invalid seconds value \"\xEF\xBF\xBD\""},
      {"0 0 0 * * Mo\xff *", "day of week takes day names (Mon..Sun), not \"Mo\xEF\xBF\xBD\""},
      {"0 */\xe2\x82 * * * * *", "invalid minutes step \"\xEF\xBF\xBD\" (1..=60)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto r = bt::CronSchedule::parse(c.expr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
}

}  // namespace
