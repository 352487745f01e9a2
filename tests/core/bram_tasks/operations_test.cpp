#include <gtest/gtest.h>

#include "core/runtime/atomic_file.hpp"
#include "tests/core/bram_tasks/bram_tasks_fixture.hpp"

namespace {

namespace bt = quorix_core::bram_tasks;
using quorix_test::at;
using quorix_test::BramTasksTest;
using quorix_test::text_of;

using Ops = BramTasksTest;

TEST_F(Ops, CreateChecksFieldsInOrderAndCreatesNothingOnError) {
  struct Case {
    const char* label;
    bt::CreateTaskArgs args;
    const char* error;
  };
  const Case cases[] = {
      {"blank name", {" \t\u3000", "x", {}, bt::TaskTrigger::recurring("words")}, "任务名称不能为空"},
      {"blank instruction", {"n", "  \n", {}, bt::TaskTrigger::recurring("words")}, "任务指令不能为空"},
      {"bad cron",
       {"n", "x", {}, bt::TaskTrigger::recurring("plain words")},
       "cron 表达式非法: expected 6 or 7 fields, found 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = bt::create(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(bt::list().value().empty());
  EXPECT_FALSE(std::filesystem::exists(tasks_file()));
}

TEST_F(Ops, CreateTrimsTheNameOnlyAndComputesTheFirstRun) {
  auto t =
      bt::create({"  daily news  ", "  keep blanks ", {"a/b"}, bt::TaskTrigger::recurring("0 30 9 * * * *")});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->name, "daily news");
  EXPECT_EQ(t->instruction, "  keep blanks ");
  EXPECT_EQ(t->id.size(), 4u + 32u);
  EXPECT_TRUE(t->id.starts_with("tsk_"));
  EXPECT_EQ(t->id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(text_of(t->next_run_at), "2025-06-11T07:30:00Z");
  EXPECT_EQ(t->created_at, bt::utc_now());
  EXPECT_EQ(reload(t->id), *t);

  auto past = make(bt::TaskTrigger::once(at("2025-06-01T00:00:00Z")));
  EXPECT_EQ(text_of(past.next_run_at), "2025-06-01T00:00:00Z");
  auto manual = make(bt::TaskTrigger::manual());
  EXPECT_FALSE(manual.next_run_at);
  auto due = bt::due_tasks(bt::utc_now());
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].id, past.id);
}

TEST_F(Ops, UpdateDeleteAndEnable) {
  auto t = bt::create({"n", "i", {"s"}, bt::TaskTrigger::recurring("0 0 9 * * * *")}).value();
  EXPECT_EQ(bt::update({"tsk_missing", "n", "i", {}, bt::TaskTrigger::manual()}).error(),
            "任务不存在: tsk_missing");

  ASSERT_TRUE(bt::set_enabled(t.id, false));
  EXPECT_FALSE(reload(t.id).next_run_at);
  auto updated = bt::update({t.id, " m ", "j", {}, bt::TaskTrigger::recurring("0 0 11 * * * *")});
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->name, "m");
  EXPECT_TRUE(updated->skill_slugs.empty());
  EXPECT_FALSE(updated->enabled);
  EXPECT_EQ(text_of(updated->next_run_at), "2025-06-10T09:00:00Z");  // set although disabled
  set_now("2025-06-10T12:00:00+02:00");
  EXPECT_TRUE(bt::due_tasks(bt::utc_now()).empty());

  EXPECT_EQ(bt::remove("tsk_missing").error(), "任务不存在: tsk_missing");
  ASSERT_TRUE(bt::remove(t.id));
  EXPECT_EQ(bt::remove(t.id).error(), "任务不存在: " + t.id);
  EXPECT_EQ(bt::set_enabled(t.id, true).error(), "任务不存在: " + t.id);
}

TEST_F(Ops, EnablingADailyTaskThatLastRanYesterdayIsDueAtOnce) {
  set_now("2025-06-09T09:00:00+02:00");
  auto t = make(bt::TaskTrigger::recurring("0 0 9 * * * *"));
  ASSERT_TRUE(bt::mark_run_started(t.id, "s1", bt::utc_now()));
  ASSERT_TRUE(bt::mark_run_finished("s1", bt::RunStatus::Success, "ok", std::nullopt));
  ASSERT_TRUE(bt::set_enabled(t.id, false));
  set_now("2025-06-10T10:07:00+02:00");
  auto enabled = bt::set_enabled(t.id, true).value();
  EXPECT_EQ(text_of(enabled.next_run_at), "2025-06-10T07:00:00Z");
  EXPECT_EQ(bt::due_tasks(bt::utc_now()).size(), 1u);
  // A once task that already ran gets no next run when enabled again.
  auto once = make(bt::TaskTrigger::once(at("2025-06-10T08:00:00Z")));
  ASSERT_TRUE(bt::mark_run_started(once.id, "s2", bt::utc_now()));
  EXPECT_FALSE(bt::set_enabled(once.id, true).value().next_run_at);
}

TEST_F(Ops, RunStartMovesNextRunAndBlocksTheTaskUntilItEnds) {
  auto once = make(bt::TaskTrigger::once(at("2025-06-10T08:00:00Z")));
  auto every = make(bt::TaskTrigger::recurring("0 */15 * * * * *"));
  ASSERT_TRUE(bt::mark_run_started(once.id, "s-once", at("2025-06-10T08:00:00Z")));
  ASSERT_TRUE(bt::mark_run_started(every.id, "s-every", bt::utc_now()));
  EXPECT_FALSE(reload(once.id).next_run_at);
  EXPECT_EQ(text_of(reload(every.id).next_run_at), "2025-06-10T08:15:00Z");
  set_now("2025-06-10T10:30:00+02:00");
  EXPECT_TRUE(bt::due_tasks(bt::utc_now()).empty());  // running
  ASSERT_TRUE(bt::mark_run_finished("s-every", bt::RunStatus::Failed, "half", std::string("broke")));
  auto done = reload(every.id);
  ASSERT_EQ(done.runs.size(), 1u);
  EXPECT_EQ(done.runs[0], *done.last_run);
  EXPECT_EQ(done.last_run->status, bt::RunStatus::Failed);
  EXPECT_EQ(done.last_run->error, "broke");
  EXPECT_EQ(done.last_run->summary, "half");
  EXPECT_EQ(done.last_run->ended_at, bt::utc_now());
  // Equal to now is due.
  auto due = bt::due_tasks(*done.next_run_at);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].id, every.id);
  // A second report for the same session changes nothing.
  ASSERT_TRUE(bt::mark_run_finished("s-every", bt::RunStatus::Success, "", std::nullopt));
  EXPECT_EQ(reload(every.id), done);
}

TEST_F(Ops, BookkeepingForUnknownIdsStillWritesTheFile) {
  make(bt::TaskTrigger::manual());
  struct Case {
    const char* label;
    std::function<bt::TaskResult<void>()> op;
  };
  const Case cases[] = {
      {"finished, unknown session",
       [] { return bt::mark_run_finished("nobody", bt::RunStatus::Success, "", {}); }},
      {"started, unknown task", [] { return bt::mark_run_started("tsk_none", "s", bt::utc_now()); }},
      {"spawn failed, unknown task", [] { return bt::mark_spawn_failed("tsk_none", "e"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto before = bt::list().value();
    std::filesystem::remove(tasks_file());
    ASSERT_TRUE(c.op());
    EXPECT_TRUE(std::filesystem::exists(tasks_file()));
    EXPECT_EQ(bt::list().value(), before);
  }
}

TEST_F(Ops, TwentyOneRunsKeepTheNewestTwenty) {
  auto t = make(bt::TaskTrigger::manual());
  for (int i = 1; i <= 21; ++i) {
    const std::string session = "s" + std::to_string(i);
    ASSERT_TRUE(bt::mark_run_started(t.id, session, bt::utc_now()));
    ASSERT_TRUE(bt::mark_run_finished(session, bt::RunStatus::Success, "", std::nullopt));
  }
  auto runs = reload(t.id).runs;
  ASSERT_EQ(runs.size(), 20u);
  EXPECT_EQ(runs.front().session_id, "s21");
  EXPECT_EQ(runs.back().session_id, "s2");
}

TEST_F(Ops, FailedStartRecordsALocalFailure) {
  set_now("2024-12-31T08:00:00+01:00");
  auto once = make(bt::TaskTrigger::once(at("2024-12-31T00:00:00Z")));
  auto every = make(bt::TaskTrigger::recurring("0 0 9 * * * *"));
  EXPECT_EQ(text_of(every.next_run_at), "2024-12-31T08:00:00Z");
  set_now("2025-01-01T00:00:00.123Z");
  EXPECT_EQ(bt::due_tasks(bt::utc_now()).size(), 2u);
  ASSERT_TRUE(bt::mark_spawn_failed(once.id, "not installed"));
  ASSERT_TRUE(bt::mark_spawn_failed(every.id, "not installed"));
  auto failed = reload(once.id);
  ASSERT_TRUE(failed.last_run);
  EXPECT_EQ(failed.last_run->session_id, "local-fail-1735689600123");
  EXPECT_EQ(failed.last_run->status, bt::RunStatus::Failed);
  EXPECT_EQ(failed.last_run->started_at, bt::utc_now());
  EXPECT_EQ(failed.last_run->ended_at, bt::utc_now());
  EXPECT_EQ(failed.last_run->error, "not installed");
  EXPECT_EQ(failed.runs, std::vector<bt::RunRecord>{*failed.last_run});
  EXPECT_FALSE(failed.next_run_at);
  // The recurring task waits for its next match instead of failing again at every tick.
  EXPECT_EQ(text_of(reload(every.id).next_run_at), "2025-01-01T08:00:00Z");
  EXPECT_TRUE(bt::due_tasks(bt::utc_now()).empty());
}

TEST_F(Ops, StartUpClosesOrphanedRunsAndRecomputesRecurringTasks) {
  set_now("2025-06-09T09:00:00+02:00");
  auto every = make(bt::TaskTrigger::recurring("0 0 9 * * * *"));
  auto once = make(bt::TaskTrigger::once(at("2025-06-09T06:00:00Z")));
  ASSERT_TRUE(bt::mark_run_started(every.id, "dead", bt::utc_now()));
  // A new process: the same file, read again.
  bt::reset_for_testing();
  set_now("2025-06-12T10:00:00+02:00");
  bt::close_orphaned_runs();
  bt::recompute_recurring_next_runs();
  auto closed = reload(every.id);
  EXPECT_EQ(closed.last_run->status, bt::RunStatus::Failed);
  EXPECT_EQ(closed.last_run->error, std::string(bt::kProcessExitError));
  EXPECT_EQ(closed.runs.size(), 1u);
  // Missed matches give one run at the first tick: the next match after the last start.
  EXPECT_EQ(text_of(closed.next_run_at), "2025-06-10T07:00:00Z");
  auto due = bt::due_tasks(bt::utc_now());
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].id, every.id);
  EXPECT_EQ(due[1].id, once.id);
}

TEST(TaskPrompt, SkillsBecomeAHint) {
  bt::BramTask t;
  t.instruction = "X";
  EXPECT_EQ(bt::build_prompt(t), "X");
  t.skill_slugs = {"a", "b"};
  EXPECT_EQ(bt::build_prompt(t), "可优先考虑以下技能完成本任务（不强制）：a, b\n\nX");
}

TEST_F(Ops, NextRunOfEachTrigger) {
  const auto nine = at("2025-06-10T09:00:00Z");
  EXPECT_FALSE(bt::compute_next_run(bt::TaskTrigger::once(nine), nine));
  EXPECT_EQ(bt::compute_next_run(bt::TaskTrigger::once(nine), at("2025-06-10T08:59:59Z")), nine);
  EXPECT_EQ(bt::compute_next_run(bt::TaskTrigger::once(nine), std::nullopt), nine);
  EXPECT_FALSE(bt::compute_next_run(bt::TaskTrigger::manual(), std::nullopt));
  EXPECT_FALSE(bt::compute_next_run(bt::TaskTrigger::recurring("plain words"), std::nullopt));
  EXPECT_EQ(text_of(bt::compute_next_run(bt::TaskTrigger::recurring("0 30 9 * * * *"), std::nullopt)),
            "2025-06-11T07:30:00Z");
}

}  // namespace
