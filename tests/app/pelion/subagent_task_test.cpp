// Sub-agent tasks end to end: the runtime is the protocol SDK's agent (tests/support/acp_agent)
// started through QUORIX_PELION_BIN, records go to a real history file, and the voice dialog is
// a real dialog queue whose messages the test reads. Also the summary composition.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "app/commands/account_state.hpp"
#include "app/commands/pelion/active_session.hpp"
#include "app/commands/pelion/dispatcher.hpp"
#include "app/commands/pelion/questions.hpp"
#include "app/commands/pelion/subagent_records.hpp"
#include "app/commands/pelion/runtime.hpp"
#include "app/commands/pelion/settings.hpp"
#include "app/commands/pelion/subagent_task.hpp"
#include "app/commands/assistant/agent_link.hpp"
#include "app/commands/assistant/client_tools.hpp"
#include "app/commands/pelion/assistant_link.hpp"
#include "app/commands/registry.hpp"
#include "app/framework/state.hpp"
#include "core/bram_history/bram_history.hpp"
#include "tests/app/pelion/pelion_command.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/recorded_events.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/built_programs.hpp"

namespace {

namespace fs = std::filesystem;
namespace pr = quorix_app::commands::pelion::runtime;
namespace as = quorix_app::commands::assistant;
namespace acp = quorix_core::acp;
namespace bh = quorix_core::bram_history;
namespace rt = quorix_core::runtime;
namespace dlg = quorix_core::dialog;
using nlohmann::json;
using quorix_test::block_on_within;

const std::string kHeading = "【sub-agent 最终结论（以此为准）】\n";
const std::string kTraceHeading = "\n\n——— 执行轨迹（过程可能有反复/重试，不代表任务失败）———\n";

TEST(SubagentSummary, TraceAndLastTextMakeTheSummary) {
  std::string han800;
  for (int i = 0; i < 800; ++i) han800 += "汉";
  struct Case {
    const char* name;
    std::string trace;
    std::optional<std::string> last;
    std::string summary;
  };
  const Case cases[] = {
      {"800 characters stay whole", han800, std::nullopt, han800},
      {"801 characters are cut", "  " + han800 + "字\n", std::nullopt, han800 + "…(截断)"},
      {"trace only", "\n[tool Read] Completed\n", std::nullopt, "[tool Read] Completed"},
      {"last text only", " \n", " Done. ", "Done."},
      {"both", "Hello\n[tool Run] Failed\n", "Hello",
       kHeading + "Hello" + kTraceHeading + "Hello\n[tool Run] Failed"},
      {"neither", "", std::nullopt, ""},
      {"a blank last text counts as none", "trace", "  ", "trace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        pr::compose_done_summary(c.trace, c.last ? std::optional<std::string_view>(*c.last) : std::nullopt),
        c.summary);
  }
}

TEST(SubagentSummary, OnlyTheLastTextPartCounts) {
  auto parts = std::make_shared<pr::Shared<std::vector<json>>>();
  EXPECT_EQ(pr::last_text_part(parts), std::nullopt);
  parts->value = {{{"type", "text"}, {"text", "first"}}, {{"type", "tool"}, {"text", "not text"}}};
  EXPECT_EQ(pr::last_text_part(parts), "first");
  parts->value.push_back({{"type", "text"}, {"text", "  last \n"}});
  EXPECT_EQ(pr::last_text_part(parts), "last");
  parts->value.push_back({{"type", "text"}, {"text", "   "}});
  EXPECT_EQ(pr::last_text_part(parts), std::nullopt);  // never falls back to an earlier part
}

// A voice dialog's queue as the dialog service would read it.
struct RecordingDialog {
  RecordingDialog() {
    auto [h, r] = dlg::dialog_queue();
    handle.emplace(std::move(h));
    rx.emplace(std::move(r));
  }
  std::optional<dlg::DialogHandle> handle;
  std::optional<rt::mpsc::Receiver<dlg::DialogOutbound>> rx;

  // The next message, waiting at most the test limit; none once every handle is gone.
  std::optional<dlg::DialogOutbound> next(rt::Runtime& rt) {
    auto got = block_on_within(rt, rx->recv_for(quorix_test::kWaitLimit));
    if (!got && got.error() == rt::RecvError::Timeout) ADD_FAILURE() << "no dialog message in time";
    if (!got) return std::nullopt;
    return std::move(*got);
  }
  std::string next_injection(rt::Runtime& rt) {
    auto m = next(rt);
    if (!m) return "<closed>";
    auto* i = std::get_if<dlg::InjectContext>(&*m);
    if (!i) return "<tool result>";
    EXPECT_EQ(i->role, "system");
    EXPECT_TRUE(i->trigger_llm);
    EXPECT_FALSE(i->interrupt);
    EXPECT_TRUE(i->audio_response);
    return i->content;
  }
  std::optional<dlg::DialogOutbound> try_next() { return rx->try_recv(); }
};

class SubagentTask : public quorix_test::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    ASSERT_TRUE(fs::exists(quorix_test::sdk_agent_folder() / "node_modules" / "@agentclientprotocol" / "sdk"))
        << "the test agent's npm packages are missing: run scripts/install-deps";
    bh::reset_for_testing();
    block_on_within(rt_, pr::reset_runtime_for_testing());
    pr::reset_active_session_for_testing();
    state_.account = &account_;
    app_.state = &state_;
    app_.emit = [this](std::string_view e, const json& p) { events_.record(e, p); };
    quorix_core::config::RemoteServiceConfig config;
    config.agent.emplace();
    config.agent->base_url = "https://relay.example/correction";
    account_.remote.set_current(config);
    pr::set_focus_reader_for_testing([this]() -> std::optional<quorix_core::context::AppContext> {
      ++captures_;
      return focus_;
    });
  }
  void TearDown() override {
    pr::reset_active_session_for_testing();
    block_on_within(rt_, pr::reset_runtime_for_testing());
    pr::set_focus_reader_for_testing(nullptr);
    EXPECT_TRUE(pr::wait_for_snapshots(quorix_test::kWaitLimit));
    bh::reset_for_testing();
    TempHomeTest::TearDown();
  }

  void use_agent(const std::string& scenario) {
    std::ofstream(home() / "scenario.json") << scenario;
    const fs::path entry = home() / "dev" / "agent.sh";
    fs::create_directories(entry.parent_path());
    std::ofstream(entry) << "#!/bin/sh\nexec node '"
                         << (quorix_test::sdk_agent_folder() / "agent.mjs").string() << "' '"
                         << (home() / "scenario.json").string() << "'\n";
    fs::permissions(entry, static_cast<fs::perms>(0755));
    bin_.emplace("QUORIX_PELION_BIN", entry.string());
  }

  pr::StartResult start(const std::string& task, const std::string& owner,
                        std::optional<dlg::DialogHandle> dialog) {
    return block_on_within(rt_, pr::start_task_with_dialog(app_, task, owner, std::move(dialog)));
  }

  quorix_app::commands::Outcome command(const std::string& name, json args) {
    return quorix_test::run_pelion_command(rt_, state_, app_, name, std::move(args));
  }
  static json answer(const quorix_app::commands::Outcome& o) {
    if (!o) return {{"error", o.error()}};
    return json(std::get<0>(*o));
  }

  // The events of `name` for one session.
  std::vector<json> of(const std::string& name, const std::string& session) {
    std::vector<json> out;
    for (auto& e : events_.named(name))
      if (e["session_id"] == session) out.push_back(e);
    return out;
  }
  // Waits for the `count`-th event of `name` for `session` and returns it.
  json wait_event(const std::string& name, const std::string& session, std::size_t count = 1) {
    std::unique_lock lock(events_.mutex);
    const bool arrived = events_.changed.wait_for(lock, quorix_test::kWaitLimit, [&] {
      std::size_t n = 0;
      for (auto& [event, payload] : events_.got) n += event == name && payload["session_id"] == session;
      return n >= count;
    });
    if (!arrived) {
      ADD_FAILURE() << name << " #" << count << " for " << session << " did not arrive";
      return nullptr;
    }
    std::size_t n = 0;
    for (auto& [event, payload] : events_.got)
      if (event == name && payload["session_id"] == session && ++n == count) return payload;
    return nullptr;
  }

  std::optional<bh::BramMessageRecord> record(const std::string& owner, const std::string& session) {
    auto rows = bh::load(owner, 100, std::nullopt);
    EXPECT_TRUE(rows.has_value());
    for (auto& r : rows.value_or(std::vector<bh::BramMessageRecord>{}))
      if (r.msg_id == "sub-" + session) return r;
    return std::nullopt;
  }

  std::shared_ptr<acp::AcpClient> client() {
    auto manager = pr::live_manager();
    return manager ? manager->client() : nullptr;
  }

  rt::Runtime rt_{"subagent-test", 2};
  quorix_app::commands::AccountState account_;
  quorix_app::AppState state_;
  quorix_app::AppHandle app_;
  quorix_test::RecordedEvents events_;
  std::optional<quorix_test::ScopedEnv> bin_;
  std::atomic<int> captures_{0};
  std::optional<quorix_core::context::AppContext> focus_;
};

std::string reply_summary(const std::string& text) { return kHeading + text + kTraceHeading + text; }

TEST_F(SubagentTask, ATurnStreamsUpdatesAndWaitsForAReply) {
  use_agent(R"({"chunks": ["Hel", "lo"], "holdText": "hold", "holdStopReason": "end_turn"})");
  RecordingDialog dialog;
  auto started = start("hold", "conv-1", dialog.handle);
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::string sid = *started;
  EXPECT_EQ(captures_.load(), 1);

  // While the turn runs the conversation shows the task running.
  EXPECT_EQ(wait_event("subagent:update", sid)["text"], "holding");
  auto running = record("conv-1", sid);
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->state, "streaming");
  EXPECT_EQ(pr::peek_busy(), (pr::BusySession{sid, "hold"}));

  ASSERT_TRUE(pr::cancel_task(sid).has_value());
  const json ended = wait_event("subagent:turn-ended", sid);
  EXPECT_EQ(ended, (json{{"session_id", sid},
                         {"stop_reason", "EndTurn"},
                         {"summary", reply_summary("holding")},
                         {"awaiting_reply", true}}));
  EXPECT_EQ(dialog.next_injection(rt_), "[sub_agent_reply] " + reply_summary("holding"));
  auto done = record("conv-1", sid);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->state, "done");
  EXPECT_EQ(done->text, "holding");
  EXPECT_EQ(pr::peek_busy(), std::nullopt);  // waiting for the reply counts as idle

  // The reply continues the same session and message.
  auto waiting = pr::take_awaiting_reply_session();
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(waiting->first, sid);
  pr::spawn_turn(app_, client(), sid, "more", pr::current_active_dialog());
  const json second = wait_event("subagent:turn-ended", sid, 2);
  // The parts run on across turns (the chunks join the text part before them); the trace is the
  // turn's own.
  const std::string second_summary = kHeading + "holdingHello" + kTraceHeading + "Hello";
  EXPECT_EQ(second["summary"], second_summary);
  EXPECT_EQ(dialog.next_injection(rt_), "[sub_agent_reply] " + second_summary);
  auto both = record("conv-1", sid);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->text, "holdingHello");
  EXPECT_EQ(both->payload["parts"].size(), 1u);
  EXPECT_EQ(of("subagent:update", sid).size(), 3u);
  EXPECT_TRUE(events_.named("subagent:done").empty());
}

TEST_F(SubagentTask, TheFirstPromptCarriesTheFocusedApplication) {
  use_agent(R"({"echoPrompt": true})");
  quorix_core::context::AppContext gedit;
  gedit.active_app.app_name = "gedit";
  gedit.active_app.window_title = "notes.txt";
  gedit.text_insertion_point.emplace();
  gedit.text_insertion_point->cursor_state.has_text_selected = true;
  gedit.text_insertion_point->cursor_state.selected_text = " picked ";
  auto blank_selection = gedit;
  blank_selection.active_app.window_title.clear();
  blank_selection.text_insertion_point->cursor_state.selected_text = " \n";
  const std::string head = "User context (read this before acting on the task):\n\nCurrent focus:\n";
  const std::pair<std::optional<quorix_core::context::AppContext>, std::string> cases[] = {
      {std::nullopt, "do it"},
      {gedit, head + "- app: gedit\n- window: notes.txt\n- selected_text:  picked \n\n---\n\nTask: do it"},
      {blank_selection, head + "- app: gedit\n\n---\n\nTask: do it"},
  };
  int n = 0;
  for (const auto& [focus, prompt] : cases) {
    SCOPED_TRACE(prompt);
    focus_ = focus;
    auto started = start("do it", "", std::nullopt);
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(wait_event("subagent:turn-ended", *started)["summary"], reply_summary(prompt));
    EXPECT_EQ(++n, captures_.load());
  }
}

// The turn's answer and the updates before it travel apart; the turn end must still see the
// last chunk, which the agent sends right before its answer.
TEST_F(SubagentTask, TheLastChunkBeforeTheAnswerIsInTheSummaryAndTheRecord) {
  use_agent(R"({"chunks": ["a", "b", "final"]})");
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE(run);
    auto started = start("go", "conv-r", std::nullopt);
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(wait_event("subagent:turn-ended", *started)["summary"], reply_summary("abfinal"));
    auto written = record("conv-r", *started);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->text, "abfinal");
    EXPECT_EQ(written->state, "done");
  }
}

TEST_F(SubagentTask, StartsCancelsAndTheSpawnStepWhileATaskRuns) {
  use_agent(R"({"chunks": ["ok"], "holdText": "hold"})");
  EXPECT_EQ(answer(command("subagent_cancel_task", {{"sessionId", "sess-1"}})),
            json({{"error", "pelion not started"}}));

  // The voice assistant's spawn step, through the link the runtime installs for it.
  quorix_app::commands::pelion::install_assistant_link();
  struct IdleLinkAfterwards {
    ~IdleLinkAfterwards() { as::set_agent_link(nullptr); }
  } idle_link_afterwards;
  RecordingDialog first;
  const json call_args = {{"task", "hold"}};
  block_on_within(
      rt_, as::handle_tool_call(app_, "spawn_local_agent", "call-1", "conv-1", call_args, *first.handle));
  auto dispatched = first.next(rt_);
  ASSERT_TRUE(dispatched.has_value());
  auto* result = std::get_if<dlg::ClientToolResult>(&*dispatched);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->tool_call_id, "call-1");
  EXPECT_EQ(result->function_name, "spawn_local_agent");
  EXPECT_EQ(result->arguments, call_args);
  ASSERT_EQ(result->result["status"], "dispatched");
  const std::string sid = result->result["run_id"];
  EXPECT_EQ(result->result, (json{{"status", "dispatched"}, {"run_id", sid}}));
  wait_event("subagent:update", sid);

  // Busy: refused before the context is captured or a session is opened.
  const int captured = captures_.load();
  EXPECT_EQ(answer(command("subagent_start_task", {{"prompt", "another"}})),
            json({{"error", "busy:" + sid}}));
  RecordingDialog second;
  block_on_within(rt_, as::handle_tool_call(app_, "spawn_local_agent", "call-2", "conv-2",
                                            json{{"task", "another"}}, *second.handle));
  auto busy = second.next(rt_);
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(
      std::get<dlg::ClientToolResult>(*busy).result,
      (json{{"status", "busy"},
            {"run_id", sid},
            {"prev_task", "hold"},
            {"message", "一个任务已经在跑（run_id=" + sid +
                            "）：「hold」。同一时刻只能有一个 sub-agent 任务，请基于该 prev_task "
                            "描述准确告诉用户当前在跑什么、是否要取消（调 cancel_local_agent）再派新的，"
                            "不要从对话历史里乱猜旧任务内容。"}}));
  EXPECT_EQ(captures_.load(), captured);

  EXPECT_EQ(answer(command("subagent_cancel_task", {{"sessionId", sid}})), json(nullptr));
  EXPECT_EQ(wait_event("subagent:done", sid), (json{{"session_id", sid},
                                                    {"ok", true},
                                                    {"stop_reason", "Cancelled"},
                                                    {"summary", reply_summary("holding")}}));
  EXPECT_EQ(first.next_injection(rt_), "[sub_agent_done] " + reply_summary("holding"));
  auto cancelled = record("conv-1", sid);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->state, "cancelled");
  EXPECT_EQ(pr::current_session_id(), std::nullopt);

  // A front-end start has no owner: its events come, its record does not.
  auto started = answer(command("subagent_start_task", {{"prompt", "go"}}));
  ASSERT_TRUE(started.is_string()) << started;
  EXPECT_EQ(wait_event("subagent:turn-ended", started.get<std::string>())["awaiting_reply"], true);
  auto sessions = bh::list_sessions();
  ASSERT_TRUE(sessions.has_value());
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ(sessions->front().session_id, "conv-1");
  EXPECT_TRUE(second.try_next() == std::nullopt);
}

// A session waiting for its reply is evicted by a new start; a turn of it that was still
// running ends late, opens no reply window and says nothing in the newer task's dialog.
TEST_F(SubagentTask, AnEvictedSessionsLateEndStaysOutOfTheNewDialog) {
  use_agent(R"({"chunks": ["ok"], "holdText": "hold", "holdStopReason": "end_turn"})");
  RecordingDialog old_dialog;
  auto a = start("first", "conv-a", old_dialog.handle);
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(wait_event("subagent:turn-ended", *a)["awaiting_reply"], true);
  EXPECT_EQ(old_dialog.next_injection(rt_), "[sub_agent_reply] " + reply_summary("ok"));
  // A turn of A runs while its reply window is still open.
  pr::spawn_turn(app_, client(), *a, "hold", old_dialog.handle);
  wait_event("subagent:update", *a, 2);

  RecordingDialog new_dialog;
  auto b = start("second", "conv-b", new_dialog.handle);
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_NE(*a, *b);
  EXPECT_EQ(wait_event("subagent:turn-ended", *b)["awaiting_reply"], true);
  EXPECT_EQ(new_dialog.next_injection(rt_), "[sub_agent_reply] " + reply_summary("ok"));

  ASSERT_TRUE(pr::cancel_task(*a).has_value());
  const json late = wait_event("subagent:turn-ended", *a, 2);
  EXPECT_EQ(late["awaiting_reply"], false);
  EXPECT_EQ(pr::current_session_id(), *b);
  // Every handle on A's dialog goes with A's tasks: once it reports closed, A's turn is over.
  old_dialog.handle.reset();
  EXPECT_EQ(old_dialog.next_injection(rt_), "<closed>");
  EXPECT_TRUE(new_dialog.try_next() == std::nullopt);
  EXPECT_EQ(record("conv-a", *a)->state, "done");
}

TEST_F(SubagentTask, AKilledRuntimeFailsTheTurn) {
  use_agent(R"({"holdText": "hold"})");
  RecordingDialog dialog;
  auto started = start("hold", "conv-k", dialog.handle);
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::string sid = *started;
  wait_event("subagent:update", sid);
  auto c = client();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(::kill(c->pid(), SIGKILL), 0);

  const json exited = wait_event("subagent:exit", sid);
  EXPECT_EQ(exited["code"], nullptr);
  EXPECT_TRUE(exited["signal"].is_string()) << exited;
  // The client answers the open prompt when the agent's output ends.
  const std::string error = "prompt failed: agent returned error -32603: agent stdout closed";
  EXPECT_EQ(wait_event("subagent:done", sid), (json{{"session_id", sid}, {"ok", false}, {"error", error}}));
  // The exit is reported before the turn ends the task.
  EXPECT_EQ(dialog.next_injection(rt_), "[sub_agent_failed] pelion process exited (code=None)");
  EXPECT_EQ(dialog.next_injection(rt_), "[sub_agent_failed] " + error);
  auto failed = record("conv-k", sid);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->state, "failed");
  EXPECT_EQ(failed->text, "holding");
  EXPECT_EQ(pr::current_session_id(), std::nullopt);
}

// A task's run that nobody watches settles its questions by the task's grant: granted, the edit
// goes through unasked; not granted, the question expires, the run is stopped and ends failed
// naming the tool. A typed task whose question expires goes on without the step, as before.
TEST_F(SubagentTask, UnattendedRunsSettleTheirQuestionsByTheGrant) {
  use_agent(R"({"toolCall": {"toolCallId": "c1", "title": "写入 weekly.txt", "kind": "edit"},
                "permission": [{"optionId": "no", "name": "No", "kind": "reject_once"},
                               {"optionId": "once", "name": "Once", "kind": "allow_once"}]})");
  namespace pel = quorix_app::commands::pelion;
  const auto saved = pel::pelion_timings();
  struct Restore {
    pel::PelionTimings t;
    ~Restore() { pel::set_pelion_timings(t); }
  } restore{saved};
  pel::set_pelion_timings({saved.initialize, std::chrono::milliseconds(200), saved.reply_window});
  quorix_test::LogCapture logs;

  struct Case {
    const char* name;
    quorix_app::commands::RunPermissions permissions;
    bool asked;
    json outcome;  // what the agent received
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"granted", {true, true}, false, {{"outcome", "selected"}, {"optionId", "once"}}, std::nullopt},
      {"not granted", {true, false}, true, {{"outcome", "cancelled"}}, "permission needed: 写入 weekly.txt"},
      {"typed", {false, false}, true, {{"outcome", "cancelled"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started =
        block_on_within(rt_, pr::start_task_with_dialog(app_, "write it", "", std::nullopt, c.permissions));
    ASSERT_TRUE(started.has_value()) << started.error();
    const std::string sid = *started;
    if (c.error) {
      EXPECT_EQ(wait_event("subagent:done", sid),
                (json{{"session_id", sid}, {"ok", false}, {"error", *c.error}}));
      EXPECT_TRUE(of("subagent:turn-ended", sid).empty());
      EXPECT_EQ(pr::current_session_id(), std::nullopt);
      EXPECT_EQ(logs.matching("[pelion] unattended run stopped: session=" + sid + " " + *c.error).size(), 1u);
    } else {
      EXPECT_EQ(wait_event("subagent:turn-ended", sid)["stop_reason"], "EndTurn");
      EXPECT_TRUE(of("subagent:done", sid).empty());
    }
    // The expiry's event is sent on its own way and may reach the hub after the turn's end.
    if (c.asked) wait_event(std::string(pr::kQuestionTimeoutEvent), sid);
    EXPECT_EQ(of(std::string(pr::kQuestionEvent), sid).size(), c.asked ? 1u : 0u);
    EXPECT_EQ(of(std::string(pr::kQuestionTimeoutEvent), sid).size(), c.asked ? 1u : 0u);
    json received;
    for (auto& u : of("subagent:update", sid))
      if (u["kind"] == "tool_call_update" && u["raw_output"].is_object())
        received = u["raw_output"]["outcome"];
    EXPECT_EQ(received, c.outcome);
  }
}

}  // namespace
