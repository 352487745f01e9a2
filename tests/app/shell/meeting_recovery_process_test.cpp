// The real executable resuming meetings left summarising: its start-up fetches the service
// configuration from a loopback backend, then closes, reruns or skips each stuck meeting.
#include <csignal>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/account/session_store.hpp"
#include "core/meeting/speaker_label.hpp"
#include "core/meeting/storage.hpp"
#include "core/meeting/summarizer.hpp"
#include "tests/support/built_programs.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_chat_server.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/temp_home.hpp"

namespace quorix_test {
namespace {

namespace m = quorix_core::meeting;
using nlohmann::json;

class MeetingRecoveryProcess : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    std::filesystem::create_directories(data_dir());
    // A session whose access token is good for an hour, so the start-up needs no renewal.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(quorix_core::account::store_session({"access", "refresh", now + 3600},
                                                    {"u1", "a@example.com", "Ann", std::nullopt}));
    auto db = m::MeetingsDb::open(data_dir() / "meetings.db");
    ASSERT_TRUE(db) << db.error().message();
    add(*db, "stuck-with-notes", "earlier notes");
    add(*db, "stuck-without-notes", "");
  }

  static void add(m::MeetingsDb& db, const std::string& id, const std::string& tldr) {
    m::Meeting meeting;
    meeting.id = id;
    meeting.title = id;
    meeting.status = m::MeetingStatus::Summarizing;
    ASSERT_TRUE(db.insert_meeting(meeting));
    m::Segment seg;
    seg.meeting_id = id;
    seg.speaker_id = "1";
    seg.text = "hello";
    ASSERT_TRUE(db.replace_segments(id, std::vector{seg}));
    m::MeetingFieldUpdate fields;
    fields.tldr = tldr;
    ASSERT_TRUE(db.update_meeting_fields(id, fields));
  }

  // The backend's service configuration: the llm section at the chat server, with or without
  // the real-time token.
  void serve_config(bool with_token) {
    json body = {
        {"llm",
         {{"provider", "relay"}, {"base_url", chat_.host() + "/v1/llm"}, {"api_key", "k"}, {"model", "m"}}}};
    if (with_token) body["pemu_token"] = {{"token", "jwt-token"}, {"iat", 1}, {"exp", 4'000'000'000}};
    FakeRoute route;
    route.headers.set("Content-Type", "application/json");
    route.body = body.dump();
    backend_.on("GET", "/api/v1/config/services", route);
  }

  std::unique_ptr<ChildProcess> launch() {
    ScopedEnv base("QUORIX_API_BASE_URL", backend_.url("/").substr(0, backend_.url("/").size() - 1));
    return std::make_unique<ChildProcess>(quorix_test::quorix_executable(),
                                          std::vector<std::string>{"--headless"}, home(), log());
  }
  std::filesystem::path log() const { return home() / "app.log"; }

  // Polls (bounded) until `done` holds.
  template <typename Done>
  bool eventually(Done done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return quorix_test::poll_until(std::move(done), limit, std::chrono::milliseconds(20));
  }
  bool logged(const std::string& text) {
    return eventually([&] { return read_text_file(log()).find(text) != std::string::npos; });
  }
  m::MeetingStatus status(const std::string& id) {
    auto db = m::MeetingsDb::open(data_dir() / "meetings.db");
    if (!db) return m::MeetingStatus::Recording;
    auto found = db->get_meeting(id);
    return found && *found ? (*found)->status : m::MeetingStatus::Recording;
  }

  FakeHttpServer backend_;
  FakeChatServer chat_;
};

TEST_F(MeetingRecoveryProcess, WithoutATokenOnlyMeetingsWithNotesAreClosed) {
  serve_config(false);
  auto app = launch();
  EXPECT_TRUE(logged("[startup-prefetch] remote_config prefetched in")) << read_text_file(log());
  EXPECT_TRUE(logged("[meeting/recover] stuck-with-notes → ready (summary already persisted)"))
      << read_text_file(log());
  EXPECT_TRUE(logged("[meeting/recover] stuck-without-notes skipped (no summary, provider not ready)"))
      << read_text_file(log());
  EXPECT_EQ(status("stuck-with-notes"), m::MeetingStatus::Ready);
  EXPECT_EQ(status("stuck-without-notes"), m::MeetingStatus::Summarizing);
  EXPECT_TRUE(chat_.exchanges().empty());
  app->signal(SIGTERM);
  EXPECT_TRUE(app->wait().has_value());
}

TEST_F(MeetingRecoveryProcess, WithATokenTheMeetingWithoutNotesIsSummarisedAgain) {
  serve_config(true);
  chat_.answer(std::string(m::speaker_label::kSpeakerPrompt), R"({"speakers":[]})");
  chat_.answer(std::string(m::summarizer::kNotesPrompt), R"({"tldr":"fresh notes"})");
  chat_.answer(std::string(m::summarizer::kMindmapPrompt), "# map");
  auto app = launch();
  // The application has the store to itself until it has resumed the meeting.
  EXPECT_TRUE(logged("[meeting/recover] stuck-without-notes → re-run summary")) << read_text_file(log());
  EXPECT_TRUE(eventually([&] {
    return status("stuck-without-notes") == m::MeetingStatus::Ready &&
           status("stuck-with-notes") == m::MeetingStatus::Ready;
  })) << read_text_file(log());
  EXPECT_EQ(chat_.count(std::string(m::summarizer::kNotesPrompt)), 1u);
  auto sent = chat_.exchanges();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].authorization, "Bearer jwt-token");
  EXPECT_EQ(read_text_file(log()).find("jwt-token"), std::string::npos);
  app->signal(SIGTERM);
  EXPECT_TRUE(app->wait().has_value());
}

}  // namespace
}  // namespace quorix_test
