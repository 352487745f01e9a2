#pragma once
// Assistant sessions against a loopback dialog service and a loopback backend: a signed-in
// account whose service configuration points the dialog section at the fake server, an
// application handle recording every event (window-targeted ones as "to:<label> ..."), and a
// scripted agent runtime.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/account_state.hpp"
#include "app/commands/assistant/agent_link.hpp"
#include "app/commands/assistant/session.hpp"
#include "app/framework/app_handle.hpp"
#include "app/framework/state.hpp"
#include "tests/core/account/account_fixture.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/fake_ws_server.hpp"
#include "tests/support/recording_sessions.hpp"

namespace quorix_test {

inline constexpr const char* kBotReady = R"({"label":"rtvi-ai","type":"bot-ready","data":{}})";

inline std::string rtvi(const std::string& type, const nlohmann::json& data = nlohmann::json::object()) {
  return nlohmann::json{{"label", "rtvi-ai"}, {"type", type}, {"data", data}}.dump();
}

// The agent runtime as a test wants it: every answer set beforehand, every call recorded.
class ScriptedAgentLink : public quorix_app::commands::assistant::AgentLink {
 public:
  using Turns = std::vector<quorix_app::commands::assistant::StoredTurn>;
  std::mutex mutex;
  std::expected<Turns, std::string> turns = Turns{};
  std::optional<quorix_app::commands::assistant::ActiveTaskOwner> owner;
  std::optional<std::string> task;
  std::optional<std::string> sid;
  std::atomic<int> session_id_queries{0};
  std::vector<quorix_core::dialog::DialogHandle> rebound;
  std::expected<std::string, std::string> start_result = std::string("run-1");
  std::atomic<bool> start_held{false};
  quorix_app::commands::assistant::CancelOutcome cancel;
  std::optional<quorix_app::commands::assistant::ActiveProgress> progress;
  std::expected<void, std::string> answer;
  std::optional<std::string> reply_session;
  std::expected<quorix_app::commands::assistant::CreatedTask, std::string> created =
      std::unexpected(std::string("agent runtime not available"));
  Journal calls;

  std::expected<Turns, std::string> recent_turns(const std::string& session_id, std::size_t limit) override {
    calls.add("recent_turns " + session_id + " " + std::to_string(limit));
    std::lock_guard lock(mutex);
    return turns;
  }
  std::optional<quorix_app::commands::assistant::ActiveTaskOwner> current_active_owner() override {
    std::lock_guard lock(mutex);
    return owner;
  }
  std::optional<std::string> current_active_task() override {
    std::lock_guard lock(mutex);
    return task;
  }
  std::optional<std::string> current_session_id() override {
    ++session_id_queries;
    std::lock_guard lock(mutex);
    return sid;
  }
  void rebind_active_dialog(quorix_core::dialog::DialogHandle handle) override {
    std::lock_guard lock(mutex);
    rebound.push_back(std::move(handle));
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> start_task_with_dialog(
      quorix_app::AppHandle, std::string task_text, std::string owner_id,
      quorix_core::dialog::DialogHandle) override {
    calls.add("start " + task_text + " owner=" + owner_id);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (start_held.load() && std::chrono::steady_clock::now() < deadline) {
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                      std::chrono::milliseconds(5));
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    std::lock_guard lock(mutex);
    co_return start_result;
  }
  quorix_app::commands::assistant::CancelOutcome cancel_active() override { return cancel; }
  std::optional<quorix_app::commands::assistant::ActiveProgress> query_active_progress() override {
    return progress;
  }
  std::optional<std::string> current_active_sid() override {
    std::lock_guard lock(mutex);
    return sid;
  }
  std::expected<void, std::string> answer_question(const std::string& session,
                                                   const std::string& option) override {
    calls.add("answer " + session + " " + option);
    return answer;
  }
  std::optional<std::string> reply(const quorix_app::AppHandle&, const std::string& text) override {
    calls.add("reply " + text);
    return reply_session;
  }
  std::expected<quorix_app::commands::assistant::CreatedTask, std::string> create_scheduled_task(
      const quorix_core::bram_tasks::AgentCreateArgs& args) override {
    calls.add("create " + args.name + " " + args.schedule_kind);
    return created;
  }
};

class AssistantTest : public AccountTest {
 protected:
  static constexpr std::int64_t kNowSecs = 1'700'000'000;

  void SetUp() override {
    AccountTest::SetUp();
    sign_in(3600);
    quorix_app::commands::assistant::testing::reset();
    quorix_app::commands::assistant::AssistantLimits limits;
    limits.connect = std::chrono::seconds(20);
    limits.bot_ready = std::chrono::seconds(20);
    quorix_app::commands::assistant::set_limits(limits);
    link = std::make_shared<ScriptedAgentLink>();
    quorix_app::commands::assistant::set_agent_link(link);
    state.account = &account;
    app.state = &state;
    app.emit = [this](std::string_view event, const nlohmann::ordered_json& payload) {
      events.add(std::string(event) + " " + payload.dump());
    };
    app.emit_to = [this](std::string_view label, std::string_view event,
                         const nlohmann::ordered_json& payload) {
      events.add("to:" + std::string(label) + " " + std::string(event) + " " + payload.dump());
    };
  }
  void TearDown() override {
    // A session still running ends here; its clean-up makes the generation even.
    quorix_app::commands::assistant::assistant_end_now(app);
    wait_idle_generation();
    EXPECT_TRUE(
        poll_until([] { return quorix_app::commands::assistant::testing::live_session_tasks() == 0; }));
    quorix_app::commands::assistant::set_agent_link(nullptr);
    quorix_app::commands::assistant::set_limits({});
    AccountTest::TearDown();
  }

  // A configuration whose dialog section points at `endpoint`.
  void configure(const std::string& endpoint, std::optional<std::int64_t> token_age_secs = 0,
                 nlohmann::ordered_json extra = nlohmann::ordered_json::object()) {
    quorix_core::account::RemoteServiceConfig config;
    quorix_core::account::RemoteProviderConfig dialog;
    dialog.provider = "dialog";
    dialog.base_url = endpoint;
    dialog.extra_params = std::move(extra);
    config.dialog = dialog;
    if (token_age_secs)
      config.pemu_token =
          quorix_core::account::PemuToken{"tok-1", kNowSecs - *token_age_secs, kNowSecs + 600};
    account.remote.set_current(config);
  }

  quorix_app::commands::assistant::Result begin(bool text_mode = true,
                                                std::optional<std::string> greeting = {},
                                                std::optional<std::string> session_id = {}) {
    return run(quorix_app::commands::assistant::assistant_begin_inner(
        app, state, std::move(greeting), std::move(session_id), false, text_mode));
  }

  bool wait_idle_generation() {
    return poll_until([] { return (quorix_app::commands::assistant::ASSISTANT_GENERATION.load() & 1) == 0; });
  }

  std::vector<std::string> lines_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& l : events.lines())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }

  quorix_app::commands::AccountState account;
  quorix_app::AppState state;
  quorix_app::AppHandle app;
  Journal events;
  std::shared_ptr<ScriptedAgentLink> link;
};

}  // namespace quorix_test
