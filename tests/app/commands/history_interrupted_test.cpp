// The real executable, killed with SIGKILL at random moments while the hub imports dictionaries
// and corrects a dictation: after every kill the store holds the state before or after the
// call in flight, never a mixture.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/history/history_db.hpp"
#include "tests/support/built_programs.hpp"
#include "tests/support/kill_rounds.hpp"
#include "tests/support/bridge_page.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using nlohmann::json;
using quorix_core::history::HistoryDb;
using namespace std::chrono_literals;

using quorix_test::kKillRounds;
using quorix_test::kKillRoundsBudget;
using quorix_test::kLeastKillRounds;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// What the store holds after a kill: the dictionary's terms (sorted) and the corrected record's
// edited text with the number of corrections tracked for it.
struct Stored {
  std::vector<std::string> terms;
  std::optional<std::string> edited_text;
  std::int64_t corrections = 0;
};

Stored read_store(const std::filesystem::path& file, std::int64_t id) {
  auto db = HistoryDb::open(file);  // a new connection recovers what the log committed
  EXPECT_TRUE(db) << db.error().message();
  Stored out;
  if (!db) return out;
  auto terms = db->connection().prepare("SELECT term FROM dictionary ORDER BY term");
  while (terms && terms->step().value_or(false)) out.terms.push_back(terms->text(0).value());
  auto record = db->get_history_record(id);
  EXPECT_TRUE(record && *record);
  if (record && *record) out.edited_text = (*record)->edited_text;
  const quorix_core::sqlite::Value values[] = {id};
  out.corrections =
      quorix_core::sqlite::query_int64_row(
          db->connection(),
          "SELECT COUNT(*) FROM edit_tracks WHERE history_id = ?1 AND trigger_type = 'manual_correction'",
          values, 1)
          .value()[0];
  return out;
}

std::string correction(std::int64_t n) { return "corrected text " + std::to_string(n); }

TEST(HistoryInterrupted, ImportsAndCorrectionsKilledMidWayLeaveTheOldOrTheNewState) {
  quorix_test::TempDir home;
  const auto data_dir = home.path() / ".quorix";
  const auto file = data_dir / "history.db";

  // Two lists that share some terms, long enough that writing one takes a while.
  std::vector<std::string> lists[2];
  for (int i = 0; i < 800; ++i) {
    lists[0].push_back(i % 10 ? "alpha " + std::to_string(i) : "shared " + std::to_string(i));
    lists[1].push_back(i % 10 ? "beta " + std::to_string(i) : "shared " + std::to_string(i));
  }
  const std::vector<std::string> expected[2] = {sorted(lists[0]), sorted(lists[1])};

  std::int64_t id = 0;
  {
    auto db = HistoryDb::open(file).value();
    quorix_core::history::NewHistoryRecord r;
    r.timestamp = 1'700'000'000;
    r.mode = "transcript";
    r.asr_text = "recognised text";
    r.refined_text = "refined text";
    id = db.insert_history(r).value();
    ASSERT_TRUE(db.replace_dictionary({}, lists[0]));
  }

  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  int list = 0;                  // the list the store holds
  std::int64_t corrections = 0;  // corrections the store holds

  const auto began = std::chrono::steady_clock::now();
  for (int round = 0; round < kKillRounds; ++round) {
    if (round >= kLeastKillRounds && std::chrono::steady_clock::now() - began > kKillRoundsBudget) break;
    SCOPED_TRACE("round " + std::to_string(round));
    quorix_test::ChildProcess app(quorix_test::quorix_executable(), {"--headless"}, home.path(),
                                  home.path() / "app.log");
    auto bridge = quorix_test::wait_for_bridge(data_dir, app);
    ASSERT_TRUE(bridge) << quorix_test::read_text_file(home.path() / "app.log");
    quorix_test::BridgePage hub(bridge->port, bridge->token, "hub");

    // The killer lets a random number of calls finish, then picks a random moment inside the
    // calls that follow.
    const int answers_before_kill = static_cast<int>(rng() % 4);
    const auto kill_after = std::chrono::microseconds(rng() % 30'000);
    std::mutex mutex;
    std::condition_variable answered_cv;
    int answered = 0;
    std::thread killer([&] {
      {
        std::unique_lock lock(mutex);
        answered_cv.wait_for(lock, 60s, [&] { return answered >= answers_before_kill; });
      }
      std::this_thread::sleep_for(kill_after);  // the kill moment itself, not a wait for an event
      app.signal(SIGKILL);
    });
    auto note_answer = [&] {
      std::lock_guard lock(mutex);
      ++answered;
      answered_cv.notify_all();
    };

    // Calls until the connection dies with the process; each answered call is committed.
    try {
      for (bool failed = false; !failed;) {
        const int next = 1 - list;
        auto imported = hub.invoke("import_dictionary", {{"entries", lists[next]}});
        if (!imported.contains("ok")) {
          ADD_FAILURE() << imported.dump();
          break;
        }
        list = next;
        note_answer();
        auto corrected =
            hub.invoke("correct_history", {{"id", id}, {"correctedText", correction(corrections + 1)}});
        failed = !corrected.contains("ok");
        if (failed)
          ADD_FAILURE() << corrected.dump();
        else
          ++corrections;
        note_answer();
      }
    } catch (const std::exception&) {
      // The socket closed under the call in flight.
    }
    killer.join();
    ASSERT_EQ(app.wait(60s), 128 + SIGKILL);

    const Stored stored = read_store(file, id);
    // The dictionary is one of the two lists whole: the one last answered, or the one in flight.
    const bool old_list = stored.terms == expected[list];
    const bool new_list = stored.terms == expected[1 - list];
    ASSERT_TRUE(old_list || new_list) << stored.terms.size() << " terms, neither list";
    if (new_list) list = 1 - list;
    // The record and its track moved together: n tracked corrections, the text of the n-th.
    ASSERT_TRUE(stored.corrections == corrections || stored.corrections == corrections + 1)
        << stored.corrections;
    corrections = stored.corrections;
    EXPECT_EQ(stored.edited_text, corrections == 0 ? std::nullopt : std::optional(correction(corrections)));
  }
}

}  // namespace
