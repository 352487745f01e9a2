#include <gtest/gtest.h>

#include <cmath>

#include "core/history/dictionary.hpp"
#include "core/sqlite/transaction.hpp"
#include "tests/core/history/history_fixture.hpp"

namespace {

using quorix_core::history::edit_pair_score;
using quorix_core::history::effective_weight;
using namespace quorix_test;

TEST(HistoryWeighting, EffectiveWeightExamples) {
  const std::int64_t now = 1'800'000'000;
  struct Case {
    const char* name;
    double weight;
    std::int64_t anchor;
    std::int64_t uses;
    std::optional<std::string_view> category;
    double expected;
  };
  const Case cases[] = {
      {"learned term unused for 30 days", 1.0, now - 30 * kDay, 0, "auto_llm", 0.5},
      {"'auto' fades like 'auto_llm'", 1.0, now - 30 * kDay, 0, "auto", 0.5},
      {"user term used 60 days ago, 3 uses", 1.0, now - 60 * kDay, 3, std::nullopt, 0.65},
      {"other category fades like a user term", 1.0, now - 60 * kDay, 0, "imported", 0.5},
      {"learned term, 60 days", 1.0, now - 60 * kDay, 0, "auto_llm", 0.25},
      {"future anchor does not decay", 0.8, now + 5 * kDay, 0, std::nullopt, 0.8},
      {"use factor caps at 2 from 101 uses", 1.0, now, 101, std::nullopt, 2.0},
      {"use factor stays capped", 0.5, now, 100000, std::nullopt, 1.0},
      {"weight 0 counts nothing", 0.0, now, 50, std::nullopt, 0.0},
      {"negative weight counts nothing", -0.5, now, 0, std::nullopt, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(effective_weight(c.weight, c.anchor, now, c.uses, c.category), c.expected, 1e-12);
  }
  // Just under the cap.
  EXPECT_LT(effective_weight(1.0, now, now, 100, std::nullopt), 2.0);

  EXPECT_NEAR(edit_pair_score(1, now - 14 * kDay, now), 0.5 * 1.15, 1e-12);
  EXPECT_NEAR(edit_pair_score(3, now, now), 1.3, 1e-12);
  EXPECT_NEAR(edit_pair_score(3, now + kDay, now), 1.3, 1e-12);
}

TEST_F(HistoryTest, DictionaryComesBestFirstWithTiesInCreationOrder) {
  const auto now = unix_now();
  // term, category, created_at, weight, last_used_at, use_count
  exec(
      "INSERT INTO dictionary (term, category, created_at, weight, last_used_at, use_count) VALUES "
      "('tie-first', NULL, " +
      std::to_string(now - 10) + ", 0.6, " + std::to_string(now + 100) +
      ", 0),"
      "('stale-learned', 'auto_llm', " +
      std::to_string(now - 30 * kDay) +
      ", 1.0, NULL, 0),"
      "('used-often', NULL, " +
      std::to_string(now - 5) + ", 1.0, " + std::to_string(now + 100) +
      ", 101),"
      "('tie-second', NULL, " +
      std::to_string(now - 9) + ", 0.6, " + std::to_string(now + 100) +
      ", 0),"
      "('switched-off', NULL, " +
      std::to_string(now - 8) +
      ", 0.0, NULL, 0),"
      "('fresh', NULL, " +
      std::to_string(now - 7) + ", 0.9, " + std::to_string(now + 100) + ", 0)");
  EXPECT_EQ(db().get_dictionary_entries().value(),
            (std::vector<std::string>{"used-often", "fresh", "tie-first", "tie-second", "stale-learned"}));
}

TEST_F(HistoryTest, AddAndRemoveDictionaryTerms) {
  ASSERT_TRUE(db().add_dictionary_entry("Quorix", std::nullopt));
  ASSERT_TRUE(db().add_dictionary_entry("Quorix", "auto_llm"));  // already there: ignored
  ASSERT_TRUE(db().add_dictionary_entry("quorix", "auto_llm"));  // a case variant is a term of its own
  EXPECT_EQ(int_column(sql(), "SELECT COUNT(*) FROM dictionary"), (std::vector<std::int64_t>{2}));
  auto stmt = sql().prepare(
      "SELECT category, weight, last_used_at, use_count, created_at FROM dictionary WHERE term = 'Quorix'");
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->optional_text(0).value(), std::nullopt);
  EXPECT_EQ(stmt->real(1).value(), 1.0);
  EXPECT_EQ(stmt->column_type(2), quorix_core::sqlite::ColumnType::Null);
  EXPECT_EQ(stmt->int64(3).value(), 0);
  EXPECT_NEAR(static_cast<double>(stmt->int64(4).value()), static_cast<double>(unix_now()), 5);

  EXPECT_FALSE(db().remove_dictionary_entry("QUORIX").value());
  EXPECT_TRUE(db().remove_dictionary_entry("Quorix").value());
  EXPECT_FALSE(db().remove_dictionary_entry("Quorix").value());
  EXPECT_EQ(db().get_dictionary_entries().value(), (std::vector<std::string>{"quorix"}));
}

TEST_F(HistoryTest, WeightFeedbackStaysWithinZeroAndOne) {
  ASSERT_TRUE(db().add_dictionary_entry("Term", std::nullopt));
  ASSERT_TRUE(db().add_dictionary_entry("TERM", std::nullopt));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(db().update_dictionary_weight("term", false));
  const double after_five = real_value(sql(), "SELECT weight FROM dictionary WHERE term = 'Term'");
  EXPECT_GT(after_five, 0.0);
  EXPECT_LT(after_five, 1e-15);
  EXPECT_EQ(db().get_dictionary_entries().value().size(), 2u);  // still loaded
  ASSERT_TRUE(db().update_dictionary_weight("term", false));
  EXPECT_EQ(real_value(sql(), "SELECT MAX(weight) FROM dictionary"), 0.0);  // both case variants
  EXPECT_TRUE(db().get_dictionary_entries().value().empty());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(db().update_dictionary_weight("Term", true));
  EXPECT_NEAR(real_value(sql(), "SELECT weight FROM dictionary WHERE term = 'Term'"), 1.0, 1e-12);
  ASSERT_TRUE(db().update_dictionary_weight("Term", true));
  EXPECT_LE(real_value(sql(), "SELECT weight FROM dictionary WHERE term = 'Term'"), 1.0);
  EXPECT_TRUE(db().update_dictionary_weight("absent", true));
}

TEST_F(HistoryTest, UsageUpdateCountsEachListedTermOnce) {
  // An empty list touches nothing, not even a missing table.
  exec("ALTER TABLE dictionary RENAME TO dictionary_away");
  EXPECT_TRUE(db().update_dictionary_usage({}));
  exec("ALTER TABLE dictionary_away RENAME TO dictionary");

  ASSERT_TRUE(db().add_dictionary_entry("Alpha", std::nullopt));
  ASSERT_TRUE(db().add_dictionary_entry("beta", std::nullopt));
  const std::vector<std::string> terms = {"Alpha", "alpha", "Alpha", "gamma"};
  ASSERT_TRUE(db().update_dictionary_usage(terms));
  EXPECT_EQ(int_column(sql(), "SELECT use_count FROM dictionary ORDER BY term"),
            (std::vector<std::int64_t>{1, 0}));
  EXPECT_NEAR(
      static_cast<double>(int_column(sql(), "SELECT last_used_at FROM dictionary WHERE term = 'Alpha'")[0]),
      static_cast<double>(unix_now()), 5);
  EXPECT_EQ(int_column(sql(), "SELECT COUNT(*) FROM dictionary WHERE last_used_at IS NULL"),
            (std::vector<std::int64_t>{1}));
}

TEST_F(HistoryTest, UsageUpdateHandlesMoreTermsThanOneStatementHolds) {
  const int n = sql().max_parameters() + 1000;
  std::vector<std::string> terms;
  {
    auto tx = quorix_core::sqlite::Transaction::begin(sql());
    ASSERT_TRUE(tx);
    auto stmt = sql().prepare("INSERT INTO dictionary (term, created_at) VALUES (?1, 0)");
    for (int i = 0; i < n; ++i) {
      terms.push_back("term" + std::to_string(i));
      ASSERT_TRUE(stmt->bind_text(1, terms.back()));
      ASSERT_TRUE(stmt->run());
      stmt->reset();
    }
    ASSERT_TRUE(tx->commit());
  }
  terms.push_back("term0");  // listed twice, across batches
  ASSERT_TRUE(db().update_dictionary_usage(terms));
  EXPECT_EQ(int_column(sql(), "SELECT COUNT(*) FROM dictionary WHERE use_count = 1"),
            (std::vector<std::int64_t>{n}));
  EXPECT_EQ(int_column(sql(), "SELECT MAX(use_count) FROM dictionary"), (std::vector<std::int64_t>{1}));
}

TEST_F(HistoryTest, UsageUpdateMatchesTermsByteForByte) {
  using namespace std::string_literals;
  struct Case {
    const char* label;
    std::string term;
  };
  const Case cases[] = {
      {"quote and backslash", R"(say "hi" \ bye)"},
      {"control characters", "tab\there\x01\x1f"},
      {"non-ASCII", "Zürich 東京"},
      {"bytes that are not UTF-8", "caf\xe9\xff"},
      {"an escape written out", R"(\u0041)"},
      {"a NUL inside", "nul\0inside"s},
  };
  auto insert = sql().prepare("INSERT INTO dictionary (term, created_at) VALUES (?1, 0)");
  ASSERT_TRUE(insert);
  std::vector<std::string> listed;
  for (const auto& c : cases) {
    // A neighbour that only looks alike must keep its count.
    for (const auto& term : {c.term, c.term + "x"}) {
      ASSERT_TRUE(insert->bind_text(1, term));
      ASSERT_TRUE(insert->run());
      insert->reset();
    }
    listed.push_back(c.term);
  }
  ASSERT_TRUE(db().update_dictionary_usage(listed));
  auto count = sql().prepare("SELECT use_count FROM dictionary WHERE term = ?1");
  ASSERT_TRUE(count);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& [term, expected] : {std::pair{c.term, 1}, std::pair{c.term + "x", 0}}) {
      count->reset();
      ASSERT_TRUE(count->bind_text(1, term));
      ASSERT_TRUE(count->step().value_or(false));
      EXPECT_EQ(count->int64(0).value_or(-1), expected);
    }
  }
}

TEST_F(HistoryTest, EditTracksBoostAndCount) {
  ASSERT_TRUE(db().insert_edit_track(7, "llm_word_extraction", "", "Quorix", false, 0, 0));
  ASSERT_TRUE(db().insert_edit_track(7, "word_correction", "quoricks", "Quorix", true, 3, 2));
  ASSERT_TRUE(db().insert_edit_track(7, "manual_correction", "a", "Quorix", false, 1, 1));
  ASSERT_TRUE(db().insert_edit_track(7, "word_correction", "x", "quorix", false, 1, 1));
  auto stmt = sql().prepare(
      "SELECT history_id, original_text, is_large_modify, added_count, removed_count, tracked_at, weight, "
      "last_used_at, use_count FROM edit_tracks WHERE trigger_type = 'word_correction' AND original_text = "
      "'quoricks'");
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->int64(0).value(), 7);
  EXPECT_EQ(stmt->int64(2).value(), 1);
  EXPECT_EQ(stmt->int64(3).value(), 3);
  EXPECT_EQ(stmt->int64(4).value(), 2);
  EXPECT_NEAR(static_cast<double>(stmt->int64(5).value()), static_cast<double>(unix_now()), 5);
  EXPECT_EQ(stmt->real(6).value(), 1.0);
  EXPECT_EQ(stmt->column_type(7), quorix_core::sqlite::ColumnType::Null);
  EXPECT_EQ(stmt->int64(8).value(), 0);
  EXPECT_EQ(int_column(sql(), "SELECT COUNT(*) FROM edit_tracks WHERE original_text = ''"),
            (std::vector<std::int64_t>{1}));

  EXPECT_EQ(db().count_word_correction("Quorix").value(), 2);  // exact text, two triggers only
  EXPECT_EQ(db().count_word_correction("quorix").value(), 1);

  exec(
      "UPDATE edit_tracks SET weight = 0.5 WHERE trigger_type = 'word_correction' AND original_text = "
      "'quoricks'");
  exec("UPDATE edit_tracks SET weight = 0 WHERE trigger_type = 'word_correction' AND original_text = 'x'");
  ASSERT_TRUE(db().boost_edit_weight("word_correction", "QUORIX"));
  EXPECT_DOUBLE_EQ(real_value(sql(), "SELECT weight FROM edit_tracks WHERE original_text = 'quoricks'"), 0.6);
  EXPECT_EQ(real_value(sql(), "SELECT weight FROM edit_tracks WHERE original_text = 'x'"), 0.0);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(db().boost_edit_weight("word_correction", "quorix"));
  EXPECT_EQ(real_value(sql(), "SELECT weight FROM edit_tracks WHERE original_text = 'quoricks'"), 1.0);
}

TEST(HistoryDictionaryFilter, IneffectiveTermsGoIgnoringOnlyAsciiCase) {
  using Terms = std::vector<std::string>;
  struct Case {
    const char* name;
    Terms terms, ineffective, kept;
  };
  const Case cases[] = {
      {"no ineffective words", {"a", "B"}, {}, {"a", "B"}},
      {"ASCII case is ignored", {"Kubernetes", "keep"}, {"kUBERNETES"}, {"keep"}},
      {"non-ASCII case is not", {"Über", "über"}, {"über"}, {"Über"}},
      {"every copy goes, the rest keep their order", {"c", "b", "a", "B", "d"}, {"b", "x"}, {"c", "a", "d"}},
      {"a word inside a term is not the term", {"New York"}, {"york", "new"}, {"New York"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Terms terms = c.terms;
    quorix_core::history::remove_ineffective_terms(terms, c.ineffective);
    EXPECT_EQ(terms, c.kept);
  }
}

TEST_F(HistoryTest, IneffectiveWordsNeedEnoughHarmAndLittleHelp) {
  auto outcome = [&](const std::string& word, int helped, int harmed,
                     const std::string& source = "dictionary") {
    for (int i = 0; i < helped; ++i) ASSERT_TRUE(db().record_word_helped(word, source));
    for (int i = 0; i < harmed; ++i) ASSERT_TRUE(db().record_word_harmed(word, source));
  };
  outcome("bad", 2, 5);
  outcome("mixed", 3, 5);
  outcome("few", 0, 4);
  outcome("elsewhere", 0, 9, "other");
  outcome("switched-off", 0, 9);
  exec("UPDATE word_effectiveness SET weight = 0 WHERE word = 'switched-off'");
  EXPECT_EQ(db().get_ineffective_words(5).value(), (std::vector<std::string>{"bad"}));
  EXPECT_EQ(
      int_column(sql(),
                 "SELECT times_helped * 100 + times_harmed FROM word_effectiveness WHERE word = 'mixed'"),
      (std::vector<std::int64_t>{305}));
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(
                  int_column(sql(), "SELECT last_used_at FROM word_effectiveness WHERE word = 'bad'")[0]),
              static_cast<double>(ms), 5000);
}

TEST_F(HistoryTest, RecentUserEditsGroupScoreAndCap) {
  const auto now = unix_now();
  auto edited = [&](std::int64_t ts, const std::string& refined, const std::optional<std::string>& edit) {
    const auto id = add(ts, refined);
    if (edit) {
      ASSERT_TRUE(db().update_edited_text(id, *edit, false));
    }
  };
  edited(now - 3 * kDay, "teh cat", "the cat");
  edited(now - 2 * kDay, "teh cat", "the cat");
  edited(now - 1 * kDay, "teh cat", "the cat");
  edited(now, "fresh one", "fresh 1");
  edited(now, "no edit", std::nullopt);
  edited(now, "empty edit", "");
  edited(now, "same", "same");
  auto pairs = db().query_recent_user_edits(10, 3).value();
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].refined_text, "teh cat");
  EXPECT_EQ(pairs[0].edited_text, "the cat");
  EXPECT_NEAR(pairs[0].score, std::exp2(-1.0 / 14) * 1.3, 1e-4);
  EXPECT_EQ(pairs[1].refined_text, "fresh one");
  EXPECT_NEAR(pairs[1].score, 1.15, 1e-4);

  for (int i = 0; i < 23; ++i) edited(now - i * 3600, "r" + std::to_string(i), "e" + std::to_string(i));
  EXPECT_EQ(db().query_recent_user_edits(10, 3).value().size(), 10u);
  EXPECT_EQ(db().query_recent_user_edits(2, 12).value().size(), 12u);
  EXPECT_TRUE(db().update_edited_text(99999, "nobody", true));
}

// The grouped edits are kept between dictation starts; every way the edited rows can change,
// through this handle, its raw connection or another connection to the file, shows at once.
TEST_F(HistoryTest, RecentUserEditsFollowEveryChangeOfTheEditedRows) {
  const auto now = unix_now();
  const auto first = add(now - kDay, "teh cat");
  ASSERT_TRUE(db().update_edited_text(first, "the cat", false));
  const auto second = add(now, "fresh one");
  ASSERT_TRUE(db().update_edited_text(second, "fresh 1", false));
  auto refined = [&] {
    const auto pairs = db().query_recent_user_edits(10, 3).value();
    std::vector<std::string> texts;
    for (const auto& p : pairs) texts.push_back(p.refined_text + ">" + p.edited_text);
    return texts;
  };
  using V = std::vector<std::string>;
  ASSERT_EQ(refined(), (V{"fresh one>fresh 1", "teh cat>the cat"}));
  ASSERT_EQ(refined(), (V{"fresh one>fresh 1", "teh cat>the cat"}));  // from what was kept

  ASSERT_TRUE(db().update_edited_text(second, "fresh 2", false));  // same rows, new text
  EXPECT_EQ(refined(), (V{"fresh one>fresh 2", "teh cat>the cat"}));

  exec("UPDATE history SET timestamp = " + std::to_string(now - 200 * kDay) +
       " WHERE id = " + std::to_string(second));
  EXPECT_EQ(refined(), (V{"teh cat>the cat", "fresh one>fresh 2"}));  // older now, so ranked lower

  add(now, "plain dictation");  // a row without an edit changes nothing
  EXPECT_EQ(refined(), (V{"teh cat>the cat", "fresh one>fresh 2"}));

  {
    auto other = quorix_core::history::HistoryDb::open(db_path()).value();
    const auto third = other
                           .insert_history([&] {
                             quorix_core::history::NewHistoryRecord r;
                             r.timestamp = now;
                             r.mode = "transcript";
                             r.asr_text = "asr";
                             r.refined_text = "other writer";
                             return r;
                           }())
                           .value();
    ASSERT_TRUE(other.update_edited_text(third, "another writer", false));
  }
  EXPECT_EQ(refined(), (V{"other writer>another writer", "teh cat>the cat", "fresh one>fresh 2"}));

  ASSERT_TRUE(db().delete_history(first));
  EXPECT_EQ(refined(), (V{"other writer>another writer", "fresh one>fresh 2"}));

  ASSERT_TRUE(db().reconnect());
  ASSERT_TRUE(db().clear_history());
  EXPECT_EQ(refined(), V{});
}

TEST_F(HistoryTest, MaintenanceDeletesOnlyOldSwitchedOffLearningRows) {
  ASSERT_TRUE(db().run_maintenance());  // empty database
  const auto now = unix_now();
  auto ago = [&](std::int64_t days) { return std::to_string(now - days * kDay); };
  exec(
      "INSERT INTO dictionary (term, category, created_at, weight) VALUES "
      "('user-old-off', NULL, " +
      ago(3000) +
      ", 0),"
      "('learned-181', 'auto_llm', " +
      ago(181) +
      ", 0),"
      "('auto-181', 'auto', " +
      ago(181) +
      ", 0),"
      "('learned-179', 'auto_llm', " +
      ago(179) +
      ", 0),"
      "('learned-on', 'auto_llm', " +
      ago(400) + ", 0.1)");
  exec(
      "INSERT INTO edit_tracks (history_id, trigger_type, original_text, edited_text, tracked_at, weight) "
      "VALUES "
      "(1, 't', 'a', 'off-91', " +
      ago(91) +
      ", 0),"
      "(1, 't', 'a', 'off-89', " +
      ago(89) +
      ", 0),"
      "(1, 't', 'a', 'on-400', " +
      ago(400) + ", 0.5)");
  exec(
      "INSERT INTO word_effectiveness (word, last_used_at, weight) VALUES "
      "('off-91', " +
      std::to_string((now - 91 * kDay) * 1000) +
      ", 0),"
      "('off-89', " +
      std::to_string((now - 89 * kDay) * 1000) +
      ", 0),"
      "('on-91', " +
      std::to_string((now - 91 * kDay) * 1000) + ", 1)");
  ASSERT_TRUE(db().run_maintenance());
  auto texts = [&](const std::string& query) {
    std::vector<std::string> out;
    auto stmt = sql().prepare(query);
    while (stmt->step().value()) out.push_back(stmt->text(0).value());
    return out;
  };
  EXPECT_EQ(texts("SELECT term FROM dictionary ORDER BY term"),
            (std::vector<std::string>{"learned-179", "learned-on", "user-old-off"}));
  EXPECT_EQ(texts("SELECT edited_text FROM edit_tracks ORDER BY edited_text"),
            (std::vector<std::string>{"off-89", "on-400"}));
  EXPECT_EQ(texts("SELECT word FROM word_effectiveness ORDER BY word"),
            (std::vector<std::string>{"off-89", "on-91"}));
}

TEST_F(HistoryTest, LearningErrorsNameTheirStep) {
  exec("DROP TABLE dictionary; DROP TABLE edit_tracks; DROP TABLE word_effectiveness");
  EXPECT_EQ(db().get_dictionary_entries().error().message(),
            "database error: get dictionary: no such table: dictionary");
  EXPECT_EQ(db().add_dictionary_entry("x", std::nullopt).error().message(),
            "database error: add dictionary entry: no such table: dictionary");
  const std::vector<std::string> one = {"x"};
  EXPECT_EQ(db().update_dictionary_usage(one).error().message(),
            "database error: update_dictionary_usage: no such table: dictionary");
  EXPECT_EQ(db().insert_edit_track(1, "t", "a", "b", false, 0, 0).error().message(),
            "database error: insert edit track: no such table: edit_tracks");
  EXPECT_EQ(db().get_ineffective_words(5).error().message(),
            "database error: get_ineffective_words: no such table: word_effectiveness");
  EXPECT_EQ(db().run_maintenance().error().message(),
            "database error: maintenance edit_tracks: no such table: edit_tracks");
}

}  // namespace
