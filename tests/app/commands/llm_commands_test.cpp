// The connection test as the front-end runs it: through the dispatcher, against loopback
// chat-completions services, with the backend endpoint the engine has stored.
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/dispatcher.hpp"
#include "app/commands/registry.hpp"
#include "app/framework/state.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_http_server.hpp"

namespace {

using namespace quorix_app::commands;
using nlohmann::json;
using quorix_core::llm::LlmEndpoint;
using quorix_test::FakeHttpServer;
using quorix_test::FakeRoute;

FakeRoute reply(std::string content) {
  FakeRoute r;
  r.headers.add("Content-Type", "application/json");
  r.body =
      json{{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}})}}.dump();
  return r;
}

class TestLlmCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_all_commands(table_);
    stored_ = LlmEndpoint{backend_.url("/v1/llm"), "stored-key", "stored-model"};
    state_.resolved_llm_params = [this] { return stored_; };
    backend_.on("POST", "/v1/llm/chat/completions", reply("OK"));
    other_.on("POST", "/chat/completions", reply("OK"));
  }

  Outcome call(json args) {
    std::promise<Outcome> answer;
    auto got = answer.get_future();
    Dispatcher dispatcher(table_, runtime_, CommandContext{&state_});
    EXPECT_TRUE(dispatcher.dispatch_command(
        Call{"test_llm", Payload{std::move(args), {}}, [&](Outcome o) { answer.set_value(std::move(o)); }}));
    return got.get();
  }
  static json params(std::string base_url, std::string api_key, std::string model) {
    return json{{"params", {{"base_url", base_url}, {"api_key", api_key}, {"model", model}}}};
  }
  static std::string text(const Outcome& o) {
    return o ? std::get<nlohmann::ordered_json>(*o).get<std::string>() : "error: " + o.error();
  }

  FakeHttpServer backend_;
  FakeHttpServer other_;
  LlmEndpoint stored_;
  CommandTable table_;
  quorix_core::runtime::Runtime runtime_{"llm-commands-test", 2};
  quorix_app::AppState state_;
};

TEST_F(TestLlmCommandTest, EmptyFieldsComeFromTheStoredEndpointAndItsKeyStaysWithIt) {
  struct Case {
    const char* name;
    json args;
    FakeHttpServer* reached;
    const char* authorization;
    const char* model;
  };
  const std::string other = other_.url("");
  const Case cases[] = {
      {"all empty", params("", "", ""), &backend_, "Bearer stored-key", "stored-model"},
      {"only the model", params("", "", "my-model"), &backend_, "Bearer stored-key", "my-model"},
      {"stored address again", params(backend_.url("/v1/llm//"), "", ""), &backend_, "Bearer stored-key",
       "stored-model"},
      // "Bearer " with nothing after it; a server reads the value without its trailing blank.
      {"another host without a key", params(other, "", ""), &other_, "Bearer", "stored-model"},
      {"another host with its key", params(other, "its-key", "m"), &other_, "Bearer its-key", "m"},
  };
  for (const auto& c : cases) {
    const std::size_t before = c.reached->request_count();
    auto out = call(c.args);
    EXPECT_EQ(text(out), "LLM connection successful. Response: OK") << c.name;
    auto requests = c.reached->requests();
    ASSERT_EQ(requests.size(), before + 1) << c.name;
    const auto& r = requests.back();
    EXPECT_EQ(r.headers.get("authorization"), c.authorization) << c.name;
    const json body = json::parse(r.body);
    EXPECT_EQ(body["model"], c.model) << c.name;
  }
  // The fixed test request.
  const json body = json::parse(backend_.requests().front().body);
  EXPECT_EQ(body["max_tokens"], 16);
  EXPECT_EQ(body["temperature"], 0.0);
  EXPECT_EQ(body["top_p"], 1.0);
  EXPECT_EQ(body["thinking"]["type"], "disabled");
  EXPECT_EQ(body["messages"], json::parse(R"([{"content":"Reply with exactly: OK","role":"system"},
                                               {"content":"hi","role":"user"}])"));
  // The other host never saw the stored credential.
  for (const auto& r : other_.requests()) EXPECT_NE(r.headers.get("authorization"), "Bearer stored-key");
}

TEST_F(TestLlmCommandTest, ReplyIsCutToFiftyCharacters) {
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "\u4e2d";
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "\u4e2d";
  backend_.on("POST", "/v1/llm/chat/completions", reply(eighty));
  EXPECT_EQ(text(call(params("", "", ""))), "LLM connection successful. Response: " + fifty);
  backend_.on("POST", "/v1/llm/chat/completions", reply(" ok "));
  EXPECT_EQ(text(call(params("", "", ""))), "LLM connection successful. Response: ok");
}

TEST_F(TestLlmCommandTest, FailuresComeBackAsTheirDisplayText) {
  FakeRoute rejected;
  rejected.status = 401;
  rejected.body = R"({"error":"invalid key"})";
  backend_.on("POST", "/v1/llm/chat/completions", rejected);
  EXPECT_EQ(text(call(params("", "", ""))),
            R"(error: LLM correction failed: HTTP 401 Unauthorized: {"error":"invalid key"})");

  FakeRoute no_choices = reply("x");
  no_choices.body = R"({"object":"chat.completion"})";
  backend_.on("POST", "/v1/llm/chat/completions", no_choices);
  EXPECT_EQ(text(call(params("", "", ""))), "error: LLM correction failed: missing choices[0].message");

  // Nothing stored and nothing given: the request has no host to go to.
  state_.resolved_llm_params = nullptr;
  const std::string none = text(call(params("", "", "")));
  EXPECT_TRUE(none.starts_with("error: LLM correction failed: ")) << none;
  EXPECT_GT(none.size(), std::string("error: LLM correction failed: ").size());
}

TEST_F(TestLlmCommandTest, ArgumentsAreCheckedBeforeAnyRequest) {
  const auto missing = call(json{{"params", {{"base_url", ""}, {"api_key", ""}}}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("invalid args `params` for command `test_llm`: "))
      << missing.error();
  EXPECT_NE(missing.error().find("model"), std::string::npos) << missing.error();
  const auto absent = call(json::object());
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().starts_with("invalid args `params` for command `test_llm`: ")) << absent.error();
  EXPECT_EQ(backend_.request_count(), 0u);
}

}  // namespace
