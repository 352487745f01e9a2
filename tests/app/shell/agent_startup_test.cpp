// The start-up's background work over a real task file and history database that an earlier
// process left behind: the first scheduled start must find that process's leftovers mended.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/agent_runtime_control.hpp"
#include "app/commands/pelion/subagent_records.hpp"
#include "app/framework/event_listeners.hpp"
#include "app/shell/setup.hpp"
#include "core/bram_history/bram_history.hpp"
#include "core/bram_tasks/store.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sqlite/connection.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace bt = quorix_core::bram_tasks;
namespace bh = quorix_core::bram_history;
namespace pr = quorix_app::commands::pelion::runtime;

// What the agent runtime saw of the earlier process's leftovers when a task was started.
struct SeenAtStart {
  std::string prompt;
  std::string leftover_message_state;
  std::optional<bt::RunStatus> leftover_run_status;
};

// An agent runtime that, at every start, looks at the earlier process's message and task run.
class LeftoverWitness final : public quorix_app::commands::AgentRuntimeControl {
 public:
  explicit LeftoverWitness(std::string orphan_task) : orphan_task_(std::move(orphan_task)) {}

  boost::asio::awaitable<std::expected<std::string, std::string>> start_task(
      std::string prompt, quorix_app::commands::RunPermissions) override {
    SeenAtStart seen{std::move(prompt), "", std::nullopt};
    if (auto rows = bh::load("conv-1", 10, std::nullopt); rows && !rows->empty())
      seen.leftover_message_state = rows->front().state;
    if (auto task = bt::get(orphan_task_); task && *task && (*task)->last_run)
      seen.leftover_run_status = (*task)->last_run->status;
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
    changed_.notify_all();
    co_return "sess-" + std::to_string(seen_.size());
  }
  boost::asio::awaitable<std::expected<void, std::string>> cancel_task(std::string) override {
    co_return std::expected<void, std::string>();
  }
  void restart() override {}
  std::optional<quorix_app::commands::ActiveOwner> current_active_owner() override { return std::nullopt; }

  std::optional<SeenAtStart> first_start() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, quorix_test::kWaitLimit, [&] { return !seen_.empty(); }))
      return std::nullopt;
    return seen_.front();
  }

 private:
  const std::string orphan_task_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SeenAtStart> seen_;
};

class AgentStartUp : public quorix_test::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    bt::reset_for_testing();
    bh::reset_for_testing();
    app_.emit = [](std::string_view, const nlohmann::ordered_json&) {};
    app_.listeners = std::make_shared<quorix_app::EventListeners>(runtime_);
  }
  void TearDown() override {
    runtime_.shutdown();
    quorix_app::commands::set_agent_runtime(nullptr);
    bt::reset_for_testing();
    bh::reset_for_testing();
    TempHomeTest::TearDown();
  }

  quorix_core::runtime::Runtime runtime_{"agent-startup", 2};
  quorix_app::AppHandle app_;
};

TEST_F(AgentStartUp, TheFirstScheduledStartFindsTheEarlierProcesssLeftoversMended) {
  // The earlier process ended during a task run whose message in a conversation still says
  // "streaming"; another task fell due while the application was closed.
  auto orphan = bt::create({"orphan", "do orphan", {}, bt::TaskTrigger::manual()}).value();
  ASSERT_TRUE(bt::mark_run_started(orphan.id, "dead", bt::utc_now()));
  ASSERT_TRUE(
      bt::create({"due", "do due", {}, bt::TaskTrigger::once(*bt::parse_rfc3339("2020-01-01T00:00:00Z"))}));
  pr::persist_subagent_record("conv-1", "dead", std::make_shared<pr::Shared<std::vector<nlohmann::json>>>(),
                              "streaming");
  bt::reset_for_testing();  // this process reads the task file afresh
  auto witness = std::make_shared<LeftoverWitness>(orphan.id);
  quorix_app::commands::set_agent_runtime(witness);

  // A slow disk: another writer holds the history database for a moment, so the repair has to
  // wait for it (readers are not held up). A scheduler already running would start the due
  // task meanwhile.
  std::promise<void> held;
  std::thread slow_database([&held] {
    auto other = quorix_core::sqlite::Connection::open(bh::db_path());
    const bool holding = other && other->exec("BEGIN IMMEDIATE");
    held.set_value();
    if (!holding) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)other->exec("ROLLBACK");
  });
  held.get_future().wait();

  quorix_test::LogCapture log;
  quorix_app::start_background_work(app_, runtime_, {.period = std::chrono::hours(1)});
  slow_database.join();

  // The scheduler's first check, at once, starts the due task: by then the run is closed and
  // the message no longer claims to be running.
  auto seen = witness->first_start();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->prompt, "do due");
  EXPECT_EQ(seen->leftover_message_state, "interrupted");
  EXPECT_EQ(seen->leftover_run_status, bt::RunStatus::Failed);

  // The task store starts before the records are repaired.
  const auto lines = log.lines();
  auto first_with = [&](std::string_view text) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return i;
    return lines.size();
  };
  const std::size_t store_started = first_with("bram_tasks: closed 1 run(s) an earlier process left running");
  const std::size_t records_repaired =
      first_with("[pelion] recovered 1 interrupted sub-agent record(s) on startup");
  ASSERT_LT(store_started, lines.size());
  ASSERT_LT(records_repaired, lines.size());
  EXPECT_LT(store_started, records_repaired);
}

}  // namespace
