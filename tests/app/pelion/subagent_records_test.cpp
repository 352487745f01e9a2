// The history message of a sub-agent task in a real history file: what each state writes,
// snapshots between turns, and the start-up repair of messages an ended process left running.
#include <gtest/gtest.h>

#include "app/commands/pelion/active_session.hpp"
#include "app/commands/pelion/subagent_records.hpp"
#include "core/bram_history/bram_history.hpp"
#include "core/runtime/clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace pr = quorix_app::commands::pelion::runtime;
namespace bh = quorix_core::bram_history;
namespace rt = quorix_core::runtime;
using nlohmann::json;

constexpr std::int64_t kNow = 1'800'000'000'123;

class SubagentRecords : public quorix_test::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    bh::reset_for_testing();
    pr::reset_active_session_for_testing();
    rt::set_clock_for_testing(&clock_);
  }
  void TearDown() override {
    pr::reset_active_session_for_testing();
    rt::set_clock_for_testing(nullptr);
    bh::reset_for_testing();
    TempHomeTest::TearDown();
  }
  static pr::PartsList parts_of(std::vector<json> parts) {
    auto list = std::make_shared<pr::Shared<std::vector<json>>>();
    list->value = std::move(parts);
    return list;
  }
  std::vector<bh::BramMessageRecord> rows(const std::string& owner) {
    auto got = bh::load(owner, 50, std::nullopt);
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::vector<bh::BramMessageRecord>{});
  }

  rt::ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::milliseconds(kNow))};
};

TEST_F(SubagentRecords, AnEmptyPartsListWritesThePlaceholderOfTheState) {
  const std::pair<const char*, const char*> cases[] = {
      {"streaming", "（正在执行…）"},
      {"cancelled", "（已取消）"},
      {"failed", "（任务失败，无输出）"},
      {"done", "（无文本输出）"},
  };
  for (const auto& [state, placeholder] : cases) {
    SCOPED_TRACE(state);
    pr::persist_subagent_record("conv", "s1", parts_of({}), state);
    auto got = rows("conv");
    ASSERT_EQ(got.size(), 1u);  // one message per session, replaced by every write
    const json part = {{"type", "text"}, {"id", "text-0"}, {"text", placeholder}, {"state", "done"}};
    EXPECT_EQ(got[0].msg_id, "sub-s1");
    EXPECT_EQ(got[0].role, "assistant");
    EXPECT_EQ(got[0].state, state);
    EXPECT_EQ(got[0].text, placeholder);
    EXPECT_EQ(got[0].created_at, kNow);
    EXPECT_EQ(got[0].payload, (json{{"id", "sub-s1"},
                                    {"role", "assistant"},
                                    {"parts", {part}},
                                    {"state", state},
                                    {"createdAt", kNow}}));
  }
}

TEST_F(SubagentRecords, TextPartsAreJoinedAndEveryPartIsKept) {
  const std::vector<json> parts = {
      {{"type", "text"}, {"id", "text-0"}, {"text", "first "}, {"state", "done"}},
      {{"type", "tool"},
       {"id", "tool-c1"},
       {"toolCallId", "c1"},
       {"name", "Read"},
       {"state", "output-available"}},
      {{"type", "text"}, {"id", "text-2"}, {"text", "second"}, {"state", "done"}},
  };
  pr::persist_subagent_record("conv", "s2", parts_of(parts), "done");
  pr::persist_subagent_record("", "s3", parts_of(parts), "done");
  auto got = rows("conv");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "first second");
  EXPECT_EQ(got[0].payload["parts"], json(parts));
  // No owner, no message anywhere.
  auto sessions = bh::list_sessions();
  ASSERT_TRUE(sessions.has_value());
  EXPECT_EQ(sessions->size(), 1u);
}

// Between a turn's end and the next turn a snapshot keeps the state the turn wrote; a session
// that is not the active one, or has no owner, gets no snapshot.
TEST_F(SubagentRecords, SnapshotsFollowTheTurns) {
  auto parts = parts_of({{{"type", "text"}, {"id", "text-0"}, {"text", "hi"}, {"state", "done"}}});
  pr::persist_streaming_snapshot("s4");
  EXPECT_TRUE(rows("conv").empty());
  ASSERT_EQ(pr::try_acquire_active("s4", "conv", "t", std::nullopt, nullptr, nullptr, parts), std::nullopt);
  pr::begin_turn_record("s4");
  pr::persist_streaming_snapshot("s4");
  EXPECT_EQ(rows("conv").at(0).state, "streaming");
  pr::end_turn_record("conv", "s4", parts, "done");
  pr::persist_streaming_snapshot("s4");
  EXPECT_EQ(rows("conv").at(0).state, "done");
  pr::begin_turn_record("s4");
  pr::persist_streaming_snapshot("s4");
  EXPECT_EQ(rows("conv").at(0).state, "streaming");
  pr::persist_exit_failed("s4");
  pr::persist_streaming_snapshot("s4");
  EXPECT_EQ(rows("conv").at(0).state, "failed");
  pr::clear_active("s4");
  pr::begin_turn_record("s4");
  pr::persist_streaming_snapshot("s4");
  EXPECT_EQ(rows("conv").at(0).state, "failed");

  pr::reset_active_session_for_testing();
  ASSERT_EQ(pr::try_acquire_active("s5", "", "t", std::nullopt, nullptr, nullptr, parts), std::nullopt);
  pr::persist_streaming_snapshot("s5");
  pr::persist_exit_failed("s5");
  EXPECT_EQ(rows("conv").size(), 1u);
}

TEST_F(SubagentRecords, StartUpMarksRunningSubAgentMessagesInterrupted) {
  quorix_test::LogCapture logs;
  pr::recover_stuck_subagents();
  EXPECT_TRUE(logs.matching("[pelion] recover").empty());

  auto parts = parts_of({});
  pr::persist_subagent_record("conv", "a", parts, "streaming");
  pr::persist_subagent_record("conv", "b", parts, "streaming");
  pr::persist_subagent_record("conv", "c", parts, "done");
  pr::recover_stuck_subagents();
  EXPECT_EQ(logs.matching("[pelion] recovered 2 interrupted sub-agent record(s) on startup").size(), 1u);
  std::map<std::string, std::string> states;
  for (const auto& r : rows("conv")) states[r.msg_id] = r.state;
  EXPECT_EQ(states, (std::map<std::string, std::string>{
                        {"sub-a", "interrupted"}, {"sub-b", "interrupted"}, {"sub-c", "done"}}));
  pr::recover_stuck_subagents();
  EXPECT_EQ(logs.matching("[pelion] recover").size(), 1u);
}

}  // namespace
