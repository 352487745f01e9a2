// meeting_run_asr against a loopback file-transcription service: settings, submission, polling,
// the outcomes and how each leaves the meeting, over a real meetings.db.
#include "app/commands/meeting_transcription.hpp"

#include "app/commands/meeting.hpp"
#include "core/config/remote_service.hpp"
#include "core/meeting/file_asr.hpp"
#include "tests/app/commands/command_fixture.hpp"
#include "tests/support/fake_http_server.hpp"

namespace quorix_test {
namespace {

using quorix_app::commands::meeting::AsrWaits;
using quorix_app::commands::meeting::close_meetings_db;
using quorix_app::commands::meeting::db;
using quorix_app::commands::meeting::set_asr_waits;
using namespace quorix_core::meeting;
using nlohmann::json;
using std::chrono::milliseconds;

FakeRoute answer(int status, std::string body) {
  FakeRoute route;
  route.status = status;
  route.body = std::move(body);
  return route;
}
FakeRoute pending() { return answer(200, R"({"status":"pending"})"); }

constexpr const char* kSuccess =
    R"({"status":"success","text":"hello there","duration_ms":4500,"utterances":[)"
    R"({"text":"hello","start_time":0,"end_time":1000,"speaker_id":2,"words":[{"text":"hello","start_time":0,"end_time":900}]},)"
    R"({"text":"there","start_time":1000,"end_time":4000,"additions":{"speaker_id":"7"}},)"
    R"({"text":"uh","start_time":4000,"end_time":4500}]})";

class MeetingTranscriptionTest : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    close_meetings_db();
    set_asr_waits(AsrWaits{.first_wait = milliseconds(0),
                           .interval = milliseconds(0),
                           .longest_wait = std::chrono::seconds(60)});
    configure(server_.url("//"), "secret-token");
  }
  void TearDown() override {
    set_asr_waits(AsrWaits{});
    close_meetings_db();
    CommandFixture::TearDown();
  }

  void configure(std::optional<std::string> base_url, std::optional<std::string> token) {
    quorix_core::config::RemoteServiceConfig cfg;
    if (base_url) {
      cfg.file_asr.emplace();
      cfg.file_asr->provider = "cloud";
      cfg.file_asr->base_url = *base_url;
    }
    if (token) cfg.pemu_token = quorix_core::config::PemuToken{.token = *token};
    std::lock_guard lock(state_.engine_mutex);
    state_.engine->set_remote_config(cfg);
  }

  std::string create(std::string language = "auto") {
    auto r = call("meeting_create", json{{"input", {{"language", language}, {"audio_format", "webm"}}}});
    EXPECT_TRUE(r);
    return std::get<0>(*r).get<std::string>();
  }
  quorix_app::commands::Outcome run(const std::string& id) {
    return call("meeting_run_asr",
                json{{"input", {{"meeting_id", id}, {"audio_url", "https://files/a.webm"}}}});
  }
  Meeting meeting(const std::string& id) {
    auto guard = db();
    auto m = (*guard)->get_meeting(id);
    EXPECT_TRUE(m && *m);
    return m && *m ? **m : Meeting{};
  }
  std::vector<Segment> segments(const std::string& id) { return (*db())->list_segments(id).value(); }
  std::vector<Participant> participants(const std::string& id) {
    return (*db())->list_participants(id).value();
  }
  std::size_t pending_rows() { return (*db())->list_pending_uploads().value().size(); }
  void mark_pending(const std::string& id) { ASSERT_TRUE((*db())->upsert_pending_upload(id, "auto", 1)); }
  void submit_answers(std::string task_id) {
    server_.on("POST", "/v1/asr/file", answer(200, json{{"task_id", task_id}, {"other", 1}}.dump()));
  }

  FakeHttpServer server_;
};

TEST_F(MeetingTranscriptionTest, MissingSettingsFailBeforeTheMeetingIsTouched) {
  const std::string id = create();
  struct Case {
    std::optional<std::string> base;
    std::optional<std::string> token;
    const char* error;
  };
  const Case cases[] = {
      {std::nullopt, "t",
       "file_asr provider 未配置 — 等 admin 在后端 service_configs 表为当前 region (cn/global/test) 加 "
       "service_type='file_asr' 行"},
      {"", "t",
       "file_asr provider 未配置 — 等 admin 在后端 service_configs 表为当前 region (cn/global/test) 加 "
       "service_type='file_asr' 行"},
      {"http://127.0.0.1:1", std::nullopt, "pemu_token 未就绪（请登录）"},
      {"http://127.0.0.1:1", "", "pemu_token 未就绪（请登录）"},
  };
  for (const auto& c : cases) {
    configure(c.base, c.token);
    auto r = run(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  {
    std::lock_guard lock(state_.engine_mutex);
    quorix_core::engine::EngineOptions options;
    options.runtime_threads = 1;
    auto fresh = quorix_core::QuorixEngine::create(std::move(options));
    ASSERT_TRUE(fresh);
    state_.engine.emplace(std::move(*fresh));
  }
  EXPECT_EQ(run(id).error(), "remote config not loaded (login required)");
  configure(server_.url(), "t");
  EXPECT_EQ(run("nope").error(), "meeting not found");
  EXPECT_EQ(meeting(id).status, MeetingStatus::Recording);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(call("meeting_run_asr", json{{"input", {{"meeting_id", id}}}}));
}

TEST_F(MeetingTranscriptionTest, ATaskThatFinishesStoresTheTranscriptAndReturnsItsText) {
  const std::string id = create();
  mark_pending(id);
  submit_answers("task-1");
  server_.on_sequence("GET", "/v1/asr/file/task-1", {pending(), pending(), answer(200, kSuccess)});
  auto r = run(id);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::get<0>(*r), "hello there");

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/asr/file");  // the base's trailing slashes are dropped
  EXPECT_EQ(reqs[0].headers.get("Authorization"), "Bearer secret-token");
  EXPECT_EQ(
      reqs[0].body,
      R"({"meeting_id":")" + id +
          R"(","audio_url":"https://files/a.webm","audio_format":"webm","language":null,"hotwords":[],"enable_speaker_info":true,"show_utterances":true})");
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(reqs[i].path, "/v1/asr/file/task-1");
    EXPECT_EQ(reqs[i].headers.get("Authorization"), "Bearer secret-token");
  }

  Meeting m = meeting(id);
  EXPECT_EQ(m.status, MeetingStatus::AsrDone);
  EXPECT_EQ(m.asr_task_id, "task-1");
  EXPECT_EQ(m.duration_ms, 4500);
  EXPECT_EQ(
      m.raw_asr_json,
      R"([{"text":"hello","start_ms":0,"end_ms":1000,"definite":true,"speaker_id":"2","words":[{"text":"hello","start_ms":0,"end_ms":900}],"additions":null},)"
      R"({"text":"there","start_ms":1000,"end_ms":4000,"definite":true,"speaker_id":"7","words":[],"additions":{"speaker_id":"7"}},)"
      R"({"text":"uh","start_ms":4000,"end_ms":4500,"definite":true,"speaker_id":null,"words":[],"additions":null}])");
  auto segs = segments(id);
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].speaker_label, "发言人 2");
  EXPECT_EQ(segs[0].words_json, R"([{"text":"hello","start_ms":0,"end_ms":900}])");
  EXPECT_EQ(segs[1].speaker_label, "发言人 7");
  EXPECT_EQ(segs[1].additions_json, R"({"speaker_id":"7"})");
  EXPECT_FALSE(segs[2].speaker_label);
  auto parts = participants(id);
  ASSERT_EQ(parts.size(), 2u);  // the store lists them by speaker id
  EXPECT_EQ(parts[0].speaker_id, "2");
  EXPECT_EQ(parts[0].label, "发言人 2");
  EXPECT_EQ(parts[0].talk_ms, 1000);
  EXPECT_EQ(parts[1].speaker_id, "7");
  EXPECT_EQ(parts[1].talk_ms, 3000);
  EXPECT_DOUBLE_EQ(parts[1].talk_ratio, 3000.0 / 4500.0);
  EXPECT_EQ(pending_rows(), 1u);  // the front-end clears it once it has the result

  // Again with a bare success: the old transcript goes, nothing comes in its place.
  submit_answers("task-2");
  server_.on("GET", "/v1/asr/file/task-2", answer(200, R"({"status":"success"})"));
  auto again = run(id);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(std::get<0>(*again), "");
  m = meeting(id);
  EXPECT_EQ(m.raw_asr_json, "[]");
  EXPECT_EQ(m.duration_ms, 0);
  EXPECT_EQ(m.asr_task_id, "task-2");
  EXPECT_TRUE(segments(id).empty());
  EXPECT_TRUE(participants(id).empty());
}

TEST_F(MeetingTranscriptionTest, LanguageAndTaskIdsGoOutAsGivenButSafelyEncoded) {
  const std::string id = create("zh");
  submit_answers("a/b?c");
  server_.on("GET", "/v1/asr/file/a%2Fb%3Fc", answer(200, R"({"status":"success","text":"ok"})"));
  auto r = run(id);
  ASSERT_TRUE(r) << r.error();
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(json::parse(reqs[0].body)["language"], "zh");
  EXPECT_EQ(reqs[1].path, "/v1/asr/file/a%2Fb%3Fc");
  EXPECT_EQ(reqs[1].query, "");
  EXPECT_EQ(meeting(id).asr_task_id, "a/b?c");
}

TEST_F(MeetingTranscriptionTest, SubmissionFailuresLeaveTheMeetingAsItWas) {
  const std::string id = create();
  struct Case {
    FakeRoute route;
    std::string error;
  };
  const Case cases[] = {
      {answer(500, ""), "ASR protocol error: submit failed: status=500 Internal Server Error body="},
      {answer(403, "denied"), "ASR protocol error: submit failed: status=403 Forbidden body=denied"},
      {answer(200, R"({"id":"x"})"), "ASR protocol error: submit body: missing field `task_id`"},
  };
  for (const auto& c : cases) {
    server_.on("POST", "/v1/asr/file", c.route);
    auto r = run(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    EXPECT_EQ(meeting(id).status, MeetingStatus::Recording);
    EXPECT_FALSE(meeting(id).asr_task_id);
  }
  configure("http://127.0.0.1:1", "t");  // nothing listens on port 1
  auto refused = run(id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("ASR connection failed: submit: ", 0), 0u) << refused.error();
  EXPECT_EQ(meeting(id).status, MeetingStatus::Recording);
}

TEST_F(MeetingTranscriptionTest, TasksThatEndWithoutATranscriptMarkTheMeetingFailed) {
  struct Case {
    const char* name;
    FakeRoute route;
    std::string error;   // the command's answer (a prefix for the decoder's texts)
    std::string stored;  // the meeting's error message; empty: the same as the answer
  };
  const Case cases[] = {
      {"failed", answer(200, R"({"status":"failed"})"), "云端 ASR 失败 code=failed msg=", ""},
      {"failed with code", answer(200, R"({"status":"failed","code":"E1","message":"bad"})"),
       "云端 ASR 失败 code=E1 msg=bad", ""},
      {"running", answer(200, R"({"status":"running"})"), "云端 ASR 失败 code=running msg=", ""},
      {"silent", answer(200, R"({"status":"silent"})"), "音频静音", "音频静音，未识别到任何语音"},
      {"no status", answer(200, R"({"text":"x"})"), "ASR protocol error: query body: missing field `status`",
       ""},
      {"query 502", answer(502, "gw"), "ASR protocol error: query failed: status=502 Bad Gateway body=gw",
       ""},
  };
  for (const auto& c : cases) {
    const std::string id = create();
    mark_pending(id);
    submit_answers(std::string("t-") + c.name);
    server_.on("GET", "/v1/asr/file/" + percent_encode_segment(std::string("t-") + c.name), c.route);
    auto r = run(id);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.name << ": " << r.error();
    Meeting m = meeting(id);
    EXPECT_EQ(m.status, MeetingStatus::Failed) << c.name;
    EXPECT_EQ(m.error_message, c.stored.empty() ? r.error() : c.stored) << c.name;
    EXPECT_EQ(pending_rows(), 0u) << c.name;
  }
}

TEST_F(MeetingTranscriptionTest, ATaskPendingPastTheLongestWaitTimesOut) {
  set_asr_waits(
      AsrWaits{.first_wait = milliseconds(0), .interval = milliseconds(1), .longest_wait = milliseconds(20)});
  const std::string id = create();
  mark_pending(id);
  submit_answers("slow");
  server_.on("GET", "/v1/asr/file/slow", pending());
  auto r = run(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ASR final result timed out");
  EXPECT_EQ(meeting(id).status, MeetingStatus::Failed);
  EXPECT_EQ(meeting(id).error_message, "ASR final result timed out");
  EXPECT_EQ(pending_rows(), 0u);
  EXPECT_GE(server_.request_count(), 2u);  // the submission and at least one query
}

TEST_F(MeetingTranscriptionTest, AFailedStoreKeepsTheOldTranscriptWhole) {
  const std::string id = create();
  submit_answers("first");
  server_.on("GET", "/v1/asr/file/first", answer(200, kSuccess));
  ASSERT_TRUE(run(id));
  const auto old_segments = segments(id);
  const auto old_raw = meeting(id).raw_asr_json;

  ASSERT_TRUE(
      (*db())->connection().exec("CREATE TEMP TRIGGER fail_parts BEFORE INSERT ON participants BEGIN SELECT "
                                 "RAISE(ABORT, 'parts refused'); END;"));
  submit_answers("second");
  server_.on(
      "GET", "/v1/asr/file/second",
      answer(
          200,
          R"({"status":"success","text":"new","utterances":[{"text":"new","speaker_id":"9","start_time":0,"end_time":5}]})"));
  auto r = run(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("database error: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("parts refused"), std::string::npos) << r.error();
  Meeting m = meeting(id);
  EXPECT_EQ(m.status, MeetingStatus::AsrSubmitted);  // not marked failed
  EXPECT_EQ(m.asr_task_id, "second");
  EXPECT_EQ(m.raw_asr_json, old_raw);
  auto now = segments(id);
  ASSERT_EQ(now.size(), old_segments.size());
  for (std::size_t i = 0; i < now.size(); ++i) EXPECT_EQ(now[i].text, old_segments[i].text);
  EXPECT_EQ(participants(id).size(), 2u);
}

}  // namespace
}  // namespace quorix_test
