// The session commands as the front-end calls them.
#include <gtest/gtest.h>

#include "app/commands/session.hpp"
#include "tests/app/commands/command_fixture.hpp"
#include "tests/support/recording_sessions.hpp"

namespace {

using Lines = std::vector<std::string>;
using quorix_app::commands::session::HIDE_GENERATION;

class SessionCommandsTest : public quorix_test::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    quorix_test::record_events(handle_, journal_);
    handle_.state = &state_;
    app_ = &handle_;
  }
  quorix_app::AppHandle handle_;
  quorix_test::Journal journal_;
};

// A context that cannot be read, or a window for the level that the application does not have.
TEST_F(SessionCommandsTest, ArgumentsThatCannotBeTakenFailBeforeAnythingStarts) {
  const auto hide_before = HIDE_GENERATION.load();
  const nlohmann::json calls[] = {
      {{"mode", "transcript"}, {"context", {{"text_insertion_point", nullptr}}}},  // no active_app
      {{"mode", "transcript"}, {"context", {{"active_app", "not an object"}}}},
      {{"mode", "transcript"}, {"level_window", "no-such-window"}},
      {{"mode", "transcript"}, {"level_window", 7}},
  };
  for (const auto& args : calls) {
    SCOPED_TRACE(args.dump());
    auto answer = call("session_begin", args);
    ASSERT_FALSE(answer.has_value());
    EXPECT_FALSE(answer.error().empty());
  }
  EXPECT_EQ(HIDE_GENERATION.load(), hide_before);
  EXPECT_TRUE(journal_.lines().empty());
}

TEST_F(SessionCommandsTest, EndCancelAndSwitchAnswerNullAndReportTheirEvents) {
  {
    auto lock = quorix_app::lock_or_recover(state_.engine_mutex);
    auto config = state_.engine->config();
    config.modes.translation_target_language = "Deutsch";
    ASSERT_TRUE(state_.engine->update_config(config));
  }
  ASSERT_TRUE(call("session_end", nlohmann::json::object()).has_value());
  ASSERT_TRUE(call("session_cancel", nlohmann::json::object()).has_value());
  ASSERT_TRUE(call("session_switch_mode", nlohmann::json{{"mode", "translation"}}).has_value());
  EXPECT_EQ(journal_.lines(),
            (Lines{R"(session:state-changed "idle")", R"(session:state-changed "idle")",
                   R"(session:mode "translation")", R"(session:translation-target "Deutsch")"}));
  EXPECT_FALSE(call("session_switch_mode", nlohmann::json::object()).has_value());
}

}  // namespace
