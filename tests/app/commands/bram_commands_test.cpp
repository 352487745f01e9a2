// The task scheduler, the run listeners and the agent workspace's commands, over a real task
// file and history database in a temporary HOME, with a scripted agent runtime.
#include <gtest/gtest.h>

#include <time.h>

#include <memory>

#include "app/commands/bram_tasks.hpp"
#include "app/framework/event_listeners.hpp"
#include "core/bram_history/bram_history.hpp"
#include "core/bram_tasks/store.hpp"
#include "core/runtime/clock.hpp"
#include "tests/app/commands/outcome_files.hpp"
#include "tests/app/commands/command_fixture.hpp"
#include "tests/app/commands/scripted_agent_runtime.hpp"
#include "tests/support/recorded_events.hpp"

namespace {

namespace bt = quorix_core::bram_tasks;
namespace bh = quorix_core::bram_history;
namespace tasks = quorix_app::commands::bram_tasks;
using nlohmann::json;
using quorix_app::commands::ActiveOwner;
using quorix_app::commands::Outcome;
using quorix_test::result;

bt::UtcTime at(std::string_view text) { return bt::parse_rfc3339(text).value(); }

// The JSON of a successful answer, or the failure text as a string.
class BramCommands : public quorix_test::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    bt::reset_for_testing();
    bh::reset_for_testing();
    quorix_app::commands::set_agent_runtime(agent_);
    app_handle_.emit = [this](std::string_view e, const json& p) { events_.record(e, p); };
    app_handle_.listeners = std::make_shared<quorix_app::EventListeners>(runtime_);
    app_ = &app_handle_;
  }
  void TearDown() override {
    // The scheduler and listeners end with the runtime, before the store goes.
    runtime_.shutdown();
    quorix_app::commands::set_agent_runtime(nullptr);
    quorix_core::runtime::set_clock_for_testing(nullptr);
    bt::reset_for_testing();
    bh::reset_for_testing();
    CommandFixture::TearDown();
  }

  bt::BramTask task(bt::TaskTrigger trigger, const std::string& name = "t") {
    return bt::create({name, "do " + name, {}, std::move(trigger)}).value();
  }
  bt::BramTask reload(const std::string& id) { return bt::get(id).value().value(); }
  std::size_t changes() { return events_.named(std::string(tasks::kChangedEvent)).size(); }
  // Waits for the n-th "bram_tasks:changed" in all.
  bool changed(std::size_t n) { return events_.wait_for(std::string(tasks::kChangedEvent), n); }
  void start_scheduler(std::chrono::milliseconds period = std::chrono::hours(1)) {
    tasks::init(app_handle_);
    tasks::start_scheduler(app_handle_, runtime_, {.period = period});
  }

  // Each call fails with a text that starts with the expected one.
  struct Refusal {
    const char* command;
    json args;
    const char* error;
  };
  void expect_refused(const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command);
      auto answer = call(c.command, c.args);
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
    }
  }

  std::shared_ptr<quorix_test::ScriptedAgentRuntime> agent_ =
      std::make_shared<quorix_test::ScriptedAgentRuntime>();
  quorix_test::RecordedEvents events_;
  quorix_app::AppHandle app_handle_;
};

TEST_F(BramCommands, AOnceTaskThatPassedStartsAtTheFirstTick) {
  auto once = task(bt::TaskTrigger::once(at("2020-01-01T00:00:00Z")), "missed");
  start_scheduler();
  ASSERT_TRUE(changed(1));
  EXPECT_EQ(agent_->prompts(), std::vector<std::string>{"do missed"});
  auto started = reload(once.id);
  ASSERT_TRUE(started.last_run);
  EXPECT_EQ(started.last_run->session_id, "sess-1");
  EXPECT_EQ(started.last_run->status, bt::RunStatus::Running);
  EXPECT_FALSE(started.next_run_at);
}

TEST_F(BramCommands, ASecondDueTaskWaitsForTheBusyRuntime) {
  auto first = task(bt::TaskTrigger::once(at("2020-01-01T00:00:00Z")), "first");
  auto second = task(bt::TaskTrigger::once(at("2020-01-01T00:00:00Z")), "second");
  start_scheduler(std::chrono::milliseconds(20));
  ASSERT_TRUE(agent_->wait_attempts(4));  // first started, second refused at least twice
  EXPECT_EQ(agent_->prompts(), std::vector<std::string>{"do first"});
  EXPECT_FALSE(reload(second.id).last_run);  // deferred: nothing recorded
  EXPECT_TRUE(reload(second.id).next_run_at);
  EXPECT_EQ(changes(), 1u);
  // The first run ends; the runtime is free and the second one starts at a later tick.
  agent_->end_active();
  app_handle_.emit_event("subagent:done", json{{"session_id", "sess-1"}, {"ok", true}, {"summary", "done"}});
  ASSERT_TRUE(changed(3));
  EXPECT_EQ(agent_->prompts(), (std::vector<std::string>{"do first", "do second"}));
  EXPECT_EQ(reload(first.id).last_run->status, bt::RunStatus::Success);
  EXPECT_EQ(reload(second.id).last_run->session_id, "sess-2");
}

TEST_F(BramCommands, AFailedStartIsRecordedAndARecurringTaskMovesOn) {
  quorix_core::runtime::ManualClock clock(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(at("2025-06-10T08:00:00Z")));
  quorix_core::runtime::set_clock_for_testing(&clock);
  quorix_test::ScopedEnv zone("TZ", "UTC");
  tzset();
  auto every = task(bt::TaskTrigger::recurring("0 0 * * * * *"), "hourly");
  auto once = task(bt::TaskTrigger::once(at("2025-06-10T08:30:00Z")), "once");
  // The hourly task last ran at 08:00, so after the restart its 09:00 match is due.
  ASSERT_TRUE(bt::mark_run_started(every.id, "s0", bt::utc_now()));
  ASSERT_TRUE(bt::mark_run_finished("s0", bt::RunStatus::Success, "", std::nullopt));
  clock.set_wall(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(at("2025-06-10T10:30:00Z")));
  agent_->fail_starts_with("pelion not installed");
  start_scheduler();
  ASSERT_TRUE(changed(2));
  for (const auto& id : {every.id, once.id}) {
    SCOPED_TRACE(id);
    auto failed = reload(id);
    ASSERT_TRUE(failed.last_run);
    EXPECT_TRUE(failed.last_run->session_id.starts_with("local-fail-"));
    EXPECT_EQ(failed.last_run->status, bt::RunStatus::Failed);
    EXPECT_EQ(failed.last_run->error, "pelion not installed");
    EXPECT_EQ(failed.runs.front(), *failed.last_run);
  }
  EXPECT_FALSE(reload(once.id).next_run_at);
  EXPECT_EQ(bt::format_rfc3339(reload(every.id).next_run_at.value()), "2025-06-10T11:00:00Z");
  EXPECT_TRUE(bt::due_tasks(bt::utc_now()).empty());
}

TEST_F(BramCommands, EndEventsCloseTheRunOfTheirSession) {
  struct Case {
    const char* label;
    const char* event;
    json payload;  // session_id is added
    bt::RunStatus status;
    std::string summary;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"done ok",
       "subagent:done",
       {{"ok", true}, {"stop_reason", "MaxTokens"}, {"summary", "sum"}},
       bt::RunStatus::Success,
       "sum",
       std::nullopt},
      {"done ok without summary", "subagent:done", {{"ok", true}}, bt::RunStatus::Success, "", std::nullopt},
      {"done failed", "subagent:done", {{"ok", false}, {"error", "boom"}}, bt::RunStatus::Failed, "", "boom"},
      {"done without ok", "subagent:done", json::object(), bt::RunStatus::Failed, "", std::nullopt},
      {"cancelled",
       "subagent:done",
       {{"ok", true}, {"stop_reason", "Cancelled"}, {"summary", "part"}},
       bt::RunStatus::Cancelled,
       "part",
       std::nullopt},
      {"process exit",
       "subagent:exit",
       {{"code", 1}, {"signal", nullptr}},
       bt::RunStatus::Failed,
       "",
       std::string(bt::kProcessExitError)},
      {"turn ended waiting for a reply",
       "subagent:turn-ended",
       {{"stop_reason", "EndTurn"}, {"summary", "asked"}, {"awaiting_reply", true}},
       bt::RunStatus::Success,
       "asked",
       std::nullopt},
  };
  start_scheduler();
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto t = task(bt::TaskTrigger::manual(), c.label);
    const std::string session = std::string("s-") + c.label;
    ASSERT_TRUE(bt::mark_run_started(t.id, session, bt::utc_now()));
    json payload = c.payload;
    payload["session_id"] = session;
    app_handle_.emit_event(c.event, payload);
    ASSERT_TRUE(changed(++seen));
    auto closed = reload(t.id);
    EXPECT_EQ(closed.last_run->status, c.status);
    EXPECT_EQ(closed.last_run->summary, c.summary);
    EXPECT_EQ(closed.last_run->error, c.error);
    EXPECT_TRUE(closed.last_run->ended_at);
    EXPECT_EQ(closed.runs.size(), 1u);
  }
  // A session no task owns still tells the pages; a payload without a session is dropped.
  app_handle_.emit_event("subagent:exit", json{{"code", 0}});
  app_handle_.emit_event("subagent:done", json{{"session_id", "nobody"}, {"ok", true}});
  ASSERT_TRUE(changed(++seen));
  app_handle_.emit_event("subagent:done", json{{"session_id", "nobody-2"}});
  ASSERT_TRUE(changed(++seen));
  EXPECT_EQ(changes(), seen);
}

// Every run of a task, the scheduler's or one asked for by hand, is unattended and carries the
// task's grant; a run that failed for a permission nobody gave is told to the pages.
TEST_F(BramCommands, TaskRunsCarryTheirGrantAndAMissingPermissionIsNotified) {
  using quorix_app::commands::RunPermissions;
  auto granted = bt::create({"granted", "write", {}, bt::TaskTrigger::manual(), true}).value();
  auto ungranted = task(bt::TaskTrigger::once(at("2020-01-01T00:00:00Z")), "ungranted");
  start_scheduler();
  ASSERT_TRUE(changed(1));  // the due task started
  agent_->end_active();
  EXPECT_EQ(result(call("bram_tasks_run", json{{"id", granted.id}})), json("sess-2"));
  EXPECT_EQ(agent_->permissions(), (std::vector<RunPermissions>{{true, false}, {true, true}}));

  struct Case {
    const char* label;
    std::string session;
    std::string error;
  };
  const Case cases[] = {
      {"permission needed", "sess-1", "permission needed: 写入 a.txt"},
      {"any other failure", "sess-2", "prompt failed: agent process exited unexpectedly"},
  };
  std::size_t seen = changes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    app_handle_.emit_event("subagent:done",
                           json{{"session_id", c.session}, {"ok", false}, {"error", c.error}});
    ASSERT_TRUE(changed(++seen));
    const auto id = c.session == "sess-1" ? ungranted.id : granted.id;
    EXPECT_EQ(reload(id).last_run->status, bt::RunStatus::Failed);
    EXPECT_EQ(reload(id).last_run->error, c.error);
  }
  EXPECT_EQ(
      events_.named(std::string(tasks::kPermissionNeededEvent)),
      (std::vector<json>{
          {{"task_id", ungranted.id}, {"name", "ungranted"}, {"error", "permission needed: 写入 a.txt"}}}));
  // A second report of the same session finds no open run and notifies nobody again.
  app_handle_.emit_event("subagent:done",
                         json{{"session_id", "sess-1"}, {"ok", false}, {"error", cases[0].error}});
  ASSERT_TRUE(changed(++seen));
  EXPECT_EQ(events_.named(std::string(tasks::kPermissionNeededEvent)).size(), 1u);
}

TEST_F(BramCommands, ARunLeftRunningByAnEndedProcessIsClosedAtStartUp) {
  auto t = task(bt::TaskTrigger::manual());
  ASSERT_TRUE(bt::mark_run_started(t.id, "dead", bt::utc_now()));
  bt::reset_for_testing();  // a new process reads the file
  start_scheduler();
  auto closed = reload(t.id);
  EXPECT_EQ(closed.last_run->status, bt::RunStatus::Failed);
  EXPECT_EQ(closed.last_run->error, std::string(bt::kProcessExitError));
}

TEST_F(BramCommands, EventsWithoutListenersGoOnlyToThePages) {
  // Events reach the back end only through its own emitter: a handle without listeners (a
  // page's emit goes straight to the other pages) closes nothing.
  start_scheduler();
  auto t = task(bt::TaskTrigger::manual());
  ASSERT_TRUE(bt::mark_run_started(t.id, "s", bt::utc_now()));
  quorix_app::AppHandle page_side = app_handle_;
  page_side.listeners.reset();
  page_side.emit_event("subagent:done", json{{"session_id", "s"}, {"ok", true}});
  // A later back-end event is handled; by then the earlier one would have been too.
  app_handle_.emit_event("subagent:done", json{{"session_id", "other"}, {"ok", true}});
  ASSERT_TRUE(changed(1));
  EXPECT_EQ(reload(t.id).last_run->status, bt::RunStatus::Running);
  EXPECT_EQ(changes(), 1u);
}

TEST_F(BramCommands, CancelNeedsARunningRun) {
  auto idle = task(bt::TaskTrigger::manual(), "idle");
  EXPECT_EQ(result(call("bram_tasks_cancel", json{{"id", idle.id}})), json({{"error", "任务当前未在执行"}}));
  EXPECT_EQ(result(call("bram_tasks_cancel", json{{"id", "tsk_x"}})), json({{"error", "任务不存在: tsk_x"}}));
  ASSERT_TRUE(bt::mark_run_started(idle.id, "s1", bt::utc_now()));
  ASSERT_TRUE(bt::mark_run_finished("s1", bt::RunStatus::Success, "", std::nullopt));
  EXPECT_EQ(result(call("bram_tasks_cancel", json{{"id", idle.id}})), json({{"error", "任务当前未在执行"}}));
  ASSERT_TRUE(bt::mark_run_started(idle.id, "s2", bt::utc_now()));
  EXPECT_EQ(result(call("bram_tasks_cancel", json{{"id", idle.id}})), json(nullptr));
  EXPECT_EQ(agent_->cancels(), std::vector<std::string>{"s2"});
  // The run record is the listener's business, not the command's.
  EXPECT_EQ(reload(idle.id).last_run->status, bt::RunStatus::Running);
  quorix_app::commands::set_agent_runtime(nullptr);
  EXPECT_EQ(result(call("bram_tasks_cancel", json{{"id", idle.id}})),
            json({{"error", "pelion not started"}}));
}

TEST_F(BramCommands, RunStartsADisabledTaskAndRefusesUnknownIds) {
  auto t = bt::create({"n", "i", {"s1"}, bt::TaskTrigger::recurring("0 0 9 * * * *")}).value();
  ASSERT_TRUE(bt::set_enabled(t.id, false));
  EXPECT_EQ(result(call("bram_tasks_run", json{{"id", "tsk_none"}})),
            json({{"error", "任务不存在: tsk_none"}}));
  EXPECT_TRUE(agent_->prompts().empty());
  EXPECT_EQ(result(call("bram_tasks_run", json{{"id", t.id}})), json("sess-1"));
  EXPECT_EQ(agent_->prompts(), std::vector<std::string>{"可优先考虑以下技能完成本任务（不强制）：s1\n\ni"});
  EXPECT_EQ(reload(t.id).last_run->session_id, "sess-1");
  EXPECT_EQ(changes(), 1u);
  EXPECT_EQ(result(call("bram_tasks_run", json{{"id", t.id}})), json({{"error", "busy:sess-1"}}));
  EXPECT_EQ(reload(t.id).last_run->session_id, "sess-1");
}

TEST_F(BramCommands, ActiveTaskReportsTheOwningConversation) {
  struct Case {
    const char* label;
    std::optional<ActiveOwner> owner;
    nlohmann::ordered_json expected;
  };
  const Case cases[] = {
      {"no session", std::nullopt, nullptr},
      {"blank owner", ActiveOwner{" \t", true}, nullptr},
      {"running", ActiveOwner{" conv-1", false}, {{"session_id", " conv-1"}, {"awaiting_reply", false}}},
      {"reply window", ActiveOwner{"conv-2", true}, {{"session_id", "conv-2"}, {"awaiting_reply", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    agent_->set_owner(c.owner);
    auto answer = call("bram_active_task", json::object());
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::get<nlohmann::ordered_json>(*answer).dump(), c.expected.dump());
  }
}

TEST_F(BramCommands, TaskCommandsPassTheStoreThrough) {
  auto created = result(
      call("bram_tasks_create",
           json{{"args", {{"name", " n "}, {"instruction", "i"}, {"trigger", {{"kind", "manual"}}}}}}));
  ASSERT_TRUE(created.contains("id")) << created;
  EXPECT_EQ(created["name"], "n");
  const std::string id = created["id"];
  EXPECT_EQ(result(call("bram_tasks_list", json::object())), json::array({created}));
  auto updated = result(call("bram_tasks_update",
                             json{{"args",
                                   {{"id", id},
                                    {"name", "m"},
                                    {"instruction", "j"},
                                    {"trigger", {{"kind", "once"}, {"at", "2030-01-01T08:00:00+08:00"}}}}}}));
  EXPECT_EQ(updated["next_run_at"], "2030-01-01T00:00:00Z");
  EXPECT_EQ(result(call("bram_tasks_set_enabled", json{{"id", id}, {"enabled", false}}))["next_run_at"],
            nullptr);
  EXPECT_EQ(result(call("bram_tasks_delete", json{{"id", id}})), json(nullptr));
  EXPECT_EQ(changes(), 0u);

  expect_refused({
      {"bram_tasks_create",
       {{"args", {{"name", "n"}, {"instruction", "i"}}}},
       "invalid args `args` for command `bram_tasks_create`: missing field `trigger`"},
      {"bram_tasks_create",
       {{"args", {{"name", "n"}, {"instruction", "i"}, {"trigger", {{"kind", "weekly"}}}}}},
       "invalid args `args` for command `bram_tasks_create`: unknown variant `weekly`, expected one of "
       "`manual`, "
       "`once`, `recurring`"},
      {"bram_tasks_create",
       {{"args", {{"name", ""}, {"instruction", "i"}, {"trigger", {{"kind", "manual"}}}}}},
       "任务名称不能为空"},
      {"bram_tasks_set_enabled",
       {{"id", "x"}},
       "invalid args `enabled` for command `bram_tasks_set_enabled`: "},
      {"bram_tasks_delete", {{"id", "x"}}, "任务不存在: x"},
  });
}

TEST_F(BramCommands, HistoryCommands) {
  auto message = [](const std::string& msg_id, std::int64_t created_at, const std::string& role) {
    return json{{"session_id", "s"},         {"msg_id", msg_id}, {"role", role},
                {"created_at", created_at},  {"state", "done"},  {"text", "text " + msg_id},
                {"payload", {{"k", msg_id}}}};
  };
  EXPECT_EQ(result(call("bram_session_create", json{{"sessionId", "s"}})), json(nullptr));
  EXPECT_EQ(result(call("bram_session_list", json::object())), json::array());
  for (auto [id, t] : {std::pair{"a", 10}, std::pair{"b", 20}, std::pair{"c", 30}})
    EXPECT_EQ(result(call("bram_history_append", json{{"record", message(id, t, "user")}})), json(nullptr));
  EXPECT_EQ(result(call("bram_history_append", json{{"record", message("c", 30, "assistant")}})),
            json(nullptr));

  auto page = result(call("bram_history_load", json{{"sessionId", "s"}, {"limit", 2}}));
  ASSERT_EQ(page.size(), 2u) << page;
  EXPECT_EQ(page[0]["msg_id"], "b");
  EXPECT_EQ(page[1]["role"], "assistant");
  EXPECT_EQ(page[1]["payload"], json({{"k", "c"}}));
  // Half a cursor is no cursor: the newest page again.
  EXPECT_EQ(
      result(call("bram_history_load", json{{"sessionId", "s"}, {"limit", 2}, {"beforeCreatedAt", 20}})),
      page);
  auto older = result(
      call("bram_history_load",
           json{{"sessionId", "s"}, {"limit", 5}, {"beforeCreatedAt", 20}, {"beforeId", page[0]["id"]}}));
  ASSERT_EQ(older.size(), 1u);
  EXPECT_EQ(older[0]["msg_id"], "a");
  EXPECT_EQ(result(call("bram_history_load", json{{"sessionId", "s"}, {"limit", 0}})).size(), 1u);

  auto listed = result(call("bram_session_list", json::object()));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["title"], "text a");
  EXPECT_EQ(listed[0]["message_count"], 3);
  EXPECT_EQ(result(call("bram_session_search", json{{"query", ""}})), listed);
  EXPECT_EQ(result(call("bram_session_rename", json{{"sessionId", "missing"}, {"title", "x"}})),
            json(nullptr));
  EXPECT_EQ(result(call("bram_session_rename", json{{"sessionId", "s"}, {"title", "named"}})), json(nullptr));
  EXPECT_EQ(result(call("bram_session_search", json{{"query", "NAMED"}}))[0]["title"], "named");
  EXPECT_EQ(result(call("bram_session_delete", json{{"sessionId", "s"}})), json(nullptr));
  EXPECT_EQ(result(call("bram_history_clear", json::object())), json(nullptr));
  EXPECT_EQ(result(call("bram_session_list", json::object())), json::array());

  expect_refused({
      {"bram_history_append",
       {{"record", {{"session_id", "s"}}}},
       "invalid args `record` for command `bram_history_append`: missing field `msg_id`"},
      {"bram_history_append",
       {{"record", "text"}},
       "invalid args `record` for command `bram_history_append`: invalid type: string \"text\", expected "
       "struct "
       "BramMessageRecord"},
      {"bram_history_load", {{"sessionId", "s"}}, "invalid args `limit` for command `bram_history_load`: "},
      {"bram_session_rename",
       {{"sessionId", "s"}},
       "invalid args `title` for command `bram_session_rename`: "},
  });
}

TEST_F(BramCommands, HistoryFailuresAnswerTheDatabaseText) {
  // The history file is a folder: every operation reports its open step.
  std::filesystem::create_directories(data_dir() / "bram_history.db");
  auto answer = call("bram_session_list", json::object());
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("database error: ")) << answer.error();
}

}  // namespace
