// The one sub-agent session slot: claims, eviction, reply windows and their timers.
#include <gtest/gtest.h>

#include "app/commands/pelion/active_session.hpp"
#include "app/commands/pelion/settings.hpp"
#include "core/runtime/oneshot.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/recorded_events.hpp"

namespace {

namespace pr = quorix_app::commands::pelion::runtime;
namespace pel = quorix_app::commands::pelion;
namespace acp = quorix_core::acp;
namespace oneshot = quorix_core::runtime::oneshot;

class ActiveSlot : public ::testing::Test {
 protected:
  void SetUp() override {
    pr::reset_active_session_for_testing();
    saved_ = pel::pelion_timings();
    app_.emit = [this](std::string_view e, const nlohmann::json& p) { events_.record(e, p); };
  }
  void TearDown() override {
    pr::reset_active_session_for_testing();
    pel::set_pelion_timings(saved_);
  }
  static std::optional<pr::BusySession> claim(const std::string& id, const std::string& task = "t") {
    return pr::try_acquire_active(id, "owner-" + id, task, std::nullopt,
                                  std::make_shared<pr::Shared<std::string>>(),
                                  std::make_shared<pr::Shared<std::optional<std::string>>>(),
                                  std::make_shared<pr::Shared<std::vector<nlohmann::json>>>());
  }
  // A question waiting in the session; its receiver tells how it was answered.
  oneshot::Receiver<acp::RequestPermissionResponse> add_question(const std::string& id, std::uint64_t qid,
                                                                 pel::TaskHandle timeout = {}) {
    auto state = std::make_shared<oneshot::State<acp::RequestPermissionResponse>>();
    std::optional<pr::PendingQuestion> q(pr::PendingQuestion{
        {}, timeout, qid, std::make_shared<oneshot::Sender<acp::RequestPermissionResponse>>(state)});
    std::string active;
    EXPECT_EQ(pr::register_pending(id, q, active), pr::RegisterResult::Ok);
    return oneshot::Receiver<acp::RequestPermissionResponse>(state);
  }
  static bool answered_cancelled(oneshot::Receiver<acp::RequestPermissionResponse>& rx) {
    quorix_core::runtime::Runtime rt("slot", 1);
    auto got = quorix_test::block_on_within(rt, rx.recv());
    return got && std::holds_alternative<acp::PermissionCancelled>(got->outcome.value);
  }

  pel::PelionTimings saved_;
  quorix_test::RecordedEvents events_;
  quorix_app::AppHandle app_;
};

TEST_F(ActiveSlot, ClaimWhileRunningIsBusyAndLeavesTheSession) {
  EXPECT_EQ(claim("s1", "first"), std::nullopt);
  EXPECT_EQ(claim("s2", "second"), (pr::BusySession{"s1", "first"}));
  EXPECT_EQ(pr::current_session_id(), "s1");
  EXPECT_EQ(pr::current_active_sid(), pr::current_session_id());
  EXPECT_EQ(pr::current_active_task(), "first");
  EXPECT_EQ(pr::peek_busy(), (pr::BusySession{"s1", "first"}));
}

TEST_F(ActiveSlot, ClaimEvictsASessionWaitingForReplyAndCancelsItsQuestion) {
  ASSERT_EQ(claim("s1"), std::nullopt);
  pel::TaskHandle question_timer, dispatcher;
  auto rx = add_question("s1", 7, question_timer);
  pr::set_dispatcher_handle("s1", dispatcher);
  ASSERT_TRUE(pr::enter_reply_window(app_, "s1"));
  EXPECT_EQ(pr::peek_busy(), std::nullopt);  // waiting for a reply is not busy
  EXPECT_EQ(pr::current_active_owner(), (std::pair<std::string, bool>{"owner-s1", true}));

  EXPECT_EQ(claim("s2"), std::nullopt);
  EXPECT_EQ(pr::current_session_id(), "s2");
  EXPECT_TRUE(answered_cancelled(rx));
  EXPECT_TRUE(question_timer.aborted());
  EXPECT_TRUE(dispatcher.aborted());
  EXPECT_TRUE(events_.got.empty());
}

TEST_F(ActiveSlot, SessionKeyedOperationsIgnoreOtherSessions) {
  ASSERT_EQ(claim("s1"), std::nullopt);
  pr::clear_active("s10");
  EXPECT_EQ(pr::current_session_id(), "s1");
  EXPECT_EQ(pr::current_summary_buf("s"), std::nullopt);
  EXPECT_EQ(pr::current_parts_and_owner("s1x"), std::nullopt);
  ASSERT_TRUE(pr::current_parts_and_owner("s1").has_value());
  EXPECT_EQ(pr::current_parts_and_owner("s1")->second, "owner-s1");
  EXPECT_FALSE(pr::enter_reply_window(app_, "other"));

  pr::clear_active("s1");
  EXPECT_EQ(pr::current_session_id(), std::nullopt);
  pel::TaskHandle late;
  pr::set_dispatcher_handle("s1", late);
  EXPECT_TRUE(late.aborted());
}

TEST_F(ActiveSlot, OnlyTheLatestWindowExpires) {
  ASSERT_EQ(claim("s1"), std::nullopt);
  ASSERT_TRUE(pr::enter_reply_window(app_, "s1"));  // the default, long window
  pel::set_pelion_timings(
      {std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::milliseconds(20)});
  ASSERT_TRUE(pr::enter_reply_window(app_, "s1"));
  // The replaced window can no longer fire; the new one clears the session once.
  ASSERT_TRUE(events_.wait_for(std::string(pr::kReplyWindowExpiredEvent), 1));
  EXPECT_EQ(events_.named(std::string(pr::kReplyWindowExpiredEvent)),
            (std::vector<nlohmann::json>{{{"session_id", "s1"}}}));
  EXPECT_EQ(pr::current_session_id(), std::nullopt);
}

TEST_F(ActiveSlot, StaleWindowIdsNeverClear) {
  ASSERT_EQ(claim("s1"), std::nullopt);
  ASSERT_TRUE(pr::enter_reply_window(app_, "s1"));
  // Whatever the live window's id, the ids below it and 0 are stale.
  auto progress = pr::query_active_progress();
  ASSERT_TRUE(progress.has_value());
  EXPECT_TRUE(progress->awaiting_reply);
  EXPECT_FALSE(pr::expire_reply_window("s1", 0));
  EXPECT_FALSE(pr::expire_reply_window("s2", 1));
  EXPECT_EQ(pr::current_session_id(), "s1");
}

TEST_F(ActiveSlot, TakingTheReplyMakesTheSessionBusyAgain) {
  auto summary = std::make_shared<pr::Shared<std::string>>();
  summary->value = "trace";
  ASSERT_EQ(pr::try_acquire_active("s1", "", "task", std::nullopt, summary, nullptr, nullptr), std::nullopt);
  ASSERT_TRUE(pr::enter_reply_window(app_, "s1"));
  auto taken = pr::take_awaiting_reply_session();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->first, "s1");
  EXPECT_EQ(taken->second, summary);  // the same buffer, not a copy
  EXPECT_EQ(pr::peek_busy(), (pr::BusySession{"s1", "task"}));
  EXPECT_EQ(pr::current_active_owner(), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(pr::take_awaiting_reply_session(), std::nullopt);

  // A later window of the same session still expires; the taken one never fired.
  pel::set_pelion_timings(
      {std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::milliseconds(20)});
  ASSERT_TRUE(pr::enter_reply_window(app_, "s1"));
  ASSERT_TRUE(events_.wait_for(std::string(pr::kReplyWindowExpiredEvent), 1));
  EXPECT_EQ(events_.named(std::string(pr::kReplyWindowExpiredEvent)).size(), 1u);
}

TEST_F(ActiveSlot, DialogRebindingAndProgressSnapshot) {
  auto [first, first_rx] = quorix_core::dialog::dialog_queue();
  auto [second, second_rx] = quorix_core::dialog::dialog_queue();
  auto plan = std::make_shared<pr::Shared<std::optional<std::string>>>();
  plan->value = "1. read";
  ASSERT_EQ(pr::try_acquire_active("s1", "", "task", first, nullptr, plan, nullptr), std::nullopt);
  pr::rebind_active_dialog(second);
  pr::current_active_dialog()->inject_context("hello", "system", false, false, false);
  EXPECT_FALSE(first_rx.try_recv().has_value());
  auto got = second_rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<quorix_core::dialog::InjectContext>(*got).content, "hello");
  auto progress = pr::query_active_progress();
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(progress->plan_snapshot, "1. read");
  EXPECT_FALSE(progress->awaiting_reply);
}

}  // namespace
