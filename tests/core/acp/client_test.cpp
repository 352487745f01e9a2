// The connection against real child processes: a scripted agent and /bin/sh one-liners that
// misbehave on purpose (replies out of order, late, garbled; dying in each way a process can).
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "tests/core/acp/acp_fixture.hpp"
#include "tests/support/built_programs.hpp"

namespace acp_test {

const char* scripted_agent_path() { return quorix_test::scripted_agent().c_str(); }

namespace {

using namespace std::chrono_literals;

const std::string kRequest1 = R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":-5,"message":"bad"}})";

TEST_F(AcpTest, RepliesOutOfOrderReachTheirCalls) {
  auto client = start_script({"read:2", "reply", "serve"});
  auto first = call_async(client, "a");
  // The second call starts once the agent has read the first, so "a" is sure to carry id 1.
  ASSERT_TRUE(logs_->wait_for(R"("method":"a")"));
  auto second = call_async(client, "b");
  EXPECT_EQ(error_text(quorix_test::get_within(first)), R"(ok: {"n":1})");
  EXPECT_EQ(error_text(quorix_test::get_within(second)), R"(ok: {"n":2})");
  EXPECT_EQ(logs_->count("[acp-diag] response received & matched pending id="), 2u);
}

TEST_F(AcpTest, ALateReplyOnlyWarns) {
  auto client = start_script({"read:1", "sleep:1500", "reply", "serve"});
  auto late = call_async(client, "slow", 1s);
  EXPECT_EQ(error_text(quorix_test::get_within(late)), "timeout waiting for response");
  EXPECT_TRUE(logs_->wait_for("[acp] response without pending id=1"));
  // The connection goes on.
  EXPECT_EQ(error_text(quorix_test::get_within(call_async(client, "next"))), R"(ok: {"n":2})");
}

TEST_F(AcpTest, ResultAndErrorMeanAnErrorNeitherMeansNull) {
  auto client =
      start_script({"read:1", "out:" + kRequest1, "read:1", R"(out:{"jsonrpc":"2.0","id":2})", "serve"});
  EXPECT_EQ(error_text(quorix_test::get_within(call_async(client, "a"))), "agent returned error -5: bad");
  EXPECT_EQ(error_text(quorix_test::get_within(call_async(client, "b"))), "ok: null");
}

TEST_F(AcpTest, GarbageLinesAreLoggedAndSkipped) {
  auto client = start_script({"out:[1,2]", "out: \t ", R"(out:{"jsonrpc":"2.0","method":"other/x"})",
                              R"(out:{"jsonrpc":"2.0","method":"session/update"})",
                              R"(out:{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse"}})",
                              "out:not json", "read:1", "reply", "serve"});
  auto rx = client->subscribe();
  EXPECT_EQ(error_text(quorix_test::get_within(call_async(client, "a"))), R"(ok: {"n":1})");
  EXPECT_EQ(logs_->count("[acp] dispatch: serde: invalid type: integer `1`, expected a string | raw=[1,2]"),
            1u);
  EXPECT_EQ(logs_->count("[acp] unhandled notification: other/x"), 1u);
  EXPECT_EQ(logs_->count(
                "[acp] bad session/update payload: invalid type: null, expected struct SessionNotification"),
            1u);
  EXPECT_EQ(logs_->count("[acp] dispatch: serde: invalid type: null, expected u64 | raw="), 1u);
  EXPECT_EQ(logs_->count("[acp] dispatch: serde: "), 3u);  // the array, the null id, the text
  for (auto ev = rx.try_recv(); ev && ev->has_value(); ev = rx.try_recv())
    EXPECT_FALSE(std::holds_alternative<AcpEventUpdate>(**ev)) << "no update was broadcast";
}

// A line that does not parse but shows its id is still answered: our call fails at once with
// what was wrong instead of waiting for its limit, and the agent's request gets a parse error.
TEST_F(AcpTest, UnreadableLinesThatShowTheirIdAreAnswered) {
  auto client =
      start_script({"read:1", R"(out:{"jsonrpc":"2.0","id":1,"result":{"text":"\ud83c"}})",
                    R"(out:{"jsonrpc":"2.0","id":9,"method":"fs/read_text_file","params":{"path":"\ud83c"}})",
                    "read:1", "read:1", R"(out:{"jsonrpc":"2.0","id":2,"result":{"n":)", "serve"});
  const auto first = error_text(quorix_test::get_within(call_async(client, "a", 10s)));
  EXPECT_TRUE(first.starts_with("invalid response: ")) << first;
  EXPECT_NE(first.find("surrogate"), std::string::npos) << first;
  EXPECT_TRUE(
      logs_->wait_for(R"(got: {"jsonrpc":"2.0","id":9,"error":{"code":-32700,"message":"Parse error: )"));
  const auto second = error_text(quorix_test::get_within(call_async(client, "b", 10s)));
  EXPECT_TRUE(second.starts_with("invalid response: ")) << second;
  // The connection goes on.
  EXPECT_EQ(error_text(quorix_test::get_within(call_async(client, "c", 10s))), R"(ok: {"n":3})");
}

TEST_F(AcpTest, OutputClosingFailsWaitingCallsAfterTheExit) {
  auto client = start_script({"read:2", "close_stdout", "exit:0"});
  auto rx = client->subscribe();
  auto a = call_async(client, "a");
  auto b = call_async(client, "b");
  EXPECT_EQ(error_text(quorix_test::get_within(a)), "agent returned error -32603: agent stdout closed");
  EXPECT_EQ(error_text(quorix_test::get_within(b)), "agent returned error -32603: agent stdout closed");
  // The exit was broadcast before the calls were failed.
  auto first = rx.try_recv();
  ASSERT_TRUE(first && first->has_value());
  bool exited = false;
  for (auto ev = first; ev && ev->has_value(); ev = rx.try_recv())
    if (auto* e = std::get_if<AcpEventExited>(&**ev)) exited = e->code == 0;
  EXPECT_TRUE(exited);
  EXPECT_FALSE(client->is_alive());
  // A call after death returns at once instead of waiting for ever.
  EXPECT_EQ(error_text(quorix_test::get_within(call_async(client, "late"))),
            "agent process exited unexpectedly");
}

struct ExitCase {
  const char* label;
  std::vector<std::string> steps;
  std::optional<std::int32_t> code;
  std::optional<std::string> signal;
  std::string log;
};

TEST_F(AcpTest, ExitsAreAnnouncedAndReported) {
  const std::vector<ExitCase> cases = {
      {"code 0",
       {"wait", "exit:0"},
       0,
       std::nullopt,
       "INFO [quorix_core::acp::client] [acp] process exited normally (code=0)"},
      {"code 3 after two lines",
       {"wait", "err:first", "err:second", "exit:3"},
       3,
       std::nullopt,
       "ERROR [quorix_core::acp::client] [acp] process exited unexpectedly: code=Some(3) signal=None\n"
       "[acp stderr tail (2 lines)]\nfirst\nsecond"},
      {"killed silently",
       {"wait", "signal:9"},
       std::nullopt,
       "SIGKILL(9)",
       "[acp] process exited unexpectedly: code=None signal=Some(\"SIGKILL(9)\")\n[acp stderr tail (0 "
       "lines)]\n"
       "(stderr 无输出，多半是被信号直接杀掉)"},
      {"signal outside the table", {"wait", "signal:3"}, std::nullopt, "SIG3", "signal=Some(\"SIG3\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto client = start_script(c.steps);
    auto rx = client->subscribe();
    release(client);
    auto exit = wait_exit(rx);
    EXPECT_EQ(exit.code, c.code);
    EXPECT_EQ(exit.signal, c.signal);
    EXPECT_TRUE(logs_->wait_for(c.log, 5s));
  }
}

TEST_F(AcpTest, ExitCodeAndSignalFromTheRawStatus) {
  EXPECT_EQ(exit_code_signal(0x7F),
            std::make_pair(std::optional<std::int32_t>(), std::optional<std::string>()));
  EXPECT_EQ(exit_code_signal(3 << 8).first, 3);
  EXPECT_EQ(exit_code_signal(15).second, "SIGTERM(15)");
  EXPECT_EQ(exit_code_signal(16).second, "SIG16");
}

TEST_F(AcpTest, TheTailKeepsTheLastTwentyLines) {
  auto client = start_script({"wait", "errn:25", "exit:1"});
  auto rx = client->subscribe();
  release(client);
  int stderr_events = 0;
  for (;;) {
    auto ev = next_event(rx);
    ASSERT_TRUE(ev.has_value());
    if (std::holds_alternative<AcpEventStderr>(*ev)) ++stderr_events;
    if (std::holds_alternative<AcpEventExited>(*ev)) break;
  }
  EXPECT_EQ(stderr_events, 25);
  EXPECT_EQ(logs_->count("[acp stderr] line "), 25u);
  std::string tail = "[acp stderr tail (20 lines)]";
  for (int i = 6; i <= 25; ++i) tail += "\nline " + std::to_string(i);
  EXPECT_TRUE(logs_->wait_for(tail, 5s));
}

TEST_F(AcpTest, OutputClosedButAliveIsKilledAfterTheGrace) {
  auto client = start_script({"wait", "close_stdout", "sleep:60000"});
  auto rx = client->subscribe();
  release(client);
  auto exit = wait_exit(rx);
  EXPECT_FALSE(client->is_alive());
  EXPECT_EQ(exit.code, std::nullopt);
  EXPECT_EQ(exit.signal, std::nullopt);
  EXPECT_EQ(logs_->count("[acp] child.wait timed out, force-killing"), 1u);
}

TEST_F(AcpTest, ShutdownIsGraceful) {
  auto client = start_script({"serve"});
  auto rx = client->subscribe();
  run(client->shutdown());
  auto exit = wait_exit(rx);
  EXPECT_EQ(exit.code, std::nullopt);
  EXPECT_EQ(exit.signal, std::nullopt);
  EXPECT_TRUE(logs_->wait_for("[acp] process exited (graceful shutdown)", 5s));
}

TEST_F(AcpTest, ABadErrorByteDoesNotStallTheAgent) {
  // Far more than a pipe holds follows the bad byte: the agent only gets to answer if the
  // error stream keeps draining.
  auto client = start_script({"read:1", "errraw:ff0a", "errn:20000", "reply", "serve"});
  EXPECT_EQ(error_text(quorix_test::get_within(call_async(client, "a"))), R"(ok: {"n":1})");
  EXPECT_EQ(logs_->count("[acp stderr] \xEF\xBF\xBD"), 1u);
  EXPECT_TRUE(logs_->wait_for("[acp stderr] line 20000"));
}

TEST_F(AcpTest, ASixteenMebibyteLineArrivesWhole) {
  constexpr std::size_t kBytes = std::size_t{16} << 20;
  auto client = start_script({"wait", "big:" + std::to_string(kBytes), "serve"});
  auto rx = client->subscribe();
  release(client);
  auto update = wait_event<AcpEventUpdate>(rx);
  const auto* chunk = std::get_if<AgentMessageChunk>(&update.notification.update.value);
  ASSERT_NE(chunk, nullptr);
  const auto* text = std::get_if<TextContent>(&chunk->content.value);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text.size(), kBytes);
}

TEST_F(AcpTest, ANonExecScriptsGrandchildDiesWithTheClient) {
  auto client = start("/bin/sh", {"-c", "read go; sleep 300 & echo $! >&2; wait"});
  auto rx = client->subscribe();
  release(client);
  const pid_t grandchild = std::stoi(wait_event<AcpEventStderr>(rx).line);
  ASSERT_EQ(::kill(grandchild, 0), 0);
  client.reset();
  // Killed with its group; gone once someone reaps it, a zombie until then.
  const auto deadline = std::chrono::steady_clock::now() + quorix_test::kWaitLimit;
  auto gone = [&] {
    if (::kill(grandchild, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, name, state;
    stat >> pid >> name >> state;
    return state == "Z";
  };
  while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone());
}

TEST_F(AcpTest, ASpawnFailureIsAnIoError) {
  auto client =
      AcpClient::spawn("/nonexistent/agent", {}, {}, std::nullopt, std::make_shared<FirstOptionHandler>());
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().display(), "io: No such file or directory (os error 2)");
}

TEST_F(AcpTest, EnvironmentAndFolderReachTheChild) {
  const auto folder = std::filesystem::temp_directory_path();
  auto spawned = AcpClient::spawn("/bin/sh", {"-c", "read go; echo \"$QUORIX_ACP_TEST $PWD\" >&2; cat"},
                                  {{"QUORIX_ACP_TEST", "given"}}, folder.string(),
                                  std::make_shared<FirstOptionHandler>());
  ASSERT_TRUE(spawned.has_value());
  auto rx = (*spawned)->subscribe();
  release(*spawned);
  EXPECT_EQ(wait_event<AcpEventStderr>(rx).line, "given " + std::filesystem::canonical(folder).string());
}

TEST_F(AcpTest, CancelAndCallAfterTheWriterStoppedSayShuttingDown) {
  // The writer stops on its first failed write: the agent closed its input at once.
  auto client = start("/bin/sh", {"-c", "read go; exec 0<&-; echo closed >&2; sleep 300"});
  auto rx = client->subscribe();
  release(client);
  ASSERT_EQ(wait_event<AcpEventStderr>(rx).line, "closed");
  auto failed = call_async(client, "a");
  EXPECT_EQ(error_text(quorix_test::get_within(failed)), "client shutting down");
  EXPECT_TRUE(logs_->wait_for("[acp] writer: Broken pipe (os error 32)"));
  auto cancelled = client->cancel("s");
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().display(), "client shutting down");
}

}  // namespace
}  // namespace acp_test
