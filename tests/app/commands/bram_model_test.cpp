// The user's own agent models: saving, activation and deletion through the commands, with the
// real engine's configuration file and the real session slot, and a runtime double that counts
// restarts.
#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/commands/agent_runtime_control.hpp"
#include "app/commands/pelion/active_session.hpp"
#include "core/config/config.hpp"
#include "tests/app/commands/outcome_files.hpp"
#include "tests/app/commands/command_fixture.hpp"
#include "tests/support/fake_http_server.hpp"

namespace {

namespace pr = quorix_app::commands::pelion::runtime;
using nlohmann::json;
using quorix_app::commands::Outcome;
using quorix_test::result;

class CountingRuntime final : public quorix_app::commands::AgentRuntimeControl {
 public:
  boost::asio::awaitable<std::expected<std::string, std::string>> start_task(
      std::string, quorix_app::commands::RunPermissions) override {
    co_return std::unexpected(std::string("not used"));
  }
  boost::asio::awaitable<std::expected<void, std::string>> cancel_task(std::string) override {
    co_return std::expected<void, std::string>();
  }
  void restart() override { ++restarts; }
  std::optional<quorix_app::commands::ActiveOwner> current_active_owner() override { return std::nullopt; }

  std::atomic<int> restarts{0};
};

json model(const std::string& id, const std::string& base_url = "http://127.0.0.1:1/v1",
           const std::string& name = "m") {
  return json{{"id", id},
              {"provider", "openai"},
              {"label", "L " + id},
              {"base_url", base_url},
              {"api_key", "sk-" + id},
              {"model", name}};
}

class BramModel : public quorix_test::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    pr::reset_active_session_for_testing();
    quorix_app::commands::set_agent_runtime(runtime_double_);
  }
  void TearDown() override {
    pr::reset_active_session_for_testing();
    quorix_app::commands::set_agent_runtime(nullptr);
    CommandFixture::TearDown();
  }
  json state() { return result(call("bram_model_list", json::object())); }
  json saved_file_section() {
    auto loaded = quorix_core::config::load_config();
    EXPECT_TRUE(loaded.has_value());
    return json::parse(quorix_core::serde::to_json_value(loaded->sub_agent).dump());
  }
  static void claim(const std::string& id) {
    ASSERT_EQ(
        pr::try_acquire_active(id, "owner", "task", std::nullopt, std::make_shared<pr::Shared<std::string>>(),
                               std::make_shared<pr::Shared<std::optional<std::string>>>(),
                               std::make_shared<pr::Shared<std::vector<nlohmann::json>>>()),
        std::nullopt);
  }

  std::shared_ptr<CountingRuntime> runtime_double_ = std::make_shared<CountingRuntime>();
};

TEST_F(BramModel, SavingValidatesAndReplacesInPlace) {
  EXPECT_EQ(state(), json({{"active", ""}, {"models", json::array()}}));
  const std::vector<std::pair<json, std::string>> refused = {
      {model("  "), "模型 id 不能为空"},
      {model("a", " "), "base_url 和模型名称不能为空"},
      {model("a", "http://x", ""), "base_url 和模型名称不能为空"},
  };
  for (const auto& [m, error] : refused)
    EXPECT_EQ(result(call("bram_model_save", json{{"model", m}})), json({{"error", error}})) << m;
  EXPECT_EQ(state()["models"], json::array());

  for (const auto& m : {model("a"), model("b"), model(" a"), model("a", "http://127.0.0.1:2/v1", "m2")})
    EXPECT_EQ(result(call("bram_model_save", json{{"model", m}})), json(nullptr));
  const auto models = state()["models"];
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0], model("a", "http://127.0.0.1:2/v1", "m2")) << "same id: first position, second values";
  EXPECT_EQ(models[1]["id"], "b");
  EXPECT_EQ(models[2]["id"], " a") << "ids that differ in blanks are different records";
  EXPECT_EQ(saved_file_section()["custom_models"], models) << "the records reach the configuration file";
  EXPECT_EQ(runtime_double_->restarts, 0) << "saving never stops the runtime";

  auto missing_key = model("c");
  missing_key.erase("api_key");
  EXPECT_TRUE(result(call("bram_model_save", json{{"model", missing_key}})).contains("error"));
}

TEST_F(BramModel, ActivationChecksBusyAndRestartsEveryTime) {
  ASSERT_EQ(result(call("bram_model_save", json{{"model", model("a")}})), json(nullptr));

  EXPECT_EQ(result(call("bram_model_set_active", json{{"id", "nope"}})),
            json({{"error", "未找到自定义模型: nope"}}));
  EXPECT_EQ(runtime_double_->restarts, 0);

  EXPECT_EQ(result(call("bram_model_set_active", json{{"id", "a"}})), json(nullptr));
  EXPECT_EQ(runtime_double_->restarts, 1);
  EXPECT_EQ(result(call("bram_model_set_active", json{{"id", "a"}})), json(nullptr));
  EXPECT_EQ(runtime_double_->restarts, 2) << "re-activating the same id restarts once more";
  EXPECT_EQ(saved_file_section()["active_model"], "a");

  claim("s1");
  EXPECT_EQ(result(call("bram_model_set_active", json{{"id", "auto"}})),
            json({{"error", "有任务正在执行，切换模型会中断它；请先等任务完成或取消后再切。"}}));
  EXPECT_EQ(state()["active"], "a");
  EXPECT_EQ(runtime_double_->restarts, 2);

  quorix_app::AppHandle app;
  ASSERT_TRUE(pr::enter_reply_window(app, "s1"));
  EXPECT_EQ(result(call("bram_model_set_active", json{{"id", "auto"}})), json(nullptr))
      << "a session waiting in its reply window does not block";
  EXPECT_EQ(state()["active"], "");
  EXPECT_EQ(runtime_double_->restarts, 3);
}

TEST_F(BramModel, DeletingTheActiveModelFallsBackAndRestarts) {
  for (const auto& id : {"a", "b"})
    ASSERT_EQ(result(call("bram_model_save", json{{"model", model(id)}})), json(nullptr));
  ASSERT_EQ(result(call("bram_model_set_active", json{{"id", "a"}})), json(nullptr));
  const int after_activation = runtime_double_->restarts;

  EXPECT_EQ(result(call("bram_model_delete", json{{"id", "b"}})), json(nullptr));
  EXPECT_EQ(runtime_double_->restarts, after_activation);
  EXPECT_EQ(state()["active"], "a");
  EXPECT_EQ(result(call("bram_model_delete", json{{"id", "unknown"}})), json(nullptr));

  claim("busy");
  EXPECT_EQ(result(call("bram_model_delete", json{{"id", "a"}})), json(nullptr));
  EXPECT_EQ(runtime_double_->restarts, after_activation + 1);
  EXPECT_EQ(state(), json({{"active", ""}, {"models", json::array()}}));
  EXPECT_EQ(saved_file_section()["active_model"], "");
}

TEST_F(BramModel, ConnectionTestStoresNothingAndSendsTheKeyOnlyToTheEndpoint) {
  quorix_test::FakeHttpServer endpoint;
  quorix_test::FakeRoute reply;
  reply.body = R"({"choices": [{"message": {"role": "assistant", "content": "pong"}}]})";
  reply.headers.set("Content-Type", "application/json");
  endpoint.on("POST", "/v1/chat/completions", reply);
  const auto answered = result(call(
      "bram_model_test", json{{"baseUrl", endpoint.url("/v1")}, {"apiKey", "sk-test"}, {"model", "tiny"}}));
  EXPECT_EQ(answered, "LLM connection successful. Response: pong");
  ASSERT_EQ(endpoint.requests().size(), 1u);
  EXPECT_EQ(endpoint.requests()[0].headers.get("Authorization"), "Bearer sk-test");
  EXPECT_EQ(state(), json({{"active", ""}, {"models", json::array()}}));

  endpoint.on("POST", "/v1/chat/completions", quorix_test::FakeRoute{.status = 401, .body = "bad key"});
  EXPECT_TRUE(
      result(call("bram_model_test", json{{"baseUrl", endpoint.url("/v1")}, {"apiKey", "x"}, {"model", "m"}}))
          .contains("error"));
}

}  // namespace
