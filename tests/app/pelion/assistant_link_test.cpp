// The voice assistant's link to the agent runtime, with nothing running: turns read from a real
// history file, tasks saved to a real task file, and the task operations answering that no task
// runs. (A task started through the link runs end to end in the agent workspace's browser test.)
#include <gtest/gtest.h>

#include "app/commands/assistant/agent_link.hpp"
#include "app/commands/pelion/active_session.hpp"
#include "app/commands/pelion/assistant_link.hpp"
#include "core/bram_history/bram_history.hpp"
#include "core/bram_tasks/store.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace as = quorix_app::commands::assistant;
namespace bh = quorix_core::bram_history;
namespace bt = quorix_core::bram_tasks;

class AssistantLink : public quorix_test::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    bh::reset_for_testing();
    bt::reset_for_testing();
    quorix_app::commands::pelion::runtime::reset_active_session_for_testing();
    quorix_app::commands::pelion::install_assistant_link();
  }
  void TearDown() override {
    as::set_agent_link(nullptr);
    bt::reset_for_testing();
    bh::reset_for_testing();
    TempHomeTest::TearDown();
  }
};

TEST_F(AssistantLink, TurnsComeFromTheConversationsHistory) {
  const auto add = [](std::string session, std::string id, std::string role, std::int64_t at,
                      std::string text) {
    bh::BramMessageRecord r;
    r.session_id = std::move(session);
    r.msg_id = std::move(id);
    r.role = std::move(role);
    r.created_at = at;
    r.state = "done";
    r.text = std::move(text);
    r.payload = nlohmann::json::object();
    ASSERT_TRUE(bh::upsert(r));
  };
  add("conv-1", "u-1", "user", 10, "整理桌面");
  add("conv-1", "a-1", "assistant", 20, "好的");
  add("conv-2", "u-2", "user", 30, "别的对话");
  auto turns = as::agent_link()->recent_turns("conv-1", 10);
  ASSERT_TRUE(turns) << turns.error();
  ASSERT_EQ(turns->size(), 2u);
  EXPECT_EQ((*turns)[0].role, "user");
  EXPECT_EQ((*turns)[0].text, "整理桌面");
  EXPECT_EQ((*turns)[1].role, "assistant");
  EXPECT_EQ((*turns)[1].text, "好的");
}

TEST_F(AssistantLink, AScheduledTaskLandsInTheTaskStore) {
  bt::AgentCreateArgs args;
  args.name = "晨报";
  args.instruction = "汇总新闻";
  args.schedule_kind = "daily";
  args.time = "08:30";
  auto created = as::agent_link()->create_scheduled_task(args);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->name, "晨报");
  EXPECT_TRUE(created->next_run_at.is_string());
  auto listed = bt::list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, created->id);
  EXPECT_EQ((*listed)[0].trigger, bt::TaskTrigger::recurring("0 30 8 * * * *"));

  args.schedule_kind = "hourly";  // the store's own refusal reaches the assistant
  auto refused = as::agent_link()->create_scheduled_task(args);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "未知 schedule_kind: hourly");
}

TEST_F(AssistantLink, WithNoTaskRunningNothingIsCancelledAnsweredOrReplied) {
  auto link = as::agent_link();
  EXPECT_EQ(link->cancel_active().kind, as::CancelOutcome::Kind::NotRunning);
  EXPECT_FALSE(link->query_active_progress());
  EXPECT_FALSE(link->current_active_owner());
  EXPECT_FALSE(link->current_active_sid());
  EXPECT_FALSE(link->reply(quorix_app::AppHandle{}, "继续"));
  EXPECT_FALSE(link->answer_question("sess-1", "allow"));
}

}  // namespace
