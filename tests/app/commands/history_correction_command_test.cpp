#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands/registry.hpp"
#include "app/framework/state.hpp"
#include "core/history/history_db.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/app/commands/command_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quorix_app::commands;
using nlohmann::json;
namespace log = quorix_core::runtime::log;

class CorrectHistoryCommandTest : public quorix_test::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    if (HasFatalFailure()) return;
    quorix_core::history::NewHistoryRecord r;
    r.timestamp = 1700000000;
    r.mode = "transcript";
    r.asr_text = "meet corix";
    r.refined_text = "Meet Corix.";
    id_ = state_.engine->history_db().insert_history(r).value();
    log::init(
        [this](std::string_view line) {
          std::lock_guard lock(lines_mutex_);
          lines_.emplace_back(line);
        },
        "info", nullptr);
  }
  void TearDown() override {
    log::init({}, "info", stderr);
    CommandFixture::TearDown();
  }

  Outcome correct(json args) { return call("correct_history", std::move(args)); }

  void point_at_model() {
    state_.resolved_llm_params = [this] {
      return quorix_core::llm::LlmEndpoint{model_.url("/v1"), "test-key", "m"};
    };
  }

  std::int64_t count(const std::string& trigger) {
    std::lock_guard lock(state_.engine_mutex);
    auto stmt = state_.engine->history_db().connection().prepare(
        "SELECT count(*) FROM edit_tracks WHERE trigger_type = ?1");
    stmt->bind_text(1, trigger);
    stmt->step();
    return stmt->int64(0).value();
  }

  bool logged(std::string_view needle) {
    std::lock_guard lock(lines_mutex_);
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

  // Polls for an outcome of the background extraction; the command itself never waits for it.
  template <typename Pred>
  bool eventually(Pred pred) {
    for (int i = 0; i < 500; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static std::string reply(std::string content) {
    return json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
  }

  quorix_test::FakeHttpServer model_;
  std::int64_t id_ = 0;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

TEST_F(CorrectHistoryCommandTest, UnknownRecordFailsAndNothingIsAsked) {
  point_at_model();
  auto out = correct({{"id", 42}, {"correctedText", "x"}});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "history record 42 not found");
  EXPECT_EQ(count("manual_correction"), 0);
  EXPECT_EQ(model_.request_count(), 0u);
}

TEST_F(CorrectHistoryCommandTest, WithoutAModelTheCorrectionIsStoredAndNoExtractionRuns) {
  auto out = correct({{"id", id_}, {"correctedText", "Meet Quorix."}});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_TRUE(std::get<nlohmann::ordered_json>(*out).is_null());
  EXPECT_EQ(count("manual_correction"), 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(model_.request_count(), 0u);
}

TEST_F(CorrectHistoryCommandTest, TermsOfTheReplyAreRecordedEvenWhenItCallsTheEditInvalid) {
  point_at_model();
  quorix_test::FakeRoute answer;
  answer.headers.set("Content-Type", "application/json");
  answer.body = reply(R"({"is_valid_correction":false,"terms":[{"term":"Quorix","original":"Corix"}]})");
  model_.on("POST", "/v1/chat/completions", answer);
  auto out = correct({{"id", id_}, {"correctedText", "Meet Quorix."}});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_TRUE(eventually([&] { return count("llm_word_extraction") == 1; }));
  auto sent = json::parse(model_.requests().at(0).body);
  EXPECT_EQ(sent["max_tokens"], 256);
  EXPECT_NE(sent["messages"][1]["content"].get<std::string>().find("AI output: \"Meet Corix.\""),
            std::string::npos);
}

TEST_F(CorrectHistoryCommandTest, AFailedModelCallIsLoggedAndWritesNothingMore) {
  point_at_model();
  quorix_test::FakeRoute busy;
  busy.status = 500;
  busy.body = "busy";
  model_.on("POST", "/v1/chat/completions", busy);
  ASSERT_TRUE(correct({{"id", id_}, {"correctedText", "Meet Quorix."}}).has_value());
  EXPECT_TRUE(eventually([&] {
    return logged(
        "[History/LLM] extraction failed: LLM correction failed: HTTP 500 Internal Server Error: busy");
  }));
  EXPECT_EQ(count("llm_word_extraction"), 0);
  EXPECT_FALSE(logged("test-key"));
}

}  // namespace
