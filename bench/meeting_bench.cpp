#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/commands/meeting.hpp"
#include "core/serde/serde.hpp"
#include "core/sqlite/transaction.hpp"

namespace {

namespace cmd = quorix_app::commands::meeting;
using namespace quorix_core::meeting;

constexpr int kMeetings = 1'000;
constexpr int kSegments = 100;
const std::string kLongMeeting = "long-meeting";

// A store of 1,000 meetings with 100 segments each, plus one 2-hour meeting whose segments
// carry word lists, under a temporary HOME that goes away at exit.
class MeetingFixture {
 public:
  MeetingFixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorix-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    setenv("HOME", dir_.c_str(), 1);
    cmd::close_meetings_db();
    fill();
  }
  ~MeetingFixture() {
    cmd::close_meetings_db();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  void fill() {
    auto guard = cmd::db().value();
    auto tx = quorix_core::sqlite::Transaction::begin(guard->connection()).value();
    for (int i = 0; i < kMeetings; ++i) {
      Meeting m;
      m.id = "m" + std::to_string(i);
      m.title = "weekly sync " + std::to_string(i);
      m.created_at = m.started_at = 1'700'000'000 + i * 3600;
      m.summary = MeetingSummary{.tldr = "we agreed on the plan for item " + std::to_string(i)};
      (void)guard->insert_meeting(m);
      std::vector<Segment> segs(kSegments);
      for (int s = 0; s < kSegments; ++s) {
        segs[s].idx = s;
        segs[s].start_ms = s * 10'000;
        segs[s].end_ms = s * 10'000 + 9'000;
        segs[s].speaker_id = std::to_string(s % 4);
        segs[s].text =
            "this is what speaker " + std::to_string(s % 4) + " said about topic " + std::to_string(s);
      }
      (void)guard->replace_segments(m.id, segs);
      (void)guard->replace_participants(
          m.id, std::vector<Participant>{{.speaker_id = "0", .label = "A", .talk_ratio = 0.5}});
    }
    Meeting m;
    m.id = kLongMeeting;
    m.title = "two hours";
    m.duration_ms = 7'200'000;
    m.summary = MeetingSummary{.tldr = "long"};
    (void)guard->insert_meeting(m);
    std::vector<Segment> segs(1'200);  // one every six seconds
    std::string words = "[";
    for (int w = 0; w < 20; ++w)
      words += (w ? "," : "") + std::string(R"({"text":"word","start_time":1,"end_time":2})");
    words += "]";
    for (int s = 0; s < 1'200; ++s) {
      segs[s].idx = s;
      segs[s].start_ms = s * 6'000;
      segs[s].end_ms = s * 6'000 + 5'500;
      segs[s].speaker_id = std::to_string(s % 5);
      segs[s].text =
          "a sentence of about twenty words spoken in the long meeting, segment " + std::to_string(s);
      segs[s].words_json = words;
    }
    (void)guard->replace_segments(kLongMeeting, segs);
    (void)tx.commit();
  }
  std::filesystem::path dir_;
};

void ensure_fixture() { static MeetingFixture fixture; }

void BM_MeetingList(benchmark::State& state) {
  ensure_fixture();
  for (auto _ : state) {
    auto guard = cmd::db().value();
    auto rows = guard->list_meetings(std::nullopt, std::nullopt, 0, 50);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_MeetingList)->Unit(benchmark::kMillisecond);

void BM_MeetingSearchNoMatch(benchmark::State& state) {
  ensure_fixture();
  for (auto _ : state) {
    auto guard = cmd::db().value();
    auto rows = guard->list_meetings(std::nullopt, std::string("zqxj-nothing"), 0, 50);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_MeetingSearchNoMatch)->Unit(benchmark::kMillisecond);

void BM_MeetingGetJson(benchmark::State& state) {
  ensure_fixture();
  for (auto _ : state) {
    auto guard = cmd::db().value();
    nlohmann::ordered_json out;
    out["meeting"] = quorix_core::serde::to_json_value(guard->get_meeting(kLongMeeting).value().value());
    out["segments"] = quorix_core::serde::to_json_value(guard->list_segments(kLongMeeting).value());
    out["participants"] = quorix_core::serde::to_json_value(guard->list_participants(kLongMeeting).value());
    out["action_items"] = quorix_core::serde::to_json_value(guard->list_action_items(kLongMeeting).value());
    out["decisions"] = quorix_core::serde::to_json_value(guard->list_decisions(kLongMeeting).value());
    out["chapters"] = quorix_core::serde::to_json_value(guard->list_chapters(kLongMeeting).value());
    out["highlights"] = quorix_core::serde::to_json_value(guard->list_highlights(kLongMeeting).value());
    benchmark::DoNotOptimize(out.dump());
  }
}
BENCHMARK(BM_MeetingGetJson)->Unit(benchmark::kMillisecond);

void BM_MeetingExportTwoHours(benchmark::State& state) {
  ensure_fixture();
  for (auto _ : state) benchmark::DoNotOptimize(cmd::export_markdown(kLongMeeting));
}
BENCHMARK(BM_MeetingExportTwoHours)->Unit(benchmark::kMillisecond);

void BM_ReplaceSegments5000(benchmark::State& state) {
  ensure_fixture();
  std::vector<Segment> segs(5'000);
  for (int s = 0; s < 5'000; ++s) {
    segs[s].idx = s;
    segs[s].start_ms = s * 1'000;
    segs[s].end_ms = s * 1'000 + 900;
    segs[s].text = "replacement segment " + std::to_string(s);
  }
  for (auto _ : state) {
    auto guard = cmd::db().value();
    benchmark::DoNotOptimize(guard->replace_segments("m0", segs));
  }
}
BENCHMARK(BM_ReplaceSegments5000)->Unit(benchmark::kMillisecond);

}  // namespace
