#include <gtest/gtest.h>

#include "core/serde/serde.hpp"
#include "tests/core/bram_tasks/bram_tasks_fixture.hpp"

namespace {

namespace bt = quorix_core::bram_tasks;
using quorix_test::BramTasksTest;
using quorix_test::text_of;

using AgentTasks = BramTasksTest;

bt::AgentCreateArgs args_from(const std::string& json) {
  auto a = quorix_core::serde::from_json<bt::AgentCreateArgs>(json);
  EXPECT_TRUE(a) << json << ": " << (a ? "" : a.error().message());
  return a.value_or(bt::AgentCreateArgs{});
}

// The trigger as one text: "manual", "once <time>", the cron expression, or "error: <text>".
std::string describe(const bt::TaskResult<bt::TaskTrigger>& r) {
  if (!r) return "error: " + r.error();
  switch (r->kind) {
    case bt::TaskTrigger::Kind::Manual:
      return "manual";
    case bt::TaskTrigger::Kind::Once:
      return "once " + bt::format_rfc3339(r->at);
    case bt::TaskTrigger::Kind::Recurring:
      return r->cron;
  }
  return "";
}

TEST_F(AgentTasks, SchedulesBecomeTriggers) {
  // now: 2025-06-10T08:07:00Z
  struct Case {
    const char* label;
    const char* schedule;  // the schedule's keys, added to name and instruction
    const char* expected;
  };
  const Case cases[] = {
      {"manual", R"("schedule_kind":"manual")", "manual"},
      {"daily 9:30", R"("schedule_kind":"daily","time":"9:30","once_at":"2020-01-01T00:00:00Z")",
       "0 30 9 * * * *"},
      {"one-digit values", R"("schedule_kind":"daily","time":"7:5")", "0 5 7 * * * *"},
      {"plus signs", R"("schedule_kind":"daily","time":"+7:+05")", "0 5 7 * * * *"},
      {"weekly 1,3,5", R"("schedule_kind":"weekly","time":"18:00","weekdays":[1,3,5])",
       "0 0 18 * * Mon,Wed,Fri *"},
      {"weekly order kept", R"("schedule_kind":"weekly","time":"18:00","weekdays":[5,1])",
       "0 0 18 * * Fri,Mon *"},
      {"weekly without days", R"("schedule_kind":"weekly","time":"18:00")", "0 0 18 * * * *"},
      {"weekday 0", R"("schedule_kind":"weekly","time":"18:00","weekdays":[0])", "error: weekday 范围 1..=7"},
      {"weekday 8", R"("schedule_kind":"weekly","time":"18:00","weekdays":[8])", "error: weekday 范围 1..=7"},
      {"time checked before days", R"("schedule_kind":"weekly","time":"25:00","weekdays":[0])",
       "error: time 越界: 25:00"},
      {"weekly without time", R"("schedule_kind":"weekly")", "error: weekly 需要 time HH:MM"},
      {"daily without time", R"("schedule_kind":"daily")", "error: daily 需要 time HH:MM"},
      {"no colon", R"("schedule_kind":"daily","time":"9")", "error: time 必须是 HH:MM: 9"},
      {"letters", R"("schedule_kind":"daily","time":"ab:10")", "error: time 小时非法: ab:10"},
      {"nothing after the colon", R"("schedule_kind":"daily","time":"9:")", "error: time 分钟非法: 9:"},
      {"seconds", R"("schedule_kind":"daily","time":"9:30:00")", "error: time 分钟非法: 9:30:00"},
      {"minute 60", R"("schedule_kind":"daily","time":"9:60")", "error: time 越界: 9:60"},
      {"leading blank", R"("schedule_kind":"daily","time":" 9:30")", "error: time 小时非法:  9:30"},
      {"huge hour", R"("schedule_kind":"daily","time":"4294967296:00")",
       "error: time 小时非法: 4294967296:00"},
      {"interval 15", R"("schedule_kind":"interval","interval_minutes":15)", "0 */15 * * * * *"},
      {"interval 60", R"("schedule_kind":"interval","interval_minutes":60)", "0 0 */1 * * * *"},
      {"interval 1440", R"("schedule_kind":"interval","interval_minutes":1440)", "0 0 */24 * * * *"},
      {"interval 90", R"("schedule_kind":"interval","interval_minutes":90)",
       "error: interval_minutes 超过 59 时必须是 60 的倍数"},
      {"interval 0", R"("schedule_kind":"interval","interval_minutes":0)",
       "error: interval_minutes 必须在 1..=1440"},
      {"interval 1441", R"("schedule_kind":"interval","interval_minutes":1441)",
       "error: interval_minutes 必须在 1..=1440"},
      {"interval missing", R"("schedule_kind":"interval")", "error: interval 需要 interval_minutes"},
      {"once missing", R"("schedule_kind":"once")", "error: once 模式需要 once_at"},
      {"once now", R"("schedule_kind":"once","once_at":"2025-06-10T10:07:00+02:00")",
       "error: 预约时间必须在未来"},
      {"once past", R"("schedule_kind":"once","once_at":"2025-06-10T08:00:00Z")",
       "error: 预约时间必须在未来"},
      {"once a second later", R"("schedule_kind":"once","once_at":"2025-06-10T10:07:01+02:00")",
       "once 2025-06-10T08:07:01Z"},
      {"capitalised kind", R"("schedule_kind":"Daily","time":"9:30")", "error: 未知 schedule_kind: Daily"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto args = args_from(std::string(R"({"name":"n","instruction":"i",)") + c.schedule + "}");
    EXPECT_EQ(describe(bt::agent_trigger_from_args(args)), c.expected);
  }
}

TEST_F(AgentTasks, CreateChecksNamesFirstAndStoresTheTask) {
  struct Case {
    const char* label;
    const char* json;
    const char* error;
  };
  const Case refused[] = {
      {"blank name before unknown kind", R"({"name":" ","instruction":"i","schedule_kind":"yearly"})",
       "name 不能为空"},
      {"blank instruction", R"({"name":"n","instruction":"\n","schedule_kind":"manual"})",
       "instruction 不能为空"},
      {"bad schedule", R"({"name":"n","instruction":"i","schedule_kind":"yearly"})",
       "未知 schedule_kind: yearly"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    auto r = bt::create_from_agent(args_from(c.json));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(bt::list().value().empty());

  auto blank_skill = bt::create_from_agent(args_from(
      R"({"name":" mail ","instruction":" sum ","skill":"  ","schedule_kind":"daily","time":"8:00"})"));
  ASSERT_TRUE(blank_skill);
  EXPECT_EQ(blank_skill->name, "mail");
  EXPECT_EQ(blank_skill->instruction, " sum ");
  EXPECT_TRUE(blank_skill->skill_slugs.empty());
  EXPECT_EQ(text_of(blank_skill->next_run_at), "2025-06-11T06:00:00Z");
  auto skill = bt::create_from_agent(
      args_from(R"({"name":"n","instruction":"i","skill":" a ","schedule_kind":"manual"})"));
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->skill_slugs, std::vector<std::string>{" a "});
  EXPECT_FALSE(skill->next_run_at);
  EXPECT_EQ(bt::list().value().size(), 2u);
}

TEST(AgentCreateArgsJson, ValuesOutsideTheirTypesAreReadingErrors) {
  for (const char* json :
       {R"({"name":"n","instruction":"i","schedule_kind":"weekly","weekdays":[300]})",
        R"({"name":"n","instruction":"i","schedule_kind":"interval","interval_minutes":-1})",
        R"({"name":"n","instruction":"i","schedule_kind":"once","once_at":"tomorrow"})",
        R"({"name":"n","instruction":"i"})"}) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(quorix_core::serde::from_json<bt::AgentCreateArgs>(json));
  }
}

}  // namespace
