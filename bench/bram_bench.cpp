// The agent history over 10,000 messages in 200 sessions, and saving a full tasks file.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/bram_history/bram_history.hpp"
#include "core/bram_tasks/store.hpp"

namespace {

namespace bh = quorix_core::bram_history;
namespace bt = quorix_core::bram_tasks;

constexpr int kSessions = 200;
constexpr int kPerSession = 50;

// A HOME of its own for the run, filled once; it goes away at exit.
class BramFixture {
 public:
  BramFixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorix-bram-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    setenv("HOME", dir_.c_str(), 1);
    bh::reset_for_testing();
    bt::reset_for_testing();
    // Filled in one transaction: upsert's own statements each sync the journal, which would
    // make the fill itself take minutes. The measured operations use the store's own calls.
    if (!bh::list_sessions()) std::abort();  // creates the file and the schema
    auto db = bh::BramHistoryDb::open(bh::db_path()).value();
    if (!db.connection().exec("BEGIN")) std::abort();
    for (int s = 0; s < kSessions; ++s)
      for (int m = 0; m < kPerSession; ++m) {
        if (!db.upsert(message(s, m))) std::abort();
      }
    if (!db.connection().exec("COMMIT")) std::abort();
  }
  ~BramFixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static bh::BramMessageRecord message(int session, int n) {
    bh::BramMessageRecord r;
    r.session_id = "session-" + std::to_string(session);
    r.msg_id = r.session_id + "-msg-" + std::to_string(n);
    r.role = n % 2 == 0 ? "user" : "assistant";
    r.created_at = 1'700'000'000'000 + session * 100'000 + n;
    r.state = "done";
    r.text =
        "message " + std::to_string(n) + " about the weather report of session " + std::to_string(session);
    r.payload = {{"id", r.msg_id}, {"parts", {{{"type", "text"}, {"text", r.text}}}}};
    return r;
  }

 private:
  std::filesystem::path dir_;
};

BramFixture& fixture() {
  static BramFixture f;
  return f;
}

void BM_BramUpsertReplace(benchmark::State& state) {
  fixture();
  auto record = BramFixture::message(7, 3);
  for (auto _ : state) {
    record.text += "x";
    if (!bh::upsert(record)) state.SkipWithError("upsert failed");
  }
}
BENCHMARK(BM_BramUpsertReplace)->Unit(benchmark::kMicrosecond);

void BM_BramLoadPage(benchmark::State& state) {
  fixture();
  for (auto _ : state) {
    auto page = bh::load("session-100", 20, bh::Cursor{1'700'010'000'030, 1'000'000});
    if (!page || page->size() != 20) state.SkipWithError("load failed");
  }
}
BENCHMARK(BM_BramLoadPage)->Unit(benchmark::kMicrosecond);

void BM_BramSearchSessions(benchmark::State& state) {
  fixture();
  for (auto _ : state) {
    auto found = bh::search_sessions("session 150");
    if (!found || found->size() != 1) state.SkipWithError("search failed");
  }
}
BENCHMARK(BM_BramSearchSessions)->Unit(benchmark::kMillisecond);

void BM_BramTasksSave(benchmark::State& state) {
  fixture();
  bt::BramTasksFile file;
  for (int t = 0; t < 50; ++t) {
    bt::BramTask task;
    task.id = "tsk_" + std::to_string(t);
    task.name = "task " + std::to_string(t);
    task.instruction = "summarise the mail of the morning and list what needs an answer";
    task.trigger = bt::TaskTrigger::recurring("0 0 8 * * Mon,Wed,Fri *");
    for (int r = 0; r < 20; ++r)
      task.runs.push_back(bt::RunRecord{"sess-" + std::to_string(r), bt::utc_now(), bt::utc_now(),
                                        bt::RunStatus::Success, "a summary of what the run did",
                                        std::nullopt});
    file.tasks.push_back(std::move(task));
  }
  for (auto _ : state) {
    if (!bt::save_to_disk(file)) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_BramTasksSave)->Unit(benchmark::kMillisecond);

}  // namespace
