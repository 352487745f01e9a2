// The runtime process against a real agent built on the protocol's SDK (started through an
// entry script that records how it was started), and the permission questions it asks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/commands/account_state.hpp"
#include "app/commands/pelion/active_session.hpp"
#include "app/commands/pelion/questions.hpp"
#include "app/commands/pelion/runtime.hpp"
#include "app/commands/pelion/settings.hpp"
#include "app/commands/registry.hpp"
#include "app/framework/state.hpp"
#include "core/engine/engine.hpp"
#include "core/runtime/clock.hpp"
#include "tests/support/child_process.hpp"
#include "tests/app/pelion/pelion_command.hpp"
#include "tests/support/built_programs.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/recorded_events.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using quorix_test::read_text_file;

namespace fs = std::filesystem;
namespace pr = quorix_app::commands::pelion::runtime;
namespace pel = quorix_app::commands::pelion;
namespace acp = quorix_core::acp;
using quorix_test::block_on_within;

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class PelionRuntime : public quorix_test::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    ASSERT_TRUE(fs::exists(quorix_test::sdk_agent_folder() / "node_modules" / "@agentclientprotocol" / "sdk"))
        << "the test agent's npm packages are missing: run scripts/install-deps";
    block_on_within(rt_, pr::reset_runtime_for_testing());
    pr::reset_active_session_for_testing();
    saved_ = pel::pelion_timings();
    state_.account = &account_;
    app_.state = &state_;
    app_.emit = [this](std::string_view e, const nlohmann::json& p) { events_.record(e, p); };
    quorix_core::config::RemoteServiceConfig config;
    config.agent.emplace();
    config.agent->base_url = "https://relay.example/correction";
    account_.remote.set_current(config);
    scenario(R"({"chunks": ["ok"]})");
  }
  void TearDown() override {
    block_on_within(rt_, pr::reset_runtime_for_testing());
    pr::reset_active_session_for_testing();
    pel::set_pelion_timings(saved_);
    TempHomeTest::TearDown();
  }

  void scenario(const std::string& json) { std::ofstream(home() / "scenario.json") << json; }

  // An entry script that records its start, then becomes the SDK agent (or `exec_line`).
  fs::path write_entry(const fs::path& file, const std::string& exec_line = "") {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\n"
                        << "echo start >> '" << (home() / "starts.log").string() << "'\n"
                        << "printf '%s\\n' \"$@\" > '" << (home() / "args.txt").string() << "'\n"
                        << "pwd > '" << (home() / "cwd.txt").string() << "'\n"
                        << "env > '" << (home() / "env.txt").string() << "'\n"
                        << (exec_line.empty()
                                ? "exec node '" + (quorix_test::sdk_agent_folder() / "agent.mjs").string() +
                                      "' '" + (home() / "scenario.json").string() + "'\n"
                                : exec_line + "\n");
    fs::permissions(file, static_cast<fs::perms>(0755));
    return file;
  }

  template <typename Receiver>
  void wait_for_exit(Receiver& rx) {
    for (;;) {
      auto ev = block_on_within(rt_, rx.recv());
      if (!ev) {
        ASSERT_EQ(ev.error().kind, quorix_core::runtime::broadcast::RecvError::Kind::Lagged);
        continue;
      }
      if (std::holds_alternative<acp::AcpEventExited>(*ev)) return;
    }
  }

  pr::ManagerResult start() { return block_on_within(rt_, pr::ensure_started(app_)); }

  std::map<std::string, std::string> child_env() {
    std::map<std::string, std::string> out;
    for (auto& line : lines_of(home() / "env.txt")) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }

  fs::path root() const { return home() / ".quorix" / "pelion"; }

  quorix_core::runtime::Runtime rt_{"pelion-test", 2};
  quorix_app::commands::AccountState account_;
  quorix_app::AppState state_;
  quorix_app::AppHandle app_;
  quorix_test::RecordedEvents events_;
  pel::PelionTimings saved_;
};

TEST_F(PelionRuntime, TheRuntimeIsToldTheInterfaceLanguageOfTheSetting) {
  quorix_test::ScopedEnv bin("QUORIX_PELION_BIN", write_entry(home() / "dev" / "agent.sh").string());
  quorix_core::engine::EngineOptions options;
  options.runtime_threads = 1;
  auto engine = quorix_core::QuorixEngine::create(std::move(options));
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  state_.engine.emplace(std::move(*engine));
  struct Case {
    const char* primary;
    const char* told;
  };
  for (const Case c : {Case{"English", "en"}, Case{"繁體中文", "zh"}, Case{"日本語", "en"}}) {
    SCOPED_TRACE(c.primary);
    auto config = state_.engine->config();
    config.primary_language = c.primary;
    ASSERT_TRUE(state_.engine->update_config(config).has_value());
    block_on_within(rt_, pr::reset_runtime_for_testing());
    auto started = start();
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(child_env()["QUORIX_UI_LANGUAGE"], c.told);
  }
}

TEST_F(PelionRuntime, ConcurrentStartsShareOneChildStartedAsTheRuntimeExpects) {
  quorix_test::ScopedEnv bin("QUORIX_PELION_BIN", write_entry(home() / "dev" / "agent.sh").string());
  quorix_test::LogCapture logs;
  auto a = boost::asio::co_spawn(rt_.executor(), pr::ensure_started(app_), boost::asio::use_future);
  auto b = boost::asio::co_spawn(rt_.executor(), pr::ensure_started(app_), boost::asio::use_future);
  auto first = quorix_test::get_within(a);
  auto second = quorix_test::get_within(b);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(pr::live_manager(), *first);
  EXPECT_EQ(lines_of(home() / "starts.log").size(), 1u);

  EXPECT_EQ(lines_of(home() / "args.txt"), (std::vector<std::string>{"acp", "--accept-hooks"}));
  EXPECT_EQ(read_text_file(home() / "cwd.txt"), (root() / "workspace").string() + "\n");
  auto env = child_env();
  EXPECT_EQ(env["PELION_HOME"], (root() / "home").string());
  EXPECT_EQ(env["QUORIX_UI_LANGUAGE"], "zh");  // the interface language of the default setting
  // The desktop tool server runs; the runtime learns its token from the config and the plugin's
  // environment only.
  const std::string hook_port = env["QUORIX_HOOK_PORT"];
  const std::string hook_token = env["QUORIX_HOOK_TOKEN"];
  EXPECT_FALSE(hook_port.empty());
  EXPECT_EQ(hook_token.size(), 64u);
  // The runtime presents the proxy's own key, which is written to the owner-only config.
  const std::string key = env["OPENAI_API_KEY"];
  EXPECT_EQ(key.size(), 64u);
  const std::string config = read_text_file(root() / "home" / "config.yaml");
  EXPECT_NE(config.find("  api_key: " + key + "\n"), std::string::npos);
  EXPECT_EQ(config.find("sidecar-through-gateway"), std::string::npos);
  EXPECT_NE(config.find("mcp_servers:\n  quorix-desktop:\n    url: \"http://127.0.0.1:" + hook_port +
                        "/mcp?token=" + hook_token + "\"\n"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((root() / "home" / "config.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(root() / "home" / "plugins" / "quorix-progress" / "__init__.py"));
  EXPECT_EQ(logs.matching("[pelion] llm_proxy relay_base=https://relay.example/v1/llm").size(), 1u);
  EXPECT_EQ(logs.matching("[desktop_mcp] listening on 127.0.0.1:" + hook_port + "/mcp + /quorix-hook").size(),
            1u);
  EXPECT_EQ(logs.matching("[pelion] initialized: agent=Some(Implementation { name: \"quorix-test-agent\", "
                          "version: \"1.0.0\" }) protocol_version=1 load_session=false")
                .size(),
            1u);
  for (auto& line : logs.lines()) {
    EXPECT_EQ(line.find(key), std::string::npos) << "the key reached the log";
    EXPECT_EQ(line.find(hook_token), std::string::npos) << "the hook token reached the log";
  }
}

TEST_F(PelionRuntime, AKilledChildIsReplacedAndRestartStopsIt) {
  write_entry(root() / "0.15.2-build1" / "run.sh");
  std::ofstream(root() / ".active") << "0.15.2-build1";
  quorix_test::LogCapture logs;
  auto first = start();
  ASSERT_TRUE(first.has_value()) << first.error();
  auto client = (*first)->client();
  auto rx = client->subscribe();
  ASSERT_EQ(::kill(client->pid(), SIGKILL), 0);
  wait_for_exit(rx);
  auto second = start();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_NE(*second, *first);
  EXPECT_TRUE((*second)->client()->is_alive());
  EXPECT_EQ(logs.matching("[pelion] cached process is dead, clearing slot for cold restart").size(), 1u);
  EXPECT_EQ(lines_of(home() / "starts.log").size(), 2u);

  // The child's exit is recorded by the reaper after shutdown returns, so wait for its event.
  auto second_rx = (*second)->client()->subscribe();
  block_on_within(rt_, pr::restart_pelion());
  block_on_within(rt_, pr::restart_pelion());
  EXPECT_EQ(logs.matching("[pelion] stopped for model switch / config reload").size(), 1u);
  EXPECT_EQ(pr::live_manager(), nullptr);
  wait_for_exit(second_rx);
  EXPECT_FALSE((*second)->client()->is_alive());
}

TEST_F(PelionRuntime, TheExitStepEndsTheRuntimesWholeProcessGroup) {
  // The entry script leaves a process behind in the runtime's group before it becomes the agent.
  const fs::path left_pid = home() / "left.pid";
  quorix_test::ScopedEnv bin(
      "QUORIX_PELION_BIN", write_entry(home() / "dev" / "agent.sh",
                                       "sleep 300 & echo $! > '" + left_pid.string() + "'\nexec node '" +
                                           (quorix_test::sdk_agent_folder() / "agent.mjs").string() + "' '" +
                                           (home() / "scenario.json").string() + "'")
                               .string());
  auto started = start();
  ASSERT_TRUE(started.has_value()) << started.error();
  auto client = (*started)->client();
  const pid_t runtime = client->pid();
  const pid_t left = std::stoi(read_text_file(left_pid));
  EXPECT_EQ(::getpgid(left), runtime) << "the runtime leads a process group of its own";
  auto rx = client->subscribe();
  pr::stop_runtime_now();
  wait_for_exit(rx);
  const auto gone = [](pid_t pid) {
    const std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
  };
  EXPECT_TRUE(quorix_test::poll_until([&] { return gone(left); })) << "a process of the group outlived it";
  if (!gone(left)) ::kill(left, SIGKILL);
}

TEST_F(PelionRuntime, FailedStarts) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  std::optional<quorix_test::ScopedEnv> bin;
  const Case cases[] = {
      {"no entry point", [&] { bin.reset(); }, std::string(pr::kBinaryNotFound)},
      {"no agent configuration",
       [&] {
         bin.emplace("QUORIX_PELION_BIN", write_entry(home() / "dev" / "agent.sh").string());
         account_.remote.set_current(std::nullopt);
       },
       std::string(pr::kAgentNotConfigured)},
      {"initialize never answered",
       [&] {
         bin.emplace("QUORIX_PELION_BIN", write_entry(home() / "dev" / "hang.sh",
                                                      std::string("exec '") + quorix_test::scripted_agent() +
                                                          "' read:1 sleep:60000")
                                              .string());
         quorix_core::config::RemoteServiceConfig config;
         config.agent.emplace();
         config.agent->base_url = "https://relay.example";
         account_.remote.set_current(config);
         pel::set_pelion_timings(
             {std::chrono::seconds(1), std::chrono::seconds(60), std::chrono::seconds(120)});
       },
       "pelion initialize failed: timeout waiting for response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto result = start();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(pr::live_manager(), nullptr);
    // Nothing is written without an entry point, and no config.yaml without a model endpoint.
    if (std::string(c.name) == "no entry point") {
      EXPECT_FALSE(fs::exists(root() / "home"));
    }
    if (std::string(c.name) == "no agent configuration") {
      EXPECT_FALSE(fs::exists(root() / "home" / "config.yaml"));
    }
    fs::remove(root() / "home" / "config.yaml");
  }
}

// A session of the runtime in the slot, as a task start leaves it.
class PelionQuestions : public PelionRuntime {
 protected:
  void start_session(const std::string& scenario_json) {
    scenario(scenario_json);
    bin_.emplace("QUORIX_PELION_BIN", write_entry(home() / "dev" / "agent.sh").string());
    auto manager = start();
    ASSERT_TRUE(manager.has_value()) << manager.error();
    client_ = (*manager)->client();
    auto session = block_on_within(rt_, client_->new_session(acp::NewSessionRequest{{}, pr::pelion_cwd()}));
    ASSERT_TRUE(session.has_value()) << session.error().display();
    session_ = *session;
    ASSERT_EQ(pr::try_acquire_active(session_, "", "task", std::nullopt, nullptr, nullptr, nullptr),
              std::nullopt);
    updates_.emplace(client_->subscribe());
    turn_ = boost::asio::co_spawn(rt_.executor(), client_->prompt(session_, {acp::ContentBlock::text("go")}),
                                  boost::asio::use_future);
  }
  // What the agent received as the permission answer.
  acp::Json answer_seen() {
    for (;;) {
      auto ev = block_on_within(rt_, updates_->recv());
      if (!ev && ev.error().kind == quorix_core::runtime::broadcast::RecvError::Kind::Lagged) continue;
      if (!ev) return nullptr;
      if (auto* u = std::get_if<acp::AcpEventUpdate>(&*ev))
        if (auto* change = std::get_if<acp::ToolCallUpdate>(&u->notification.update.value))
          return change->rawOutput.value_or(nullptr)["outcome"];
    }
  }
  quorix_app::commands::Outcome command(const std::string& name, nlohmann::json args) {
    return quorix_test::run_pelion_command(rt_, state_, app_, name, std::move(args));
  }

  std::optional<quorix_test::ScopedEnv> bin_;
  std::shared_ptr<acp::AcpClient> client_;
  std::string session_;
  std::optional<quorix_core::runtime::broadcast::Receiver<acp::AcpEvent>> updates_;
  std::future<acp::AcpResult<acp::StopReason>> turn_;
};

constexpr const char* kAskOptions =
    R"([{"optionId": "no", "name": "No", "kind": "reject_once"},
        {"optionId": "once", "name": "Once", "kind": "allow_once"},
        {"optionId": "always", "name": "Always", "kind": "allow_always"}])";

std::string tool_scenario(const std::string& kind) {
  const std::string kind_member = kind.empty() ? "" : R"(, "kind": ")" + kind + "\"";
  return R"({"toolCall": {"toolCallId": "c1", "title": "Run the build")" + kind_member +
         R"(}, "permission": )" + kAskOptions + "}";
}

TEST_F(PelionQuestions, ReadOnlyToolIsAllowedOnceWithoutAsking) {
  start_session(tool_scenario("read"));
  EXPECT_EQ(answer_seen(), (acp::Json{{"outcome", "selected"}, {"optionId", "once"}}));
  EXPECT_TRUE(events_.named(std::string(pr::kQuestionEvent)).empty());
}

TEST_F(PelionQuestions, ExecuteIsAskedAndAnsweredThroughTheCommand) {
  start_session(tool_scenario("execute"));
  ASSERT_TRUE(events_.wait_for(std::string(pr::kQuestionEvent), 1));
  auto q = events_.named(std::string(pr::kQuestionEvent)).front();
  const auto qid = q["question_id"].get<std::uint64_t>();
  EXPECT_GE(qid, 1u);
  EXPECT_EQ(q, (nlohmann::json{
                   {"session_id", session_},
                   {"question_id", qid},
                   {"question", "Run the build"},
                   {"tool_call", {{"tool_call_id", "c1"}, {"title", "Run the build"}, {"kind", "Execute"}}},
                   {"options",
                    {{{"option_id", "no"}, {"name", "No"}, {"kind", "RejectOnce"}},
                     {{"option_id", "once"}, {"name", "Once"}, {"kind", "AllowOnce"}},
                     {{"option_id", "always"}, {"name", "Always"}, {"kind", "AllowAlways"}}}},
                   {"timeout_ms", 60000}}));
  auto answered = command("subagent_answer_question", {{"sessionId", session_}, {"optionId", "once"}});
  ASSERT_TRUE(answered.has_value()) << answered.error();
  EXPECT_EQ(std::get<0>(*answered), nullptr);
  EXPECT_EQ(answer_seen(), (acp::Json{{"outcome", "selected"}, {"optionId", "once"}}));
  auto again = command("subagent_answer_question", {{"sessionId", session_}, {"optionId", "once"}});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "no pending question");
  auto stop = quorix_test::get_within(turn_);
  ASSERT_TRUE(stop.has_value());
}

TEST_F(PelionQuestions, AnUnofferedOptionCancelsTheRequest) {
  start_session(tool_scenario("edit"));
  ASSERT_TRUE(events_.wait_for(std::string(pr::kQuestionEvent), 1));
  auto answered = command("subagent_answer_question", {{"sessionId", session_}, {"optionId", "x"}});
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error(), "invalid option_id: x");
  EXPECT_EQ(answer_seen(), (acp::Json{{"outcome", "cancelled"}}));
  EXPECT_EQ(pr::answer_question_inner(session_, "once").error(), "no pending question");
}

TEST_F(PelionQuestions, AnUnansweredQuestionTimesOut) {
  pel::set_pelion_timings(
      {std::chrono::seconds(30), std::chrono::milliseconds(100), std::chrono::seconds(120)});
  start_session(tool_scenario(""));  // no kind: asked too
  ASSERT_TRUE(events_.wait_for(std::string(pr::kQuestionTimeoutEvent), 1));
  const auto q = events_.named(std::string(pr::kQuestionEvent)).front();
  EXPECT_EQ(q["tool_call"]["kind"], nullptr);
  EXPECT_EQ(events_.named(std::string(pr::kQuestionTimeoutEvent)).front(),
            (nlohmann::json{{"question_id", q["question_id"]}, {"session_id", session_}}));
  EXPECT_EQ(answer_seen(), (acp::Json{{"outcome", "cancelled"}}));
}

TEST_F(PelionQuestions, ClearingTheSessionCancelsItsQuestion) {
  start_session(tool_scenario("delete"));
  ASSERT_TRUE(events_.wait_for(std::string(pr::kQuestionEvent), 1));
  pr::clear_active(session_);
  EXPECT_EQ(answer_seen(), (acp::Json{{"outcome", "cancelled"}}));
  EXPECT_TRUE(events_.named(std::string(pr::kQuestionTimeoutEvent)).empty());
}

// Which requests are answered without asking: read-only kinds always, edits and commands only
// for an unattended run whose task holds the grant; the allow-once option is the answer.
TEST(PelionPermissionDecision, TheGrantAllowsEditsAndCommandsOfUnattendedRunsOnly) {
  using K = acp::ToolKind;
  using quorix_app::commands::RunPermissions;
  const RunPermissions typed{false, false}, typed_granted{false, true}, unattended{true, false},
      granted{true, true};
  struct Case {
    std::optional<K> kind;
    RunPermissions permissions;
    bool allowed;
  };
  const Case cases[] = {
      {K::Read, typed, true},      {K::Search, unattended, true},   {K::Think, typed, true},
      {K::Edit, typed, false},     {K::Edit, typed_granted, false}, {K::Edit, unattended, false},
      {K::Edit, granted, true},    {K::Execute, typed, false},      {K::Execute, unattended, false},
      {K::Execute, granted, true}, {K::Delete, granted, false},     {K::Move, granted, false},
      {K::Fetch, granted, false},  {K::Other, granted, false},      {std::nullopt, granted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << (c.kind ? acp::display_name(*c.kind) : "no kind")
                 << " unattended=" << c.permissions.unattended << " grant=" << c.permissions.standing_grant);
    acp::RequestPermissionRequest r;
    r.toolCall.title = "t";
    r.toolCall.kind = c.kind;
    r.options = {{"no", "No", acp::PermissionOptionKind::RejectOnce},
                 {"always", "Always", acp::PermissionOptionKind::AllowAlways},
                 {"once", "Once", acp::PermissionOptionKind::AllowOnce}};
    EXPECT_EQ(pr::option_without_asking(r, c.permissions),
              c.allowed ? std::optional<std::string>("once") : std::nullopt);
    // Without an allow-once option to choose, the user is asked.
    r.options.pop_back();
    EXPECT_EQ(pr::option_without_asking(r, c.permissions), std::nullopt);
  }
}

TEST(PelionPermissionDecision, AFailedRunNamesTheToolByTitleElseKind) {
  acp::ToolCall call;
  call.title = "写入 weekly.txt";
  call.kind = acp::ToolKind::Edit;
  EXPECT_EQ(pr::tool_label(call), "写入 weekly.txt");
  call.title = " ";
  EXPECT_EQ(pr::tool_label(call), "Edit");
  call.kind.reset();
  EXPECT_EQ(pr::tool_label(call), "tool");
}

TEST(PelionVoicePrompt, ListsTheOptions) {
  acp::RequestPermissionRequest r;
  r.toolCall.title = "删除文件";
  r.options = {{"a", "允许", acp::PermissionOptionKind::AllowOnce},
               {"b", "拒绝", acp::PermissionOptionKind::RejectOnce}};
  EXPECT_EQ(pr::question_voice_prompt(r),
            "[sub_agent_question] 删除文件\n可选项：`a`=允许，`b`=拒绝\n"
            "请用你自己的口吻向用户说明这个问题，听到用户答复后调用 answer_local_agent_question(option_id) "
            "把答案告诉 sub-agent。若用户表示放弃，调 cancel_local_agent。");
}

// The proxy's token: used while younger than 480 s, else renewed through the account service
// (which, with nobody signed in, fails).
TEST_F(PelionRuntime, TokenAgeDecidesRenewal) {
  quorix_core::runtime::ManualClock clock(
      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
  quorix_core::runtime::set_clock_for_testing(&clock);
  pr::AuthTokenProvider provider(app_);
  const std::pair<std::int64_t, std::expected<std::string, std::string>> cases[] = {
      {479, "tok"},
      {-30, "tok"},  // issued in the future: fresh
      {480, std::unexpected(std::string("Not logged in"))},
  };
  for (const auto& [age, expected] : cases) {
    quorix_core::config::RemoteServiceConfig config;
    config.pemu_token = quorix_core::config::PemuToken{"tok", 1'800'000'000 - age, 0};
    account_.remote.set_current(config);
    EXPECT_EQ(block_on_within(rt_, provider.get_token()), expected) << age;
  }
  quorix_core::runtime::set_clock_for_testing(nullptr);
}

}  // namespace
