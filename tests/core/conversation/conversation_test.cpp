#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/conversation/store.hpp"
#include "core/conversation/user_context.hpp"

namespace {

using namespace quorix_core::conversation;

std::vector<std::string> texts(const std::vector<ConversationTurn>& turns) {
  std::vector<std::string> out;
  for (const auto& t : turns) out.push_back(t.text);
  return out;
}

TEST(ConversationStore, KeepsTheLastTwentyTurnsOldestFirst) {
  auto store = ConversationStore::create();
  std::vector<std::string> expected;
  for (int i = 1; i <= 25; ++i) {
    store->record(i % 2 ? TurnRole::User : TurnRole::Bot, "turn " + std::to_string(i));
    if (i > 5) expected.push_back("turn " + std::to_string(i));
  }
  const auto turns = store->snapshot();
  EXPECT_EQ(texts(turns), expected);
  EXPECT_EQ(turns.front().role, TurnRole::Bot);  // turn 6
  EXPECT_EQ(turns.back().role, TurnRole::User);  // turn 25
  store->clear();
  EXPECT_EQ(store->size(), 0u);
}

TEST(ConversationStore, TrimsAndIgnoresBlankTurnsAndStampsTheTime) {
  ConversationStore store;
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  store.record_user("   ");
  store.record_bot("\u3000\n\t");
  EXPECT_EQ(store.size(), 0u);
  store.record_user("\u3000 你好 \n");
  store.record_bot(" line one\nline two ");
  const auto turns = store.snapshot();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0], (ConversationTurn{"你好", turns[0].at, TurnRole::User}));
  EXPECT_EQ(turns[1].text, "line one\nline two");
  EXPECT_EQ(turns[1].role, TurnRole::Bot);
  EXPECT_GE(turns[0].at, before);
}

TEST(ConversationStore, ConcurrentRecordersNeverExceedTheCapacity) {
  auto store = ConversationStore::create();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([store, t] {
      for (int i = 0; i < 500; ++i) store->record_user("t" + std::to_string(t) + " " + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(store->size(), ConversationStore::kCapacity);
  // Each thread's own turns stay in the order it recorded them.
  std::vector<int> last(4, -1);
  for (const auto& turn : store->snapshot()) {
    const int t = turn.text[1] - '0';
    const int i = std::stoi(turn.text.substr(3));
    EXPECT_GT(i, last[t]);
    last[t] = i;
  }
}

TEST(UserContextBundle, RendersTheFullBlock) {
  UserContextBundle bundle;
  bundle.nickname = "Mia";
  bundle.primary_language = "zh-CN";
  bundle.timezone = "Asia/Shanghai";
  bundle.recent_turns = {{"打开日历", 1, TurnRole::User}, {"Done.\nAnything else?", 2, TurnRole::Bot}};
  bundle.focus = FocusContext{"Notes", "Todo", "buy milk"};
  EXPECT_EQ(bundle.render(),
            "User context (read this before acting on the task):\n"
            "\n"
            "Identity:\n"
            "- nickname: Mia\n"
            "- primary_language: zh-CN\n"
            "- timezone: Asia/Shanghai\n"
            "\n"
            "Recent conversation (oldest → newest):\n"
            "- user: 打开日历\n"
            "- bot: Done.\n"
            "Anything else?\n"
            "\n"
            "Current focus:\n"
            "- app: Notes\n"
            "- window: Todo\n"
            "- selected_text: buy milk");
}

TEST(UserContextBundle, LeavesOutEmptyPartsAndSections) {
  struct Case {
    const char* name;
    UserContextBundle bundle;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"nothing", {}, ""});
  {
    UserContextBundle b;
    b.nickname = "";
    cases.push_back({"only an empty nickname", b, ""});
  }
  {
    UserContextBundle b;
    b.focus = FocusContext{"Mail", std::nullopt, ""};
    cases.push_back({"only a focus app", b,
                     "User context (read this before acting on the task):\n\nCurrent focus:\n- app: Mail"});
  }
  {
    UserContextBundle b;
    b.focus = FocusContext{};
    cases.push_back({"empty focus group", b, ""});
  }
  {
    UserContextBundle b;
    b.timezone = "UTC";
    b.recent_turns = {{"hi", 0, TurnRole::User}};
    cases.push_back({"timezone and a turn", b,
                     "User context (read this before acting on the task):\n\nIdentity:\n- timezone: UTC\n\n"
                     "Recent conversation (oldest → newest):\n- user: hi"});
  }
  for (const auto& c : cases) EXPECT_EQ(c.bundle.render(), c.expected) << c.name;
}

}  // namespace
