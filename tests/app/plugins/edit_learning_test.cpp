// Edit learning: what the end of a watch stores in the history store, how dictionary words are
// counted, the model's verdict over a loopback chat-completions server, and terms that join
// the dictionary by themselves.
#include <gtest/gtest.h>

#include "app/plugins/system/edit_learning.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/app/plugins/edit_learning_fixture.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/log_capture.hpp"

namespace quorix_app::plugins::system::edit_monitor {
namespace {

using Rows = std::vector<std::vector<std::string>>;
using quorix_core::edit_tracker::EditTracker;
using quorix_core::edit_tracker::LlmExtractedTerm;

TEST(EditLearningExcerpt, LongContentIsNarrowedToTheLinesAroundTheInsertedText) {
  struct Case {
    std::string label;
    std::string content;
    std::string tracked;
    std::string want;
  };
  const std::vector<Case> cases{
      {"the last line holding the whole text, alone", "call Anna now\nx\nCALL ANNA NOW please\ny",
       "call anna now", "CALL ANNA NOW please"},
      {"the line sharing most words, with one neighbour each side", "a\nb\nsend report to Jon\nc\nd",
       "send the report to John", "b\nsend report to Jon\nc"},
      {"among equal counts the line nearest the end", "report one\nmid\nreport two\nend", "report x",
       "mid\nreport two\nend"},
      {"best on the first line has no line before it", "send the repot\nb\nc\nd", "send the report",
       "send the repot\nb"},
      {"best on the last line has no line after it", "a\nb\nsend the repot", "send the report",
       "b\nsend the repot"},
      {"no shared word: the last three lines", "one\ntwo\nthree\nfour", "zebra", "two\nthree\nfour"},
      {"fewer than three lines: all of them", "one\ntwo", "zebra", "one\ntwo"},
      {"an empty text is found in the last line", "one\ntwo\nthree", "", "three"},
      {"carriage returns belong to the break", "a\r\nfix the bug\r\nb\r\n", "fix the bug", "fix the bug"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(focused_excerpt(c.content, c.tracked), c.want);
  }
}

class EditLearning : public quorix_test::EditLearningFixture {
 protected:
  void track(const std::string& text, std::int64_t id, std::uint64_t generation = 7,
             const std::string& prefix = {}) {
    std::lock_guard hold(tracking().mutex);
    tracking().state = TrackingState{text, EditTracker{text, prefix}, id, generation};
  }
  // Points the backend's language-model section at the loopback server.
  void use_model(const quorix_test::FakeHttpServer& server, std::string api_key = "secret-key") {
    quorix_core::config::RemoteServiceConfig remote;
    remote.llm =
        quorix_core::config::RemoteProviderConfig{"openai", server.url("/v1"), std::move(api_key), "m", {}};
    std::lock_guard lock(state_.engine_mutex);
    engine().set_remote_config(remote);
  }
  static std::string completion(const nlohmann::json& content) {
    nlohmann::json message{{"role", "assistant"}, {"content", content.dump()}};
    nlohmann::json choice{{"index", 0}, {"message", message}};
    return nlohmann::json{{"choices", nlohmann::json::array({choice})}}.dump();
  }
  void run_analysis(AnalysisJob job) {
    {
      std::lock_guard lock(state_.engine_mutex);
      job.params = engine().resolved_llm_params();
      job.client = engine().http_client();
    }
    quorix_test::block_on_within(quorix_core::runtime::app_runtime(),
                                 run_edit_analysis(app_, std::move(job)));
  }
};

TEST_F(EditLearning, EndOfAWatchStoresTheEditOrTheAcceptance) {
  struct Case {
    std::string label;
    std::string inserted;
    std::string content;
    Rows want_tracks;
    std::vector<std::string> want_record;  // edited_text, has_reverted_ai
  };
  const std::vector<Case> cases{
      {"the text still stands among other text: accepted",
       "send the report to John",
       "Hi, send the report to John today",
       {},
       {"NULL", "0"}},
      {"a one-word fix is stored and, long enough, written to the record",
       "send the report to Jon",
       "send the report to John",
       {{"press_enter", "send the report to Jon", "send the report to John"}},
       {"send the report to John", "1"}},
      {"fewer than six characters left: stored, the record stays",
       "please call me tomorrow",
       "call",
       {{"press_enter", "please call me tomorrow", "call"}},
       {"NULL", "0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    exec("DELETE FROM edit_tracks");
    const auto id = add_record(c.inserted);
    track(c.inserted, id);
    check_and_save("press_enter", c.content, app_, 7);
    EXPECT_EQ(tracks(), c.want_tracks);
    EXPECT_EQ(record_edit(id), c.want_record);
  }
}

TEST_F(EditLearning, AnotherWatchsSlotOrAnEmptySlotSavesNothing) {
  const auto id = add_record("send the report to Jon");
  check_and_save("press_enter", "send the report to John", app_, 7);
  track("send the report to Jon", id, 8);
  check_and_save("press_enter", "send the report to John", app_, 7);
  EXPECT_EQ(tracks(), Rows{});
  EXPECT_EQ(record_edit(id), (std::vector<std::string>{"NULL", "0"}));
}

TEST_F(EditLearning, LongFieldIsComparedOnlyAroundTheInsertedLine) {
  std::string content;
  for (int i = 0; i < 20; ++i)
    content += "Earlier paragraph number " + std::to_string(i) + " of the document.\n";
  content += "Please send the report to John\nKind regards";
  ASSERT_GE(content.size(), kFocusThreshold);
  const auto id = add_record("Please send the report to Jon");
  track("Please send the report to Jon", id);
  check_and_save("track_timeout", content, app_, 7);
  EXPECT_EQ(
      tracks(),
      (Rows{{"track_timeout", "Please send the report to Jon",
             "Earlier paragraph number 19 of the document.\nPlease send the report to John\nKind regards"}}));
}

TEST_F(EditLearning, DictionaryWordsCountAsHelpfulOrHarmfulAndAcceptanceStrengthensCorrections) {
  set_dictionary({"Quorix", "Anna", "Kubernetes"});
  const auto id = add_record("ask Anna about quorix");
  // An earlier correction that produced this very text, weakened since.
  {
    std::lock_guard lock(state_.engine_mutex);
    ASSERT_TRUE(engine().history_db().insert_edit_track(id, "word_correction", "ask ana about quorix",
                                                        "Ask Anna about Quorix", false, 1, 0));
  }
  exec("UPDATE edit_tracks SET weight = 0.5");
  track("ask Anna about quorix", id);
  check_and_save("press_enter", "ask Anna about quorix", app_, 7);
  EXPECT_EQ(rows("SELECT word, times_helped, times_harmed FROM word_effectiveness ORDER BY word"),
            (Rows{{"Anna", "1", "0"}, {"Quorix", "1", "0"}}));
  EXPECT_EQ(rows("SELECT weight FROM edit_tracks"), (Rows{{"0.6"}}));

  // Now "Anna" is gone from the edit: harmful, and its weight falls.
  exec("UPDATE dictionary SET weight = 1.0");
  record_dictionary_effectiveness(app_, "ask Anna about quorix", std::string_view("ask Ana about quorix"));
  EXPECT_EQ(rows("SELECT word, times_helped, times_harmed FROM word_effectiveness ORDER BY word"),
            (Rows{{"Anna", "1", "1"}, {"Quorix", "2", "0"}}));
  EXPECT_EQ(rows("SELECT term, weight FROM dictionary WHERE term IN ('Anna', 'Quorix') ORDER BY term"),
            (Rows{{"Anna", "0.8"}, {"Quorix", "1.0"}}));
}

TEST_F(EditLearning, ATermJoinsTheDictionaryOnItsThirdSightingAndIsAnnouncedOnce) {
  const auto id = add_record("deploy to cubernetes");
  const std::vector<LlmExtractedTerm> terms{{"Kubernetes", "cubernetes", "dictionary"},
                                            {"ML", std::nullopt, "preference"}};
  for (int sighting = 1; sighting <= 4; ++sighting) {
    SCOPED_TRACE(sighting);
    process_llm_terms(app_, id, terms);
    const auto added = rows("SELECT term, category FROM dictionary WHERE term = 'Kubernetes'");
    const Rows want = sighting >= 3 ? Rows{{"Kubernetes", "auto_llm"}} : Rows{};
    EXPECT_EQ(added, want);
    EXPECT_EQ(events_.named(std::string(kWordAutoAddedEvent)).size(), sighting >= 3 ? 1u : 0u);
  }
  EXPECT_EQ(events_.named(std::string(kWordAutoAddedEvent)), std::vector<nlohmann::json>{"Kubernetes"});
  // Every sighting is a row; the preference never becomes a dictionary word.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM edit_tracks WHERE trigger_type = 'llm_word_extraction'"),
            (Rows{{"8"}}));
  EXPECT_EQ(rows("SELECT original_text, added_count, removed_count FROM edit_tracks WHERE edited_text = 'ML' "
                 "LIMIT 1"),
            (Rows{{"", "2", "0"}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM dictionary WHERE term = 'ML'"), (Rows{{"0"}}));
  // The dictionary the pages list shows it at once.
  std::lock_guard lock(state_.engine_mutex);
  EXPECT_EQ(engine().dictionary(), std::vector<std::string>{"Kubernetes"});
}

TEST_F(EditLearning, ATermTheUserAlreadyHasIsNotAnnounced) {
  set_dictionary({"Kubernetes"});
  const auto id = add_record("x");
  for (int i = 0; i < 3; ++i) process_llm_terms(app_, id, {{"Kubernetes", "cubernetes", "dictionary"}});
  EXPECT_TRUE(events_.named(std::string(kWordAutoAddedEvent)).empty());
  EXPECT_EQ(rows("SELECT category FROM dictionary WHERE term = 'Kubernetes'"), (Rows{{"NULL"}}));
}

TEST_F(EditLearning, ModelVerdictDecidesWhetherTheRecordAndTheTermsAreKept) {
  quorix_test::FakeHttpServer server;
  use_model(server);
  struct Case {
    std::string label;
    quorix_test::FakeRoute route;
    bool blind;
    std::vector<std::string> want_record;
    Rows want_terms;
    std::string want_log;
  };
  auto answer = [](const nlohmann::json& content) {
    quorix_test::FakeRoute r;
    r.body = completion(content);
    return r;
  };
  quorix_test::FakeRoute failing;
  failing.status = 500;
  failing.body = "{}";
  const std::vector<Case> cases{
      {"valid with a term",
       answer({{"is_valid_correction", true},
               {"terms", {{{"term", "Anna"}, {"original", "Ana"}, {"kind", "dictionary"}}}}}),
       false,
       {"send the report to John", "1"},
       {{"Ana", "Anna"}},
       "[EditMonitor/LLM] analysis done: valid=true terms=1"},
      {"not a correction: nothing kept",
       answer({{"is_valid_correction", false}, {"terms", {{{"term", "Anna"}, {"kind", "dictionary"}}}}}),
       false,
       {"NULL", "0"},
       {},
       "[EditMonitor/LLM] analysis done: valid=false terms=0"},
      {"failed request: the length rule decides",
       failing,
       false,
       {"send the report to John", "1"},
       {},
       "[EditMonitor/LLM] analysis failed: "},
      {"failed request of a blind edit",
       failing,
       true,
       {"send the report to John", "1"},
       {},
       "[EditMonitor/blind] LLM failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.on("POST", "/v1/chat/completions", c.route);
    exec("DELETE FROM edit_tracks");
    quorix_test::LogCapture logs;
    const auto id = add_record("send the report to Jon");
    AnalysisJob job;
    job.original = "send the report to Jon";
    job.edited = "send the report to John";
    job.history_id = id;
    job.blind = c.blind;
    run_analysis(job);
    EXPECT_EQ(record_edit(id), c.want_record);
    EXPECT_EQ(
        rows("SELECT original_text, edited_text FROM edit_tracks WHERE trigger_type = 'llm_word_extraction'"),
        c.want_terms);
    EXPECT_FALSE(logs.matching(c.want_log).empty()) << c.want_log;
    // Neither the texts nor the key reach a log line.
    for (const auto& line : logs.lines()) {
      EXPECT_EQ(line.find("report to"), std::string::npos) << line;
      EXPECT_EQ(line.find("secret-key"), std::string::npos) << line;
    }
  }
  // The request as the model sees it.
  auto sent = server.requests();
  ASSERT_FALSE(sent.empty());
  auto body = nlohmann::json::parse(sent.front().body);
  EXPECT_EQ(body["model"], "m");
  EXPECT_EQ(body["temperature"], 0.0);
  EXPECT_EQ(body["top_p"], 1.0);
  EXPECT_EQ(body["max_tokens"], 256);
  EXPECT_EQ(body["thinking"]["type"], "disabled");
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_NE(body["messages"][1]["content"].get<std::string>().find("send the report to John"),
            std::string::npos);
}

TEST_F(EditLearning, WithAModelTheEditIsJudgedInTheBackground) {
  quorix_test::FakeHttpServer server;
  use_model(server);
  quorix_test::FakeRoute route;
  route.body = completion({{"is_valid_correction", true}, {"terms", nlohmann::json::array()}});
  server.on("POST", "/v1/chat/completions", route);
  quorix_test::LogCapture logs;
  const auto id = add_record("send the report to Jon");
  track("send the report to Jon", id);
  check_and_save("switch_input_box", "send the report to John", app_, 7);
  ASSERT_TRUE(logs.wait_for("[EditMonitor/LLM] analysis done"));
  EXPECT_EQ(tracks(), (Rows{{"switch_input_box", "send the report to Jon", "send the report to John"}}));
  EXPECT_EQ(record_edit(id), (std::vector<std::string>{"send the report to John", "1"}));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(EditLearning, WithoutAnApiKeyNoModelIsAsked) {
  quorix_test::FakeHttpServer server;
  use_model(server, "");
  const auto id = add_record("send the report to Jon");
  save_blind_edit(app_, id, "send the report to Jon", "send the report to John");
  EXPECT_EQ(tracks(), (Rows{{"blind_ocr", "send the report to Jon", "send the report to John"}}));
  EXPECT_EQ(rows("SELECT is_large_modify, added_count, removed_count FROM edit_tracks"),
            (Rows{{"0", "23", "22"}}));
  EXPECT_EQ(record_edit(id), (std::vector<std::string>{"send the report to John", "1"}));
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace quorix_app::plugins::system::edit_monitor
