// The client tools: the catalogue the service is offered, and each tool's result over a
// scripted agent runtime, plus two calls through a running session.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/commands/assistant/client_tools.hpp"
#include "tests/app/commands/assistant/assistant_fixture.hpp"

namespace quorix_app::commands::assistant {
namespace {

using json = nlohmann::json;
using quorix_test::FakeWsServer;
using quorix_test::kBotReady;
using quorix_test::rtvi;
using quorix_test::WsFrameRecord;
using quorix_test::WsScript;
using quorix_test::WsStep;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ClientToolCatalogue, MatchesTheGoldenFile) {
  const char* root = std::getenv("QUORIX_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  const auto golden = std::filesystem::path(root) / "tests/app/commands/assistant/client_tools.golden.json";
  std::string want = read_file(golden);
  while (!want.empty() && want.back() == '\n') want.pop_back();
  const json got = build_client_tools();
  EXPECT_EQ(got.dump(), want);
  EXPECT_EQ(json(build_client_tools()), got);
  EXPECT_EQ(got[0]["parameters"].dump(), R"({"properties":{},"type":"object"})");
}

class ClientToolsTest : public quorix_test::AssistantTest {
 protected:
  // Runs one call; the results queued so far and the completion events.
  std::vector<quorix_core::dialog::ClientToolResult> call(const std::string& name, json arguments) {
    auto [handle, rx] = quorix_core::dialog::dialog_queue();
    receivers.push_back(std::move(rx));
    run(handle_tool_call(app, name, "call-1", "conv-1", std::move(arguments), handle));
    return drain(receivers.back());
  }
  static std::vector<quorix_core::dialog::ClientToolResult> drain(
      quorix_core::runtime::mpsc::Receiver<quorix_core::dialog::DialogOutbound>& rx) {
    std::vector<quorix_core::dialog::ClientToolResult> out;
    while (auto m = rx.try_recv()) out.push_back(std::get<quorix_core::dialog::ClientToolResult>(*m));
    return out;
  }
  std::vector<quorix_core::runtime::mpsc::Receiver<quorix_core::dialog::DialogOutbound>> receivers;
};

TEST_F(ClientToolsTest, ResultsOfEachTool) {
  struct Case {
    const char* label;
    std::function<void(quorix_test::ScriptedAgentLink&)> script;
    std::string name;
    json arguments;
    std::string result;  // compact JSON, keys sorted
  };
  using L = quorix_test::ScriptedAgentLink;
  const std::vector<Case> cases = {
      {"hangup", [](L&) {}, "hangup_call", json::object(), R"({"success":true})"},
      {"spawn blank task", [](L&) {}, "spawn_local_agent", json{{"task", "  "}, {"working_dir", "/tmp"}},
       R"({"error":"missing task","status":"error"})"},
      {"cancel with nothing running", [](L&) {}, "cancel_local_agent", json::object(),
       R"({"status":"not_running"})"},
      {"cancel",
       [](L& l) {
         l.cancel = {CancelOutcome::Kind::Cancelled, "acp-1"};
       },
       "cancel_local_agent", json::object(), R"({"session_id":"acp-1","status":"ok"})"},
      {"cancel refused",
       [](L& l) {
         l.cancel = {CancelOutcome::Kind::Failed, "pipe closed"};
       },
       "cancel_local_agent", json::object(), R"({"error":"pipe closed","status":"error"})"},
      {"status idle", [](L&) {}, "query_local_agent_status", json::object(),
       R"({"message":"当前没有任务在跑。","status":"idle"})"},
      {"status awaiting reply",
       [](L& l) {
         l.progress = ActiveProgress{"acp-1", "写周报", std::nullopt, true};
       },
       "query_local_agent_status", json::object(),
       R"({"message":"任务已跑完一轮，正等你的进一步答复。","plan":null,"run_id":"acp-1","status":"awaiting_reply","task":"写周报"})"},
      {"status running without plan",
       [](L& l) {
         l.progress = ActiveProgress{"acp-1", "写周报", std::nullopt, false};
       },
       "query_local_agent_status", json::object(),
       R"({"message":"任务刚开始、还没产出步骤列表，告诉用户正在准备、稍等即可，不要派新单。","plan":null,"run_id":"acp-1","status":"running","task":"写周报"})"},
      {"status running with plan",
       [](L& l) {
         l.progress = ActiveProgress{"acp-1", "写周报", std::string("1/3"), false};
       },
       "query_local_agent_status", json::object(),
       R"({"message":"任务进行中，下面是最新步骤状态，请据此口播进度，不要派新单。","plan":"1/3","run_id":"acp-1","status":"running","task":"写周报"})"},
      {"answer with no task and no option", [](L&) {}, "answer_local_agent_question", json::object(),
       R"({"status":"no_active_task"})"},
      {"answer without option", [](L& l) { l.sid = "acp-1"; }, "answer_local_agent_question",
       json{{"option_id", 5}}, R"({"error":"missing option_id","status":"error"})"},
      {"answer", [](L& l) { l.sid = "acp-1"; }, "answer_local_agent_question", json{{"option_id", " b "}},
       R"({"option_id":"b","status":"ok"})"},
      {"answer refused",
       [](L& l) {
         l.sid = "acp-1";
         l.answer = std::unexpected(std::string("invalid option_id: z"));
       },
       "answer_local_agent_question", json{{"option_id", "z"}},
       R"({"error":"invalid option_id: z","status":"error"})"},
      {"reply without text", [](L&) {}, "reply_local_agent", json("text"),
       R"({"error":"missing text","status":"error"})"},
      {"reply with nothing waiting", [](L&) {}, "reply_local_agent", json{{"text", "发给张三"}},
       R"({"status":"no_pending_reply"})"},
      {"reply", [](L& l) { l.reply_session = "acp-1"; }, "reply_local_agent", json{{"text", "发给张三"}},
       R"({"session_id":"acp-1","status":"ok"})"},
      {"schedule without kind", [](L&) {}, "create_scheduled_task", json{{"name", "n"}, {"instruction", "i"}},
       R"({"error":"参数解析失败: missing field `schedule_kind`","ok":false})"},
      {"schedule with the idle runtime", [](L&) {}, "create_scheduled_task",
       json{{"name", "n"}, {"instruction", "i"}, {"schedule_kind", "manual"}},
       R"({"error":"agent runtime not available","ok":false})"},
      {"schedule",
       [](L& l) {
         l.created = CreatedTask{"task-9", "晨报", nullptr};
       },
       "create_scheduled_task",
       json{{"name", "晨报"}, {"instruction", "i"}, {"schedule_kind", "manual"}, {"extra", 1}},
       R"({"name":"晨报","next_run_at":null,"ok":true,"task_id":"task-9"})"},
      {"case-different name", [](L&) {}, "Hangup_Call", json::object(),
       R"({"error":"unknown tool: Hangup_Call"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    link = std::make_shared<quorix_test::ScriptedAgentLink>();
    c.script(*link);
    set_agent_link(link);
    events.clear();
    ASSISTANT_ACTIVE.store(true);
    auto results = call(c.name, c.arguments);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].function_name, c.name);
    EXPECT_EQ(results[0].tool_call_id, "call-1");
    EXPECT_EQ(results[0].arguments, c.arguments);
    EXPECT_EQ(results[0].result.dump(), c.result);
    EXPECT_EQ(ASSISTANT_ACTIVE.load(), c.name != "hangup_call");
    const bool changed =
        c.name == "create_scheduled_task" && c.result.find("\"ok\":true") != std::string::npos;
    EXPECT_EQ(lines_starting("bram_tasks:changed").size(), changed ? 1u : 0u);
    auto done = lines_starting("assistant:tool-completed ");
    ASSERT_EQ(done.size(), 1u);
    auto payload = json::parse(done[0].substr(done[0].find(' ') + 1));
    EXPECT_EQ(payload["tool_call_id"], "call-1");
    EXPECT_EQ(payload["function_name"], c.name);
    EXPECT_TRUE(payload["duration_ms"].is_number_unsigned());
  }
  ASSISTANT_ACTIVE.store(false);
}

TEST_F(ClientToolsTest, SpawnAnswersAfterItsCompletionEvent) {
  struct Case {
    std::expected<std::string, std::string> start;
    std::optional<std::string> running_task;
    std::string result;
  };
  const std::vector<Case> cases = {
      {std::string("acp-2"), std::nullopt, R"({"run_id":"acp-2","status":"dispatched"})"},
      {std::unexpected(std::string("busy:acp-1")), std::string("写周报"),
       R"({"message":"一个任务已经在跑（run_id=acp-1）：「写周报」。同一时刻只能有一个 sub-agent 任务，请基于该 prev_task 描述准确告诉用户当前在跑什么、是否要取消（调 cancel_local_agent）再派新的，不要从对话历史里乱猜旧任务内容。","prev_task":"写周报","run_id":"acp-1","status":"busy"})"},
      {std::unexpected(std::string("busy:acp-1")), std::nullopt,
       R"({"message":"一个任务已经在跑（run_id=acp-1）：「」。同一时刻只能有一个 sub-agent 任务，请基于该 prev_task 描述准确告诉用户当前在跑什么、是否要取消（调 cancel_local_agent）再派新的，不要从对话历史里乱猜旧任务内容。","prev_task":"","run_id":"acp-1","status":"busy"})"},
      {std::unexpected(std::string("agent runtime not available")), std::nullopt,
       R"({"error":"agent runtime not available","status":"error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    link->start_result = c.start;
    link->task = c.running_task;
    link->start_held = true;
    events.clear();
    auto [handle, rx] = quorix_core::dialog::dialog_queue();
    run(handle_tool_call(app, "spawn_local_agent", "call-2", "conv-1", json{{"task", " 打开微信 "}}, handle));
    EXPECT_EQ(lines_starting("assistant:tool-completed ").size(), 1u);
    EXPECT_FALSE(rx.try_recv());  // the result is not there yet
    link->start_held = false;
    auto got = run(rx.recv_for(std::chrono::seconds(20)));
    ASSERT_TRUE(got);
    auto& result = std::get<quorix_core::dialog::ClientToolResult>(*got);
    EXPECT_EQ(result.function_name, "spawn_local_agent");
    EXPECT_EQ(result.tool_call_id, "call-2");
    EXPECT_EQ(result.result.dump(), c.result);
  }
  EXPECT_EQ(link->calls.lines().back(), "start 打开微信 owner=conv-1");
}

TEST_F(ClientToolsTest, ToolCallsThroughARunningSession) {
  WsScript script;
  script.steps = {
      WsStep::text(kBotReady),
      WsStep::await_frames(1),
      WsStep::text(
          rtvi("llm-function-call-in-progress",
               {{"tool_call_id", "t1"}, {"function_name", "query_local_agent_status"}, {"arguments", {}}})),
      WsStep::text(
          rtvi("llm-function-call-in-progress", {{"tool_call_id", "t0"}, {"function_name", "web_search"}})),
      WsStep::await_frames(2),
      WsStep::text(
          rtvi("llm-function-call-in-progress",
               {{"tool_call_id", "t2"}, {"function_name", "hangup_call"}, {"arguments", json::object()}})),
  };
  FakeWsServer server(script);
  configure(server.url("/"));
  ASSERT_TRUE(begin(true));
  ASSERT_TRUE(events.wait_for(R"(assistant:state-changed "idle")"));
  ASSERT_TRUE(wait_idle_generation());
  ASSERT_TRUE(server.wait_until([](const auto& c) { return c[0].got_close(); }));
  std::vector<json> results;
  const auto conns = server.connections();
  for (const auto& f : conns[0].frames)
    if (f.kind == WsFrameRecord::Kind::Text && f.data.find("llm-function-call-result") != std::string::npos)
      results.push_back(json::parse(f.data));
  ASSERT_GE(results.size(), 1u);
  EXPECT_EQ(
      results[0].dump(),
      R"({"data":{"arguments":null,"function_name":"query_local_agent_status","result":{"message":"当前没有任务在跑。","status":"idle"},"tool_call_id":"t1"},"label":"rtvi-ai","type":"llm-function-call-result"})");
  // The server-side tool gets nothing; the hang-up ended the session.
  EXPECT_EQ(lines_starting("assistant:tool-started ").size(), 2u);
  EXPECT_EQ(lines_starting(R"(assistant:tool-started {"tool_call_id":"t0")").size(), 0u);
}

}  // namespace
}  // namespace quorix_app::commands::assistant
