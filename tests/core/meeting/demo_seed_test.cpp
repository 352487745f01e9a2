// Seeding the guide meetings into real store files: counts and times, once only, legacy sets
// removed, and a failure half-way that leaves nothing behind.
#include "core/meeting/demo_seed.hpp"
#include "core/meeting/storage.hpp"
#include "core/serde/serde.hpp"
#include "tests/core/history/history_fixture.hpp"
#include "tests/core/meeting/meeting_fixture.hpp"

namespace quorix_test {
namespace {

using namespace quorix_core::meeting;
namespace seed = quorix_core::meeting::demo_seed;

constexpr std::int64_t kNow = 1'800'000'000;

struct Counts {
  std::size_t segments, participants, actions, decisions, chapters, highlights;
  friend bool operator==(const Counts&, const Counts&) = default;
};

Counts counts(MeetingsDb& db, const std::string& id) {
  return {db.list_segments(id).value().size(),     db.list_participants(id).value().size(),
          db.list_action_items(id).value().size(), db.list_decisions(id).value().size(),
          db.list_chapters(id).value().size(),     db.list_highlights(id).value().size()};
}

std::int64_t row_count(MeetingsDb& db, const std::string& table) {
  return int_column(db.connection(), "SELECT COUNT(*) FROM " + table).at(0);
}

// Both languages give the same guides: counts, times and templates; only the words differ.
TEST_F(MeetingDbTest, FreshStoreGetsBothGuidesWithTheirCountsAndTimesInEitherLanguage) {
  struct Language {
    seed::GuideLanguage language;
    std::string code, title_start, narrator, read_guide;
  };
  const Language languages[] = {
      {seed::GuideLanguage::Chinese, "zh-CN", "使用指南｜", "旁白", "阅读本指南"},
      {seed::GuideLanguage::English, "en-US", "User guide | ", "Narrator", "Read this guide"},
  };
  struct Want {
    std::string id;
    Counts counts;
    std::int64_t started_at, duration_ms;
    std::string template_id;
  };
  const Want wants[] = {
      {"demo-dictation-guide-v3", {12, 1, 4, 0, 6, 4}, kNow - 3540, 372000, "lecture"},
      {"demo-meeting-guide-v3", {17, 1, 5, 4, 7, 6}, kNow - 3600, 1044000, "general"},
  };
  for (const auto& l : languages) {
    SCOPED_TRACE(l.code);
    sql("DELETE FROM meetings; DELETE FROM seed_state;");
    auto seeded = db_->seed_demo_meetings(kNow, l.language);
    ASSERT_TRUE(seeded) << seeded.error().message();
    EXPECT_TRUE(*seeded);
    for (const auto& w : wants) {
      SCOPED_TRACE(w.id);
      EXPECT_EQ(counts(*db_, w.id), w.counts);
      auto m = db_->get_meeting(w.id).value().value();
      EXPECT_EQ(m.status, MeetingStatus::Ready);
      EXPECT_EQ(m.created_at, w.started_at);
      EXPECT_EQ(m.started_at, w.started_at);
      EXPECT_EQ(m.ended_at, w.started_at + w.duration_ms / 1000);
      EXPECT_EQ(m.duration_ms, w.duration_ms);
      EXPECT_EQ(m.template_id, w.template_id);
      EXPECT_EQ(m.language, l.code);
      EXPECT_TRUE(m.title.starts_with(l.title_start)) << m.title;
      ASSERT_TRUE(m.summary);
      EXPECT_FALSE(m.summary->tldr.empty());
      ASSERT_TRUE(m.mindmap);
      EXPECT_TRUE(m.mindmap->markdown.starts_with("# "));
      EXPECT_TRUE(m.mindmap->markdown.ends_with("\n"));
      for (const auto& s : rows_of(db_->list_segments(w.id))) {
        EXPECT_EQ(s.speaker_id, "S0");
        EXPECT_EQ(s.speaker_label, l.narrator);
      }
      for (const auto& h : rows_of(db_->list_highlights(w.id))) {
        EXPECT_EQ(h.kind, "ai");
        EXPECT_EQ(h.image_path, std::nullopt);
      }
      auto p = db_->list_participants(w.id).value().at(0);
      EXPECT_EQ(p.label, l.narrator);
      EXPECT_EQ(p.talk_ms, w.duration_ms);
      EXPECT_EQ(p.talk_ratio, 1.0);
    }
    // Only reading the guide is done, and it alone has no source time.
    for (const auto& id : {"demo-dictation-guide-v3", "demo-meeting-guide-v3"})
      for (const auto& a : rows_of(db_->list_action_items(id))) {
        SCOPED_TRACE(a.text);
        EXPECT_EQ(a.completed, a.text == l.read_guide);
        EXPECT_EQ(a.source_ts_ms.has_value(), a.text != l.read_guide);
      }
    EXPECT_EQ(text_column(db_->connection(), "SELECT key || '=' || value || '@' || ts FROM seed_state"),
              std::vector<std::string>{"demo_meetings_v3=1@" + std::to_string(kNow)});
  }
}

// What the guides teach holds on this desktop: the Menu key stands for Fn, the desktop's
// accessibility service writes the text, and the audio and the text go to cloud services. No
// other desktop's keys or permission settings appear, in either language.
TEST(GuideData, TeachWhatHoldsOnThisDesktopInEitherLanguage) {
  struct Case {
    seed::GuideLanguage language;
    std::vector<std::string> must;
  };
  const Case cases[] = {
      {seed::GuideLanguage::Chinese, {"菜单键", "辅助功能服务", "云端的语音识别中转服务", "云端大模型"}},
      {seed::GuideLanguage::English,
       {"Menu key", "accessibility service", "cloud speech recognition relay", "cloud language model"}},
  };
  for (const auto& c : cases) {
    std::string all;
    for (const auto& d : seed::demos(kNow, c.language)) {
      all += d.meeting.title + "\n" + d.tldr + "\n" + d.mindmap_markdown;
      for (const auto& s : d.segments) all += s.text + "\n";
      for (const auto& ch : d.chapters) all += ch.title + "\n" + ch.summary.value_or("") + "\n";
      for (const auto& h : d.highlights) all += h.text + "\n";
      for (const auto& a : d.action_items) all += a.text + "\n";
      for (const auto& x : d.decisions) all += x.text + "\n";
    }
    SCOPED_TRACE(all.substr(0, 200));
    for (const auto& m : c.must) EXPECT_NE(all.find(m), std::string::npos) << m;
    for (const char* wrong : {"Option", "Caps Lock", "macOS", "Mac", "System Settings", "系统设置", "权限",
                              "permission", "本地模式", "local mode", "设置-模型", "Settings → Models"})
      EXPECT_EQ(all.find(wrong), std::string::npos) << wrong;
    // An English guide has no Chinese in it.
    if (c.language == seed::GuideLanguage::English)
      EXPECT_FALSE(std::ranges::any_of(all, [](char ch) {
        const auto b = static_cast<unsigned char>(ch);
        return b >= 0xe3 && b <= 0xe9;  // the lead bytes of CJK punctuation and characters
      }));
  }
}

TEST(GuideData, MindMapsHaveTheirLineCounts) {
  for (auto language : {seed::GuideLanguage::Chinese, seed::GuideLanguage::English}) {
    auto d = seed::demos(kNow, language);
    ASSERT_EQ(d.size(), 2u);
    auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
    EXPECT_EQ(lines(d[0].mindmap_markdown), 23);
    EXPECT_EQ(lines(d[1].mindmap_markdown), 24);
  }
}

TEST_F(MeetingDbTest, SecondSeedingWritesNothingAndDeletedGuidesStayDeleted) {
  ASSERT_TRUE(db_->seed_demo_meetings(kNow).value());
  ASSERT_TRUE(db_->delete_meeting("demo-dictation-guide-v3"));
  ASSERT_TRUE(db_->delete_meeting("demo-meeting-guide-v3"));
  reopen();
  auto again = db_->seed_demo_meetings(kNow + 100);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(*again);
  EXPECT_EQ(row_count(*db_, "meetings"), 0);
  EXPECT_EQ(int_column(db_->connection(), "SELECT ts FROM seed_state"), std::vector<std::int64_t>{kNow});
}

TEST_F(MeetingDbTest, LegacySetsAreRemovedWithTheirChildren) {
  for (const auto& legacy : seed::kLegacySets) {
    sql(fmt::format("INSERT INTO seed_state (key, value, ts) VALUES ('{}', '1', 1);", legacy.marker));
    if (legacy.marker == std::string_view("demo_meetings_v1")) {  // v2 keeps only its marker
      for (auto id : {legacy.dictation_id, legacy.meeting_id}) {
        insert(meeting(std::string(id)));
        ASSERT_TRUE(db_->replace_segments(id, std::vector<Segment>{{.text = "old"}}));
      }
    }
  }
  ASSERT_TRUE(db_->seed_demo_meetings(kNow).value());
  EXPECT_EQ(text_column(db_->connection(), "SELECT id FROM meetings ORDER BY id"),
            (std::vector<std::string>{"demo-dictation-guide-v3", "demo-meeting-guide-v3"}));
  EXPECT_EQ(text_column(db_->connection(), "SELECT key FROM seed_state"),
            std::vector<std::string>{"demo_meetings_v3"});
  EXPECT_EQ(row_count(*db_, "segments"), 12 + 17);
}

TEST_F(MeetingDbTest, FailureInTheSecondGuideLeavesNoGuideAndTheNextOpenSeedsBoth) {
  sql("CREATE TRIGGER break_guide BEFORE INSERT ON chapters WHEN NEW.meeting_id = 'demo-meeting-guide-v3' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  auto failed = db_->seed_demo_meetings(kNow);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "database error: insert ch: injected");
  for (const char* table : {"meetings", "segments", "participants", "action_items", "decisions", "chapters",
                            "highlights", "seed_state"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(row_count(*db_, table), 0);
  }
  sql("DROP TRIGGER break_guide;");
  reopen();
  ASSERT_TRUE(db_->seed_demo_meetings(kNow).value());
  EXPECT_EQ(row_count(*db_, "meetings"), 2);
  EXPECT_EQ(row_count(*db_, "seed_state"), 1);
}

}  // namespace
}  // namespace quorix_test
