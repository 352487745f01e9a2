// The client against a real agent built on the protocol's official SDK, which checks every
// frame the client sends against the protocol's schema.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/core/acp/acp_fixture.hpp"
#include "tests/support/built_programs.hpp"

namespace acp_test {
namespace {

namespace fs = std::filesystem;

class SdkAgentTest : public AcpTest {
 protected:
  void SetUp() override {
    AcpTest::SetUp();
    ASSERT_TRUE(fs::exists(quorix_test::sdk_agent_folder() / "node_modules" / "@agentclientprotocol" / "sdk"))
        << "the test agent's npm packages are missing: run scripts/install-deps";
    scenario_ = fs::temp_directory_path() / ("quorix-acp-scenario-" + std::to_string(::getpid()) + ".json");
    std::ofstream(scenario_) << R"({
      "chunks": ["Hel", "lo"],
      "toolCall": {"toolCallId": "call-1", "title": "Read notes", "kind": "read"},
      "permission": [{"optionId": "allow", "name": "Allow", "kind": "allow_once"},
                     {"optionId": "deny", "name": "Deny", "kind": "reject_once"}],
      "plan": [{"content": "Read", "priority": "high", "status": "completed"}],
      "holdText": "hold"
    })";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove(scenario_, ignored);
    AcpTest::TearDown();
  }

  std::shared_ptr<AcpClient> start_agent() {
    return start("node", {(quorix_test::sdk_agent_folder() / "agent.mjs").string(), scenario_.string()});
  }

  fs::path scenario_;
};

TEST_F(SdkAgentTest, ATurnStreamsAsksAndEnds) {
  auto client = start_agent();
  InitializeRequest init;
  init.clientInfo = Implementation{"quorix", "0.3.26"};
  auto initialized = run(client->call("initialize", to_tree(init), std::chrono::seconds(30)));
  ASSERT_TRUE(initialized.has_value()) << initialized.error().display();
  auto response = from_tree<InitializeResponse>(*initialized);
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->protocolVersion, 1);
  ASSERT_TRUE(response->agentInfo.has_value());
  EXPECT_EQ(response->agentInfo->name, "quorix-test-agent");

  auto session = run(client->new_session(NewSessionRequest{{}, "/tmp"}));
  ASSERT_TRUE(session.has_value()) << session.error().display();
  EXPECT_EQ(*session, "sess-1");

  auto rx = client->subscribe();
  auto stop = run(client->prompt(*session, {ContentBlock::text("hello")}));
  ASSERT_TRUE(stop.has_value()) << stop.error().display();
  EXPECT_EQ(*stop, StopReason::EndTurn);

  // Everything the turn streamed, in order.
  std::string text;
  std::vector<std::string> kinds;
  std::optional<Json> answer_seen;
  while (kinds.empty() || kinds.back() != "plan") {
    auto update = wait_event<AcpEventUpdate>(rx);
    EXPECT_EQ(update.notification.sessionId, "sess-1");
    const auto& u = update.notification.update.value;
    if (const auto* chunk = std::get_if<AgentMessageChunk>(&u)) {
      text += std::get<TextContent>(chunk->content.value).text;
      if (kinds.empty() || kinds.back() != "chunk") kinds.push_back("chunk");
    } else if (const auto* call = std::get_if<ToolCall>(&u)) {
      EXPECT_EQ(call->kind, ToolKind::Read);
      kinds.push_back("tool_call");
    } else if (const auto* change = std::get_if<ToolCallUpdate>(&u)) {
      answer_seen = change->rawOutput;
      kinds.push_back("tool_call_update");
    } else if (const auto* plan = std::get_if<Plan>(&u)) {
      ASSERT_EQ(plan->entries.size(), 1u);
      EXPECT_EQ(plan->entries[0].priority, PlanEntryPriority::High);
      kinds.push_back("plan");
    }
  }
  EXPECT_EQ(text, "Hello");
  EXPECT_EQ(kinds, (std::vector<std::string>{"chunk", "tool_call", "tool_call_update", "plan"}));
  // The agent received the handler's choice in the protocol's own form.
  ASSERT_TRUE(answer_seen.has_value());
  EXPECT_EQ(answer_seen->dump(), R"({"outcome":{"optionId":"allow","outcome":"selected"}})");
}

TEST_F(SdkAgentTest, CancelEndsAHeldTurn) {
  auto client = start_agent();
  auto init = run(client->call("initialize", to_tree(InitializeRequest{}), std::chrono::seconds(30)));
  ASSERT_TRUE(init.has_value()) << init.error().display();
  auto session = run(client->new_session(NewSessionRequest{{}, "/tmp"}));
  ASSERT_TRUE(session.has_value()) << session.error().display();
  auto rx = client->subscribe();
  auto turn = asio::co_spawn(runtime().executor(), client->prompt(*session, {ContentBlock::text("hold")}),
                             asio::use_future);
  // The agent is inside the turn once it says so.
  wait_event<AcpEventUpdate>(rx);
  ASSERT_TRUE(client->cancel(*session).has_value());
  auto stop = quorix_test::get_within(turn);
  ASSERT_TRUE(stop.has_value()) << stop.error().display();
  EXPECT_EQ(*stop, StopReason::Cancelled);

  run(client->shutdown());
  EXPECT_EQ(wait_exit(rx).signal, std::nullopt);
  EXPECT_TRUE(logs_->wait_for("[acp] process exited (graceful shutdown)"));
}

TEST_F(SdkAgentTest, TheAgentRefusesAMalformedFrame) {
  // The SDK checks our frames: a prompt without its session id is refused with an error the
  // client hands back as it came.
  auto client = start_agent();
  auto init = run(client->call("initialize", to_tree(InitializeRequest{}), std::chrono::seconds(30)));
  ASSERT_TRUE(init.has_value()) << init.error().display();
  auto refused =
      run(client->call("session/prompt", Json{{"prompt", Json::array()}}, std::chrono::seconds(30)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AcpClientError::Kind::Rpc);
  EXPECT_EQ(refused.error().code, -32602);
}

}  // namespace
}  // namespace acp_test
