#include "core/bram_history/bram_history.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>

#include "core/serde/serde.hpp"
#include "tests/core/bram_history/bram_history_fixture.hpp"

namespace {

namespace bh = quorix_core::bram_history;
using quorix_test::BramHistoryTest;
using quorix_test::ScopedEnv;
using quorix_test::TempDir;

// A session row as stored, listed or not.
struct Row {
  std::optional<std::string> title;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

class BramHistoryCases : public BramHistoryTest {
 public:
  std::optional<Row> row(const std::string& session) {
    auto conn = sql();
    auto stmt = conn.prepare("SELECT title, created_at, updated_at FROM bram_sessions WHERE session_id = ?1");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind_text(1, session));
    if (!stmt->step().value_or(false)) return std::nullopt;
    return Row{stmt->optional_text(0).value(), stmt->int64(1).value(), stmt->int64(2).value()};
  }
  void put(const bh::BramMessageRecord& r) { ASSERT_TRUE(bh::upsert(r)) << bh::upsert(r).error().message(); }
  std::vector<std::string> msg_ids(const std::vector<bh::BramMessageRecord>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.msg_id);
    return out;
  }
  std::vector<std::string> listed(const bh::Result<std::vector<bh::BramSessionRecord>>& rows) {
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : *rows) out.push_back(r.session_id);
    return out;
  }
};

struct HistoryCase {
  const char* label;
  std::function<void(BramHistoryCases&)> run;
};

const std::string k31 = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十X";  // 31 characters

const HistoryCase kCases[] = {
    {"first call creates folder, file and schema",
     [](BramHistoryCases& t) {
       auto sessions = bh::list_sessions();
       ASSERT_TRUE(sessions);
       EXPECT_TRUE(sessions->empty());
       EXPECT_TRUE(std::filesystem::is_regular_file(t.file()));
       // Rollback journal, not a write-ahead log.
       auto conn = t.sql();
       auto stmt = conn.prepare("PRAGMA journal_mode");
       ASSERT_TRUE(stmt && stmt->step().value_or(false));
       EXPECT_EQ(stmt->text(0).value(), "delete");
     }},
    {"upsert into a new session creates it and touches to the message time",
     [](BramHistoryCases& t) {
       t.put(BramHistoryTest::message("s1", "m1", "assistant", 1'700'000'000'123, "hi"));
       auto r = t.row("s1");
       ASSERT_TRUE(r);
       EXPECT_EQ(r->title, std::nullopt);
       EXPECT_EQ(r->created_at, BramHistoryTest::kNow);
       EXPECT_EQ(r->updated_at, 1'700'000'000'123);
       t.put(BramHistoryTest::message("s1", "m2", "assistant", 5, "older"));
       EXPECT_EQ(t.row("s1")->updated_at, 1'700'000'000'123);
     }},
    {"user message on two lines titles with one blank",
     [](BramHistoryCases& t) {
       t.put(BramHistoryTest::message("s", "m", "user", 1, "  hello\nworld \n"));
       EXPECT_EQ(t.row("s")->title, "hello world");
     }},
    {"blank user text and assistant text leave the title unset",
     [](BramHistoryCases& t) {
       t.put(BramHistoryTest::message("s", "m1", "user", 1, " \n\t "));
       t.put(BramHistoryTest::message("s", "m2", "assistant", 2, "answer"));
       t.put(BramHistoryTest::message("s", "m3", "User", 3, "case matters"));
       EXPECT_EQ(t.row("s")->title, std::nullopt);
     }},
    {"31 characters are cut to 30 and the mark, 30 kept whole",
     [](BramHistoryCases& t) {
       t.put(BramHistoryTest::message("a", "m1", "user", 1, k31));
       EXPECT_EQ(t.row("a")->title, k31.substr(0, k31.size() - 1) + "…");
       t.put(BramHistoryTest::message("b", "m2", "user", 1, k31.substr(0, k31.size() - 1)));
       EXPECT_EQ(t.row("b")->title, k31.substr(0, k31.size() - 1));
     }},
    {"a set title stays, an empty one is replaced",
     [](BramHistoryCases& t) {
       t.put(BramHistoryTest::message("s", "m1", "user", 1, "first"));
       t.put(BramHistoryTest::message("s", "m2", "user", 2, "second"));
       EXPECT_EQ(t.row("s")->title, "first");
       ASSERT_TRUE(bh::create_session("e", std::string()));
       t.put(BramHistoryTest::message("e", "m3", "user", 3, "fills"));
       EXPECT_EQ(t.row("e")->title, "fills");
     }},
    {"same msg_id twice keeps the first row id and the second fields, even across sessions",
     [](BramHistoryCases& t) {
       t.put(BramHistoryTest::message("s", "m", "assistant", 1, "one", "streaming"));
       t.put(BramHistoryTest::message("s", "other", "assistant", 2, "x"));
       auto first = bh::load("s", 10, std::nullopt).value();
       t.put(BramHistoryTest::message("t", "m", "assistant", 3, "two", "done"));
       auto moved = bh::load("t", 10, std::nullopt).value();
       ASSERT_EQ(moved.size(), 1u);
       EXPECT_EQ(moved[0].id, first[0].id);
       EXPECT_EQ(moved[0].text, "two");
       EXPECT_EQ(moved[0].state, "done");
       EXPECT_EQ(t.msg_ids(bh::load("s", 10, std::nullopt).value()), std::vector<std::string>{"other"});
     }},
    {"limit 0 and negative give one message, the newest",
     [](BramHistoryCases& t) {
       t.put(BramHistoryTest::message("s", "a", "user", 1, "a"));
       t.put(BramHistoryTest::message("s", "b", "user", 2, "b"));
       for (std::int64_t limit : {0, -4}) {
         SCOPED_TRACE(limit);
         EXPECT_EQ(t.msg_ids(bh::load("s", limit, std::nullopt).value()), std::vector<std::string>{"b"});
       }
     }},
    {"equal times order by row id; the cursor pages strictly before",
     [](BramHistoryCases& t) {
       t.put(BramHistoryTest::message("s", "early", "user", 5, "e"));
       t.put(BramHistoryTest::message("s", "a", "user", 10, "a"));
       t.put(BramHistoryTest::message("s", "b", "user", 10, "b"));
       auto page = bh::load("s", 10, std::nullopt).value();
       EXPECT_EQ(t.msg_ids(page), (std::vector<std::string>{"early", "a", "b"}));
       auto at_b = bh::load("s", 10, bh::Cursor{10, page[2].id}).value();
       EXPECT_EQ(t.msg_ids(at_b), (std::vector<std::string>{"early", "a"}));
       auto at_a = bh::load("s", 1, bh::Cursor{10, page[1].id}).value();
       EXPECT_EQ(t.msg_ids(at_a), std::vector<std::string>{"early"});
     }},
    {"a payload that is not JSON reads as null",
     [](BramHistoryCases& t) {
       t.put(BramHistoryTest::message("s", "m", "user", 1, "x"));
       ASSERT_TRUE(t.sql().exec("UPDATE bram_messages SET payload = '{broken'"));
       auto rows = bh::load("s", 5, std::nullopt).value();
       ASSERT_EQ(rows.size(), 1u);
       EXPECT_TRUE(rows[0].payload.is_null());
     }},
    {"recent turns skip empty text, oldest first; a negative limit gives none",
     [](BramHistoryCases& t) {
       t.put(BramHistoryTest::message("s", "1", "user", 1, "q1"));
       t.put(BramHistoryTest::message("s", "2", "assistant", 2, ""));
       t.put(BramHistoryTest::message("s", "3", "assistant", 3, "a1"));
       t.put(BramHistoryTest::message("s", "4", "user", 4, "q2"));
       auto turns = bh::recent_turns("s", 2).value();
       ASSERT_EQ(turns.size(), 2u);
       EXPECT_EQ(turns[0].text, "a1");
       EXPECT_EQ(turns[1].role, "user");
       EXPECT_TRUE(bh::recent_turns("s", -5).value().empty());
     }},
    {"search: blank and % list all; ASCII folds case, other letters do not",
     [](BramHistoryCases& t) {
       t.put(BramHistoryTest::message("one", "1", "assistant", 1, "the Weather report"));
       t.put(BramHistoryTest::message("two", "2", "assistant", 2, "café menu"));
       ASSERT_TRUE(bh::create_session("empty", std::string("weather")));
       auto all = t.listed(bh::list_sessions());
       EXPECT_EQ(all, (std::vector<std::string>{"two", "one"}));
       for (const char* q : {"", "   ", "%"}) {
         SCOPED_TRACE(q);
         EXPECT_EQ(t.listed(bh::search_sessions(q)), all);
       }
       EXPECT_EQ(t.listed(bh::search_sessions(" WEATHER ")), std::vector<std::string>{"one"});
       EXPECT_EQ(t.listed(bh::search_sessions("CAFÉ")), std::vector<std::string>{});
       EXPECT_EQ(t.listed(bh::search_sessions("café")), std::vector<std::string>{"two"});
     }},
    {"create keeps an existing title and is listed only once it has a message",
     [](BramHistoryCases& t) {
       ASSERT_TRUE(bh::create_session("s", std::string("mine")));
       ASSERT_TRUE(bh::create_session("s", std::string("other")));
       EXPECT_TRUE(t.listed(bh::list_sessions()).empty());
       t.put(BramHistoryTest::message("s", "m", "user", 1, "text"));
       auto rows = bh::list_sessions().value();
       ASSERT_EQ(rows.size(), 1u);
       EXPECT_EQ(rows[0].title, "mine");
       EXPECT_EQ(rows[0].message_count, 1);
     }},
    {"rename keeps a session's place among millisecond message times",
     [](BramHistoryCases& t) {
       t.put(BramHistoryTest::message("old", "1", "user", 1'700'000'000'000, "a"));
       t.put(BramHistoryTest::message("new", "2", "user", 1'700'000'000'500, "b"));
       ASSERT_TRUE(bh::rename_session("old", "renamed"));
       EXPECT_EQ(t.row("old")->updated_at, 1'700'000'000'000);
       EXPECT_EQ(t.listed(bh::list_sessions()), (std::vector<std::string>{"new", "old"}));
       ASSERT_TRUE(bh::create_session("fresh", std::nullopt));
       t.clock_.advance(std::chrono::seconds(7));
       ASSERT_TRUE(bh::rename_session("fresh", "t"));
       EXPECT_EQ(t.row("fresh")->updated_at, BramHistoryTest::kNow + 7);
       ASSERT_TRUE(bh::rename_session("missing", "t"));
       EXPECT_FALSE(t.row("missing"));
     }},
    {"delete and clear remove messages and sessions, legacy included",
     [](BramHistoryCases& t) {
       t.put(BramHistoryTest::message("a", "1", "user", 1, "a"));
       t.put(BramHistoryTest::message(std::string(bh::kLegacySessionId), "2", "user", 1, "b"));
       ASSERT_TRUE(bh::delete_session("a"));
       EXPECT_FALSE(t.row("a"));
       EXPECT_TRUE(bh::load("a", 5, std::nullopt).value().empty());
       ASSERT_TRUE(bh::clear_all());
       EXPECT_FALSE(t.row(std::string(bh::kLegacySessionId)));
       EXPECT_TRUE(bh::list_sessions().value().empty());
     }},
    {"streaming sub-agent messages become interrupted, others stay",
     [](BramHistoryCases& t) {
       auto sub = BramHistoryTest::message("s", "sub-1", "assistant", 1, "x", "streaming");
       sub.payload = {{"kind", "sub"}};
       t.put(sub);
       t.put(BramHistoryTest::message("s", "front-1", "assistant", 2, "y", "streaming"));
       EXPECT_EQ(bh::mark_streaming_interrupted().value(), 1u);
       auto rows = bh::load("s", 5, std::nullopt).value();
       EXPECT_EQ(rows[0].state, "interrupted");
       EXPECT_EQ(rows[0].payload, (nlohmann::json{{"kind", "sub"}, {"state", "interrupted"}}));
       EXPECT_EQ(rows[1].state, "streaming");
       EXPECT_EQ(bh::mark_streaming_interrupted().value(), 0u);
     }},
    {"an old file gains its columns and its orphans move to the legacy session",
     [](BramHistoryCases& t) {
       std::filesystem::create_directories(t.file().parent_path());
       auto conn = t.sql();
       ASSERT_TRUE(conn.exec(
           "CREATE TABLE bram_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, msg_id TEXT NOT NULL UNIQUE, "
           "role TEXT NOT NULL, created_at INTEGER NOT NULL, state TEXT NOT NULL, payload TEXT NOT NULL);"
           "INSERT INTO bram_messages (msg_id, role, created_at, state, payload) VALUES "
           "('m1', 'user', 3, 'done', '{}'), ('m2', 'assistant', 4, 'done', '{}');"));
       auto sessions = bh::list_sessions();
       ASSERT_TRUE(sessions) << sessions.error().message();
       ASSERT_EQ(sessions->size(), 1u);
       EXPECT_EQ((*sessions)[0].session_id, bh::kLegacySessionId);
       EXPECT_EQ((*sessions)[0].title, "历史对话");
       EXPECT_EQ((*sessions)[0].message_count, 2);
       EXPECT_EQ(t.row(std::string(bh::kLegacySessionId))->created_at, BramHistoryTest::kNow);
       auto rows = bh::load(bh::kLegacySessionId, 5, std::nullopt).value();
       EXPECT_EQ(rows[0].text, "");
     }},
    {"an existing legacy session keeps its title and times",
     [](BramHistoryCases& t) {
       std::filesystem::create_directories(t.file().parent_path());
       auto conn = t.sql();
       ASSERT_TRUE(conn.exec(
           "CREATE TABLE bram_sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL "
           "UNIQUE, "
           "title TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
           "INSERT INTO bram_sessions (session_id, title, created_at, updated_at) VALUES "
           "('legacy-history', 'kept', 11, 12);"
           "CREATE TABLE bram_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT, "
           "msg_id TEXT NOT NULL UNIQUE, role TEXT NOT NULL, created_at INTEGER NOT NULL, state TEXT NOT "
           "NULL, "
           "payload TEXT NOT NULL);"
           "INSERT INTO bram_messages (session_id, msg_id, role, created_at, state, payload) VALUES "
           "(NULL, 'm1', 'user', 3, 'done', '{}');"));
       ASSERT_TRUE(bh::list_sessions());
       auto r = t.row("legacy-history");
       EXPECT_EQ(r->title, "kept");
       EXPECT_EQ(r->created_at, 11);
       EXPECT_EQ(r->updated_at, 12);
       EXPECT_EQ(bh::load("legacy-history", 5, std::nullopt).value().size(), 1u);
     }},
    {"a data folder that is a file: init fails once, every call reports the open failure",
     [](BramHistoryCases& t) {
       { std::ofstream(t.folder()) << "x"; }
       auto first = bh::list_sessions();
       ASSERT_FALSE(first);
       EXPECT_TRUE(first.error().message().starts_with("database error: ")) << first.error().message();
       auto again = bh::upsert(BramHistoryTest::message("s", "m", "user", 1, "x"));
       ASSERT_FALSE(again);
       EXPECT_TRUE(again.error().message().starts_with("database error: "));
     }},
};

TEST_F(BramHistoryCases, EdgeCases) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own HOME and its own first initialisation.
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    bh::reset_for_testing();
    clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    c.run(*this);
    bh::reset_for_testing();
  }
}

TEST(BramHistoryPath, HomeThenUserProfileThenWorkingDirectory) {
  struct PathCase {
    const char* label;
    std::optional<std::string> home, profile;
    std::filesystem::path expected;
  };
  const PathCase cases[] = {
      {"HOME", "/h", "/p", "/h/.quorix/bram_history.db"},
      {"HOME not UTF-8", std::string("/h\xff"), "/p", "/p/.quorix/bram_history.db"},
      {"USERPROFILE", std::nullopt, "/p", "/p/.quorix/bram_history.db"},
      {"neither", std::nullopt, std::nullopt, "./.quorix/bram_history.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<ScopedEnv> home, profile;
    home.emplace("HOME", "");
    profile.emplace("USERPROFILE", "");
    if (!c.home)
      unsetenv("HOME");
    else
      setenv("HOME", c.home->c_str(), 1);
    if (!c.profile)
      unsetenv("USERPROFILE");
    else
      setenv("USERPROFILE", c.profile->c_str(), 1);
    EXPECT_EQ(bh::db_path(), c.expected);
  }
}

TEST(BramMessageRecordJson, ObjectAndArrayFormsAndTheirErrors) {
  auto obj = quorix_core::serde::from_json<bh::BramMessageRecord>(
      R"({"session_id":"s","msg_id":"m","role":"user","created_at":5,"state":"done","payload":{"a":1},"x":0})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->id, 0);
  EXPECT_EQ(obj->text, "");
  auto arr = quorix_core::serde::from_json<bh::BramMessageRecord>(R"([7,"s","m","user",5,"done","t",null])");
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_EQ(arr->id, 7);
  EXPECT_TRUE(arr->payload.is_null());
  EXPECT_EQ(
      quorix_core::serde::to_json(*arr),
      R"({"id":7,"session_id":"s","msg_id":"m","role":"user","created_at":5,"state":"done","text":"t","payload":null})");
  struct Bad {
    const char* json;
    const char* starts;
  };
  const Bad bad[] = {
      {R"({"session_id":"s","msg_id":"m","role":"user","created_at":5,"state":"done"})",
       "missing field `payload`"},
      {R"([1,"s","m","user",5,"done","t",{},9])", "invalid length 9, expected fewer elements in array"},
      {R"([1,"s","m"])", "invalid length 3, expected struct BramMessageRecord with 8 elements"},
      {R"("text")", "invalid type: string \"text\", expected struct BramMessageRecord"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.json);
    auto r = quorix_core::serde::from_json<bh::BramMessageRecord>(b.json);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(b.starts)) << r.error().message();
  }
}

}  // namespace
