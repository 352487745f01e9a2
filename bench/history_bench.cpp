#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/history/dictionary.hpp"
#include "core/history/history_db.hpp"
#include "core/sqlite/transaction.hpp"

namespace {

using quorix_core::history::HistoryDb;

constexpr int kRows = 100'000;
constexpr int kTerms = 5'000;

// One history of 100,000 dictations and 5,000 dictionary terms, built once per run in a
// temporary folder that goes away at exit.
class HistoryFixture {
 public:
  HistoryFixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorix-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    db_.emplace(HistoryDb::open(dir_ / "history.db").value());
    fill();
  }
  ~HistoryFixture() {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  HistoryDb& db() { return *db_; }

 private:
  void fill() {
    std::mt19937_64 rng(42);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const char* modes[] = {"transcript", "translate", "polish", "email", "command"};
    auto& conn = db_->connection();
    auto tx = quorix_core::sqlite::Transaction::begin(conn).value();
    for (int i = 0; i < kRows; ++i) {
      quorix_core::history::NewHistoryRecord r;
      r.timestamp = now - static_cast<std::int64_t>(rng() % (365 * 86400));
      r.duration_ms = 1000 + static_cast<std::int64_t>(rng() % 30000);
      r.mode = modes[rng() % 5];
      std::string text;
      for (int w = 0; w < 12; ++w) text += "word" + std::to_string(rng() % 5000) + " ";
      r.asr_text = text;
      r.refined_text = text;
      r.char_count = static_cast<std::int32_t>(text.size());
      r.word_count = 12;
      const auto app = rng() % 30;
      r.focused_app_name = "App " + std::to_string(app);
      r.focused_app_bundle_id = "com.example.app" + std::to_string(app);
      r.focused_window_title = "Window";
      r.context_json = R"({"app":"x","field":"y"})";
      const auto id = db_->insert_history(r).value();
      if (rng() % 20 == 0) {  // one dictation in twenty was edited afterwards
        (void)db_->update_edited_text(id, "edited " + std::to_string(rng() % 2000), false);
      }
    }
    for (int t = 0; t < kTerms; ++t) {
      const std::string term = "term" + std::to_string(t);
      (void)db_->add_dictionary_entry(term,
                                      t % 3 == 0 ? std::optional<std::string>("auto_llm") : std::nullopt);
      if (t % 10 == 0) {
        for (int k = 0; k < 6; ++k) (void)db_->record_word_harmed(term, "dictionary");
        (void)db_->record_word_helped(term, "dictionary");
      }
    }
    (void)tx.commit();
  }

  std::filesystem::path dir_;
  std::optional<HistoryDb> db_;
};

HistoryFixture& fixture() {
  static HistoryFixture f;
  return f;
}

// The database work of one dictation start: the ineffective words taken out of the ordered
// dictionary and the recent correction examples. The engine loads the ordered dictionary when
// it starts and when the settings change, not per dictation; the usage of the words a prompt
// carried is counted later, with the history row (BM_HistoryUsageUpdate).
void BM_HistoryDictationStart(benchmark::State& state) {
  auto& db = fixture().db();
  const auto dictionary = db.get_dictionary_entries().value();
  for (auto _ : state) {
    auto terms = dictionary;
    quorix_core::history::remove_ineffective_terms(terms, db.get_ineffective_words(5).value());
    auto examples = db.query_recent_user_edits(10, 3).value();
    benchmark::DoNotOptimize(examples);
    benchmark::DoNotOptimize(terms);
  }
}
BENCHMARK(BM_HistoryDictationStart)->Unit(benchmark::kMillisecond);

// The parts of a dictation start, to see where its time goes.
void BM_HistoryDictionaryLoad(benchmark::State& state) {
  auto& db = fixture().db();
  for (auto _ : state) benchmark::DoNotOptimize(db.get_dictionary_entries().value());
}
BENCHMARK(BM_HistoryDictionaryLoad)->Unit(benchmark::kMillisecond);

void BM_HistoryRecentUserEdits(benchmark::State& state) {
  auto& db = fixture().db();
  for (auto _ : state) benchmark::DoNotOptimize(db.query_recent_user_edits(10, 3).value());
}
BENCHMARK(BM_HistoryRecentUserEdits)->Unit(benchmark::kMillisecond);

// The first start after an edit was recorded reads the edited rows again.
void BM_HistoryRecentUserEditsAfterAnEdit(benchmark::State& state) {
  auto& db = fixture().db();
  const auto edited = quorix_core::sqlite::query_int64_row(
                          db.connection(), "SELECT MIN(id) FROM history WHERE edited_text IS NOT NULL", {}, 1)
                          .value()[0];
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!db.update_edited_text(edited, "edited again " + std::to_string(round++), false))
      state.SkipWithError("edit failed");
    state.ResumeTiming();
    benchmark::DoNotOptimize(db.query_recent_user_edits(10, 3).value());
  }
}
BENCHMARK(BM_HistoryRecentUserEditsAfterAnEdit)->Unit(benchmark::kMillisecond);

void BM_HistoryUsageUpdate(benchmark::State& state) {
  auto& db = fixture().db();
  const auto terms = db.get_dictionary_entries().value();
  for (auto _ : state) {
    if (!db.update_dictionary_usage(terms)) state.SkipWithError("usage update failed");
  }
}
BENCHMARK(BM_HistoryUsageUpdate)->Unit(benchmark::kMillisecond);

// One page of the history list with a search text (which scans every row).
void BM_HistoryQuerySearch(benchmark::State& state) {
  auto& db = fixture().db();
  quorix_core::history::HistoryQuery q;
  q.search = "word4242";
  q.limit = 50;
  for (auto _ : state) {
    auto rows = db.query_history(q).value();
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_HistoryQuerySearch)->Unit(benchmark::kMillisecond);

// Creating a new, empty history file: the work before the first window can be served.
void BM_HistoryCreateFile(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorix-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  const std::filesystem::path dir = pattern;
  int n = 0;
  for (auto _ : state) {
    const auto file = dir / ("history-" + std::to_string(n++) + ".db");
    auto db = HistoryDb::open(file);
    if (!db) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(db);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_HistoryCreateFile)->Unit(benchmark::kMillisecond);

// The statistics over the whole history.
void BM_HistoryAggregateStats(benchmark::State& state) {
  auto& db = fixture().db();
  for (auto _ : state) {
    auto stats = db.aggregate_stats(std::nullopt, std::nullopt).value();
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_HistoryAggregateStats)->Unit(benchmark::kMillisecond);

}  // namespace
