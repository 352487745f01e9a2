#include "core/history/correction.hpp"

#include <gtest/gtest.h>

#include "core/engine/edit_tracker.hpp"
#include "core/text/unicode.hpp"
#include "tests/core/history/history_fixture.hpp"

namespace {

using namespace quorix_core;
using edit_tracker::LlmExtractedTerm;

class HistoryCorrectionTest : public quorix_test::HistoryTest {
 protected:
  // trigger_type|original_text|edited_text|added|removed for every edit track, oldest first.
  std::vector<std::string> tracks() {
    std::vector<std::string> out;
    auto stmt = sql().prepare(
        "SELECT trigger_type || '|' || original_text || '|' || edited_text || '|' || added_count || '|' || "
        "removed_count FROM edit_tracks ORDER BY id");
    while (stmt && stmt->step().value_or(false)) out.push_back(stmt->text(0).value());
    return out;
  }
};

TEST_F(HistoryCorrectionTest, MissingRecordFailsAndWritesNothing) {
  auto r = history::apply_manual_correction(db(), 7, "fixed");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "history record 7 not found");
  EXPECT_TRUE(tracks().empty());
}

TEST_F(HistoryCorrectionTest, StoresTheCorrectionAndItsTrackEachTime) {
  auto id = add(quorix_test::unix_now(), "refined text", "transcript", std::nullopt, 2, 1000, "asr words");
  ASSERT_TRUE(history::apply_manual_correction(db(), id, "first fix").has_value());
  ASSERT_TRUE(history::apply_manual_correction(db(), id, "second").has_value());
  auto record = db().get_history_record(id);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->edited_text, "second");
  EXPECT_TRUE((*record)->has_reverted_ai);
  EXPECT_EQ(tracks(), (std::vector<std::string>{"manual_correction|asr words|first fix|9|12",
                                                "manual_correction|asr words|second|6|12"}));
}

TEST_F(HistoryCorrectionTest, AFailedTrackLeavesTheRecordUntouched) {
  auto id = add(quorix_test::unix_now(), "refined", "transcript", std::nullopt, 1, 1000, "asr");
  exec("CREATE TRIGGER refuse BEFORE INSERT ON edit_tracks BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  auto r = history::apply_manual_correction(db(), id, "fixed");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("disk says no"), std::string::npos) << r.error();
  auto record = db().get_history_record(id);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->edited_text, std::nullopt);
  EXPECT_FALSE((*record)->has_reverted_ai);
}

TEST_F(HistoryCorrectionTest, ExtractedTermsBecomeTracksAndDictionaryTermsLearnOnTheThirdOccasion) {
  auto id = add(quorix_test::unix_now(), "refined");
  const std::vector<LlmExtractedTerm> terms{{"Quorix", std::string("Corix"), "dictionary"},
                                            {"ML", std::nullopt, "preference"}};
  auto dictionary = [&] { return db().get_dictionary_entries().value(); };
  history::record_extracted_terms(db(), id, terms);
  history::record_extracted_terms(db(), id, terms);
  EXPECT_TRUE(dictionary().empty());
  history::record_extracted_terms(db(), id, terms);
  EXPECT_EQ(dictionary(), std::vector<std::string>{"Quorix"});
  EXPECT_EQ(quorix_test::int_column(sql(), "SELECT count(*) FROM dictionary WHERE category = 'auto_llm'"),
            std::vector<std::int64_t>{1});
  history::record_extracted_terms(db(), id, terms);
  EXPECT_EQ(dictionary(), std::vector<std::string>{"Quorix"});
  auto all = tracks();
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[0], "llm_word_extraction|Corix|Quorix|6|5");
  EXPECT_EQ(all[1], "llm_word_extraction||ML|2|0");
}

TEST(EditAnalysis, PromptQuotesBothTextsCutTo500Characters) {
  auto [system, user] = edit_tracker::build_edit_analysis_prompt(std::string(600, 'a'), "fixed", "Notes");
  EXPECT_FALSE(system.empty());
  EXPECT_EQ(system, text::trim(system));
  EXPECT_TRUE(user.starts_with("AI output: \"" + std::string(500, 'a') +
                               "…\"\nUser edited to: \"fixed\"\nApp: Notes\n\n"
                               "Return a JSON object:\n"))
      << user;
  EXPECT_TRUE(
      user.ends_with("- Return empty array if no terms to extract or if is_valid_correction is false"));
  auto empty_app = edit_tracker::build_edit_analysis_prompt("a", "b", "").second;
  EXPECT_NE(empty_app.find("\nApp: \n\n"), std::string::npos);
}

TEST(EditAnalysis, RepliesAreReadFromArraysFencesObjectsAndSpans) {
  struct Case {
    const char* reply;
    std::vector<std::string> terms;
    bool verdict;  // of parse_edit_analysis
  } cases[] = {
      {R"([{"term":"A"},{"term":"B","original":"b","kind":"preference"}])", {"A", "B"}, true},
      {"```json\n[{\"term\":\"A\"}]\n```", {"A"}, true},
      {"Sure! [{\"term\":\"A\"}] hope that helps", {"A"}, true},
      {R"({"is_valid_correction":false,"terms":[{"term":"A"}]})", {"A"}, false},
      {"```json\n{\"terms\":[{\"term\":\"A\"}]}\n```", {"A"}, true},
      {R"([{"original":"x"}])", {}, true},  // the brace span reads as an object of unknown keys
      {"", {}, false},
      {"no json here", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    std::vector<std::string> got;
    for (const auto& t : edit_tracker::parse_llm_extraction(c.reply)) got.push_back(t.term);
    EXPECT_EQ(got, c.terms);
    auto [terms, verdict] = edit_tracker::parse_edit_analysis(c.reply);
    EXPECT_EQ(verdict, c.verdict);
  }
  auto kinds = edit_tracker::parse_llm_extraction(R"([{"term":"A"},{"term":"B","kind":"preference"}])");
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_EQ(kinds[0].kind, "dictionary");
  EXPECT_EQ(kinds[0].original, std::nullopt);
  EXPECT_EQ(kinds[1].kind, "preference");
  // One term as an array reads as an object of unknown keys at the object step: no terms, valid.
  auto single = edit_tracker::parse_edit_analysis(R"([{"term":"A"}])");
  EXPECT_TRUE(single.second);
}

}  // namespace
