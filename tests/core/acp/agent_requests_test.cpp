// The agent's own requests, written by a scripted agent that echoes the answer it reads back on
// its error stream: the answer is checked byte for byte as the agent receives it.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/core/acp/acp_fixture.hpp"

namespace acp_test {
namespace {

using namespace std::chrono_literals;

// Serves files, terminals and permissions; counts the calls that reach it.
class ServingHandler : public FirstOptionHandler {
 public:
  std::atomic<int> calls{0};
  asio::awaitable<ReverseResult<ReadTextFileResponse>> read_text_file(ReadTextFileRequest r) override {
    ++calls;
    co_return ReadTextFileResponse{"text of " + r.path};
  }
  asio::awaitable<ReverseResult<void>> write_text_file(WriteTextFileRequest) override {
    ++calls;
    co_return ReverseResult<void>{};
  }
  asio::awaitable<ReverseResult<void>> release_terminal(std::string, std::string terminal) override {
    ++calls;
    if (terminal == "bad") co_return std::unexpected(ReverseError::invalid_path("no such terminal"));
    co_return ReverseResult<void>{};
  }
  asio::awaitable<ReverseResult<RequestPermissionResponse>> request_permission(
      RequestPermissionRequest r) override {
    ++calls;
    auto op = FirstOptionHandler::request_permission(std::move(r));
    co_return co_await std::move(op);
  }
};

struct RequestCase {
  const char* label;
  bool serving;  // ServingHandler instead of the defaults
  std::string method;
  std::string params;  // JSON, or empty for no params
  std::string answer;  // what follows "id":7, in the answer line
  int handler_calls;
};

std::string request_line(const RequestCase& c) {
  std::string line = R"({"jsonrpc":"2.0","id":7,"method":")" + c.method + "\"";
  if (!c.params.empty()) line += ",\"params\":" + c.params;
  return line + "}";
}

TEST_F(AcpTest, AgentRequestsAreAnsweredByTheTable) {
  const std::string read = R"({"sessionId":"s","path":"/p"})";
  const std::string terminal = R"({"sessionId":"s","terminalId":"t"})";
  const std::string permission =
      R"({"sessionId":"s","toolCall":{"toolCallId":"t","title":"T"},"options":[{"optionId":"x","name":"Yes","kind":"allow_once"}]})";
  const std::vector<RequestCase> cases = {
      {"read default", false, "fs/read_text_file", read,
       R"("error":{"code":-32601,"message":"not supported: fs/read_text_file"})", 0},
      {"write default", false, "fs/write_text_file", R"({"sessionId":"s","path":"/p","content":"c"})",
       R"("error":{"code":-32601,"message":"not supported: fs/write_text_file"})", 0},
      {"terminal create default", false, "terminal/create", R"({"sessionId":"s","command":"ls"})",
       R"("error":{"code":-32601,"message":"not supported: terminal/create"})", 0},
      {"terminal output default", false, "terminal/output", terminal,
       R"("error":{"code":-32601,"message":"not supported: terminal/output"})", 0},
      {"terminal release default", false, "terminal/release", terminal,
       R"("error":{"code":-32601,"message":"not supported: terminal/release"})", 0},
      {"read served", true, "fs/read_text_file", read, R"("result":{"content":"text of /p"})", 1},
      {"write served", true, "fs/write_text_file", R"({"sessionId":"s","path":"/p","content":"c"})",
       R"("result":{})", 1},
      {"release served", true, "terminal/release", terminal, R"("result":null)", 1},
      {"release failing", true, "terminal/release", R"({"sessionId":"s","terminalId":"bad"})",
       R"("error":{"code":-32602,"message":"invalid path: no such terminal"})", 1},
      {"read without path", true, "fs/read_text_file", R"({"sessionId":"s"})",
       R"("error":{"code":-32603,"message":"internal: missing field `path`"})", 0},
      {"read without params", true, "fs/read_text_file", "",
       R"("error":{"code":-32603,"message":"internal: invalid type: null, expected struct ReadTextFileRequest"})",
       0},
      {"method in another case", true, "FS/read_text_file", read,
       R"("error":{"code":-32601,"message":"not supported: unknown"})", 0},
      {"option kind outside the four", true, "session/request_permission",
       R"({"sessionId":"s","toolCall":{"toolCallId":"t","title":"T"},"options":[{"optionId":"x","name":"n","kind":"allow"}]})",
       R"("error":{"code":-32603,"message":"internal: unknown variant `allow`, expected one of `allow_once`, `allow_always`, `reject_once`, `reject_always`"})",
       0},
      {"permission selected", true, "session/request_permission", permission,
       R"("result":{"outcome":{"optionId":"x","outcome":"selected"}})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto serving = std::make_shared<ServingHandler>();
    std::shared_ptr<ReverseHandler> handler = serving;
    if (!c.serving) handler = std::make_shared<FirstOptionHandler>();
    auto client = start_script({"wait", "out:" + request_line(c), "read:1", "serve"}, handler);
    auto rx = client->subscribe();
    release(client);
    auto got = wait_event<AcpEventStderr>(rx);
    EXPECT_EQ(got.line, R"(got: {"jsonrpc":"2.0","id":7,)" + c.answer + "}");
    EXPECT_EQ(serving->calls.load(), c.handler_calls);
  }
  EXPECT_EQ(logs_->count("[acp] reverse method not implemented: FS/read_text_file"), 1u);
}

// Answers the permission for tool call "slow" only after the one for "fast" has been answered.
class OrderingHandler : public ReverseHandler {
 public:
  OrderingHandler() {
    auto [tx, rx] = rt::mpsc::unbounded_channel<int>();
    fast_done_ = std::make_shared<rt::mpsc::Sender<int>>(std::move(tx));
    slow_gate_ = std::make_shared<rt::mpsc::Receiver<int>>(std::move(rx));
  }
  asio::awaitable<ReverseResult<RequestPermissionResponse>> request_permission(
      RequestPermissionRequest r) override {
    if (r.toolCall.toolCallId == "slow") {
      auto op = slow_gate_->recv_for(quorix_test::kWaitLimit);
      auto opened = co_await std::move(op);
      if (!opened) co_return std::unexpected(ReverseError::internal("the fast answer never came"));
      co_return RequestPermissionResponse{{PermissionSelected{"slow-answer"}}};
    }
    fast_done_->try_send(1);
    co_return RequestPermissionResponse{{PermissionCancelled{}}};
  }

 private:
  std::shared_ptr<rt::mpsc::Sender<int>> fast_done_;
  std::shared_ptr<rt::mpsc::Receiver<int>> slow_gate_;
};

TEST_F(AcpTest, ASlowRequestDoesNotHoldUpAFastOne) {
  auto request = [](int id, const std::string& tool) {
    return R"(out:{"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"session/request_permission","params":{"sessionId":"s","toolCall":{"toolCallId":")" +
           tool + R"(","title":"T"},"options":[]}})";
  };
  auto client = start_script({"wait", request(1, "slow"), request(2, "fast"), "read:2", "serve"},
                             std::make_shared<OrderingHandler>());
  auto rx = client->subscribe();
  release(client);
  // The slow answer waits until the fast request has been handled, so it can only come when
  // requests are served side by side; the two answers may then be written in either order.
  std::vector<std::string> answers{wait_event<AcpEventStderr>(rx).line, wait_event<AcpEventStderr>(rx).line};
  std::ranges::sort(answers);
  EXPECT_EQ(
      answers,
      (std::vector<std::string>{
          R"(got: {"jsonrpc":"2.0","id":1,"result":{"outcome":{"optionId":"slow-answer","outcome":"selected"}}})",
          R"(got: {"jsonrpc":"2.0","id":2,"result":{"outcome":{"outcome":"cancelled"}}})"}));
}

}  // namespace
}  // namespace acp_test
