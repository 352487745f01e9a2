// Meeting notes by language model: the provider, the summary run with its status changes and
// event, the start-up resumption and ask-AI, over a real meetings.db in a temporary HOME and a
// loopback chat-completions server.
#include "app/commands/meeting_notes.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "app/commands/meeting.hpp"
#include "core/meeting/ask_ai.hpp"
#include "core/meeting/speaker_label.hpp"
#include "core/meeting/summarizer.hpp"
#include "tests/app/commands/command_fixture.hpp"
#include "tests/support/fake_chat_server.hpp"
#include "tests/support/log_capture.hpp"

namespace quorix_test {
namespace {

namespace notes = quorix_app::commands::meeting;
namespace m = quorix_core::meeting;
namespace cfg = quorix_core::config;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kSpeaker(quorix_core::meeting::speaker_label::kSpeakerPrompt);
const std::string kNotes(quorix_core::meeting::summarizer::kNotesPrompt);
const std::string kMindmap(quorix_core::meeting::summarizer::kMindmapPrompt);
const std::string kAsk(quorix_core::meeting::ask_ai::kSystemPrompt);
constexpr const char* kToken = "header.payload.signature";

// Limits that never end a healthy step, and one short enough for a held-back answer.
constexpr notes::SummaryLimits kGenerous{30s, 30s, 30s, 60s};
constexpr auto kShort = 150ms;
// A step limit long enough for the request to reach the model first, even on a busy machine.
constexpr auto kStepLimit = 1s;
// An answer held back far longer than any short limit.
constexpr auto kHeldBack = 20s;

class MeetingNotesTest : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    notes::close_meetings_db();
    app_handle_.state = &state_;
    app_ = &app_handle_;
    app_handle_.emit = [this](std::string_view event, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(std::string(event), payload);
    };
  }
  void TearDown() override {
    notes::close_meetings_db();
    CommandFixture::TearDown();
  }

  // A stored configuration with the llm section at the chat server.
  void configure(std::optional<std::string> token = kToken, std::string model = "meeting-model") {
    cfg::RemoteServiceConfig remote;
    remote.llm =
        cfg::RemoteProviderConfig{"relay", chat_.host() + "/v1/llm/correction/", "unused-key", model, {}};
    if (token) remote.pemu_token = cfg::PemuToken{*token, 1, 4'000'000'000};
    std::lock_guard lock(state_.engine_mutex);
    state_.engine->set_remote_config(remote);
  }

  notes::DbGuard store() {
    auto guard = notes::db();
    EXPECT_TRUE(guard) << (guard ? "" : guard.error());
    return std::move(*guard);
  }

  // A meeting with the given segments ("speaker|text" each, one second apart).
  void add_meeting(const std::string& id, std::vector<std::pair<std::string, std::string>> lines,
                   m::MeetingStatus status = m::MeetingStatus::AsrDone, std::string tpl = "general") {
    m::Meeting meeting;
    meeting.id = id;
    meeting.title = "title-" + id;
    meeting.duration_ms = 90'000;
    meeting.status = status;
    meeting.template_id = tpl;
    auto s = store();
    ASSERT_TRUE(s->insert_meeting(meeting));
    std::vector<m::Segment> segs;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      m::Segment seg;
      seg.meeting_id = id;
      seg.idx = static_cast<std::int32_t>(i);
      seg.start_ms = static_cast<std::int64_t>(i) * 1000;
      seg.end_ms = seg.start_ms + 900;
      if (!lines[i].first.empty()) seg.speaker_id = lines[i].first;
      seg.text = lines[i].second;
      segs.push_back(seg);
    }
    ASSERT_TRUE(s->replace_segments(id, segs));
  }
  m::Meeting meeting(const std::string& id) {
    auto found = store()->get_meeting(id);
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : m::Meeting{};
  }
  void set_tldr(const std::string& id, std::string tldr) {
    m::MeetingFieldUpdate fields;
    fields.tldr = std::move(tldr);
    ASSERT_TRUE(store()->update_meeting_fields(id, fields));
  }

  std::expected<void, std::string> run_summary(const std::string& id,
                                               notes::SummaryLimits limits = kGenerous) {
    return runtime_.block_on(notes::meeting_run_summary(&app_handle_, state_, id, limits));
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  void script_good_run() {
    chat_.answer(kSpeaker,
                 "{\"speakers\":[{\"speaker_id\":\"2\",\"label\":\"客户\"},{\"speaker_id\":\"10\",\"label\":"
                 "\"主持人\"}]}");
    chat_.answer(
        kNotes,
        "```json\n{\"tldr\":\"结论\",\"action_items\":[{\"text\":\"发报价\",\"assignee\":\"小李\",\"due_"
        "date\":"
        "\"2026-01-05\",\"source_ts_ms\":1000}],\"decisions\":[{\"text\":\"用方案B\"}],\"chapters\":[{"
        "\"title\":\"开场\",\"start_ms\":0,\"end_ms\":2000}]}\n```");
    chat_.answer(kMindmap, "```markdown\n# 会议\n- 报价\n```");
  }

  FakeChatServer chat_;
  quorix_app::AppHandle app_handle_;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

TEST_F(MeetingNotesTest, ProviderPointsAtTheRelayWithTheServiceToken) {
  const std::vector<std::pair<std::string, std::string>> bases = {
      {"h/v1/llm/", "h/v1/llm"},
      {"h/v1/llm/correction", "h/v1/llm"},
      {"h/v1/llm/chat/completions/", "h/v1/llm"},
      {"h/v1/llm/chat/completions/chat/completions", "h/v1/llm"},
      {"h", "h/v1/llm"},
      {"h///", "h/v1/llm"},
      {"", "/v1/llm"},
      {"h/api/v2", "h/api/v2/v1/llm"},
  };
  for (const auto& [base, expected] : bases) EXPECT_EQ(notes::llm_relay_base(base), expected) << base;

  EXPECT_EQ(notes::build_llm_provider(state_).error(), "remote config 未就绪（请登录）");
  {
    std::lock_guard lock(state_.engine_mutex);
    state_.engine->set_remote_config(cfg::RemoteServiceConfig{});
  }
  EXPECT_EQ(notes::build_llm_provider(state_).error(), "pemu_token 未就绪（请登录）")
      << "the token is asked first";
  configure(std::nullopt);
  EXPECT_EQ(notes::build_llm_provider(state_).error(), "pemu_token 未就绪（请登录）");
  configure("");
  EXPECT_EQ(notes::build_llm_provider(state_).error(), "pemu_token 未就绪（请登录）");
  {
    cfg::RemoteServiceConfig no_llm;
    no_llm.pemu_token = cfg::PemuToken{kToken, 1, 2};
    std::lock_guard lock(state_.engine_mutex);
    state_.engine->set_remote_config(no_llm);
  }
  EXPECT_EQ(notes::build_llm_provider(state_).error(),
            "远端 LLM 未配置（后端 service_configs 缺 service_type='llm' 行）");

  configure(kToken, "");
  LogCapture logs;
  auto provider = notes::build_llm_provider(state_);
  ASSERT_TRUE(provider) << provider.error();
  EXPECT_EQ(provider->base_url, chat_.host() + "/v1/llm");
  EXPECT_EQ(provider->api_key, kToken);
  EXPECT_EQ(provider->model, "agent_llm");
  EXPECT_EQ(provider->timeout_ms, 90'000u);
  const auto& local = state_.engine->config().llm;
  EXPECT_EQ(provider->temperature, local.temperature);
  EXPECT_EQ(provider->top_p, local.top_p);
  EXPECT_EQ(provider->max_tokens, local.max_output_tokens);
  EXPECT_EQ(provider->reasoning_effort, local.reasoning_effort);
  auto line = logs.matching("[meeting/llm-call]");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_NE(line[0].find("model=agent_llm jwt_len=" + std::to_string(std::string_view(kToken).size())),
            std::string::npos)
      << line[0];
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
}

TEST_F(MeetingNotesTest, SuccessfulRunStoresEveryStepAndAnnouncesTheMeeting) {
  configure();
  script_good_run();
  add_meeting("m1", {{"2", "你好"}, {"10", "开始吧"}, {"2", "报价呢"}}, m::MeetingStatus::Failed);
  {
    m::MeetingFieldUpdate f;
    f.error_message = "old failure";
    ASSERT_TRUE(store()->update_meeting_fields("m1", f));
  }
  LogCapture logs;
  auto r = call("meeting_run_summary", json{{"meetingId", "m1"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(std::get<0>(*r).is_null());

  const m::Meeting stored = meeting("m1");
  EXPECT_EQ(stored.status, m::MeetingStatus::Ready);
  EXPECT_EQ(stored.error_message, "");
  ASSERT_TRUE(stored.summary);
  EXPECT_EQ(stored.summary->tldr, "结论");
  ASSERT_TRUE(stored.mindmap);
  EXPECT_EQ(stored.mindmap->markdown, "# 会议\n- 报价");
  auto segs = store()->list_segments("m1").value();
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].speaker_label, "客户");
  EXPECT_EQ(segs[1].speaker_label, "主持人");
  auto actions = store()->list_action_items("m1").value();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].text, "发报价");
  EXPECT_EQ(actions[0].assignee, "小李");
  EXPECT_EQ(actions[0].source_ts_ms, 1000);
  EXPECT_EQ(store()->list_decisions("m1").value().size(), 1u);
  auto chapters = store()->list_chapters("m1").value();
  ASSERT_EQ(chapters.size(), 1u);
  EXPECT_EQ(chapters[0].title, "开场");

  // One call per step, in order, each with the service token.
  auto sent = chat_.exchanges();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].system, kSpeaker);
  EXPECT_TRUE(sent[0].user.starts_with("speaker_id 列表: [10, 2]\n")) << sent[0].user;
  EXPECT_EQ(sent[1].system, kNotes + "\n\n" + m::MeetingTemplate::builtins()[0].system_prompt);
  EXPECT_EQ(sent[2].system, kMindmap);
  for (const auto& e : sent) EXPECT_EQ(e.authorization, std::string("Bearer ") + kToken);

  auto announced = events();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].first, "meeting:ready");
  // The keys travel in this order, not sorted.
  EXPECT_EQ(announced[0].second.dump(),
            R"({"meeting_id":"m1","title":"title-m1","duration_ms":90000,"tldr":"结论"})");

  EXPECT_EQ(logs.matching("step=speaker_label ok").size(), 1u);
  EXPECT_EQ(logs.matching("step=summarize ok").size(), 1u);
  EXPECT_EQ(logs.matching("step=mindmap ok").size(), 1u);
  EXPECT_EQ(logs.matching("[meeting/summary] mid=m1 pipeline start segs=3 tpl=Some(\"general\")").size(), 1u);
  EXPECT_EQ(logs.matching("pipeline done").size(), 1u);
}

TEST_F(MeetingNotesTest, NotesFailuresFailTheMeetingAndKeepWhatCameBefore) {
  configure();
  script_good_run();
  add_meeting("m1", {{"2", "a"}, {"10", "b"}});
  ASSERT_TRUE(run_summary("m1"));
  const m::Meeting before = meeting("m1");

  // Model text quoted in an error: the command's error and the stored message keep it whole,
  // the log keeps its first 200 bytes.
  const std::string padding(400, 'y');
  struct Case {
    std::string name;
    std::function<void()> script;
    notes::SummaryLimits limits;
    std::string message_start;
    bool quotes_the_answer = false;
    bool answered_late = false;
  };
  const std::vector<Case> cases = {
      {"action item without text",
       [&] {
         chat_.answer(kNotes,
                      "{\"tldr\":\"new" + padding + "TAIL\",\"action_items\":[{\"assignee\":\"x\"}]}");
       },
       kGenerous, "LLM correction failed: parse summary json: missing field `text`", true},
      {"prose instead of JSON", [&] { chat_.answer(kNotes, "I cannot help " + padding + "TAIL"); }, kGenerous,
       "LLM correction failed: summary not JSON: I cannot help", true},
      {"relay error", [&] { chat_.fail(kNotes, 500, "overloaded"); }, kGenerous,
       "LLM correction failed: HTTP 500"},
      // The answer comes only after the run gave up on it (the client hung up first).
      {"step limit", [&] { chat_.answer_after_hangup(kNotes, "{\"tldr\":\"late\"}", kHeldBack); },
       notes::SummaryLimits{30s, kStepLimit, 30s, 60s}, "summarize timeout(60s)", false, true},
      {"run limit", [&] { chat_.answer(kNotes, "{\"tldr\":\"late\"}", kHeldBack); },
       notes::SummaryLimits{30s, 30s, 30s, kShort}, "summary pipeline timeout(180s)"},
  };
  int round = 0;
  std::size_t late_answers = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string label = "label-" + std::to_string(++round);
    chat_.answer(kSpeaker, "{\"speakers\":[{\"speaker_id\":\"2\",\"label\":\"" + label + "\"}]}");
    c.script();
    const std::size_t maps_before = chat_.count(kMindmap);
    const std::size_t notes_before = chat_.count(kNotes);
    LogCapture logs;
    auto r = run_summary("m1", c.limits);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.message_start)) << r.error();
    if (c.answered_late && chat_.count(kNotes) > notes_before) {
      // The request reached the model: wait until its answer went out, to a client that had
      // hung up, and only then look at what is stored.
      ++late_answers;
      ASSERT_TRUE(chat_.wait_for_late_answers(late_answers));
      EXPECT_EQ(chat_.late_answers_after_hangup(), late_answers) << "the step's call was left running";
    }
    const m::Meeting after = meeting("m1");
    EXPECT_EQ(after.status, m::MeetingStatus::Failed);
    EXPECT_EQ(after.error_message, r.error());
    if (c.quotes_the_answer) {
      EXPECT_NE(r.error().find("TAIL"), std::string::npos) << r.error();
      auto failed = logs.matching("[meeting/summary] failed mid=m1: ");
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_NE(failed[0].find("(cut, " + std::to_string(r.error().size()) + " bytes)"), std::string::npos)
          << failed[0];
      for (const auto& line : logs.lines()) EXPECT_EQ(line.find("TAIL"), std::string::npos) << line;
    }
    // The earlier notes and map stay; the labels of this run's first step are kept.
    EXPECT_EQ(after.summary->tldr, before.summary->tldr);
    EXPECT_EQ(after.mindmap->markdown, before.mindmap->markdown);
    EXPECT_EQ(store()->list_action_items("m1").value().size(), 1u);
    // (A run cut short may end before its first step did.)
    if (c.limits.run == kGenerous.run) {
      EXPECT_EQ(store()->list_segments("m1").value()[0].speaker_label, label);
    }
    EXPECT_EQ(chat_.count(kMindmap), maps_before);
    EXPECT_EQ(events().size(), 1u) << "only the first, good run is announced";
  }
}

TEST_F(MeetingNotesTest, BestEffortStepsNeverCostTheNotes) {
  configure();
  script_good_run();
  add_meeting("m1", {{"2", "a"}});
  ASSERT_TRUE(run_summary("m1"));

  struct Case {
    std::string name;
    std::function<void()> script;
    notes::SummaryLimits limits;
  };
  const std::vector<Case> cases = {
      {"fence-only map and unparseable speakers",
       [&] {
         chat_.answer(kSpeaker, "{\"speakers\": [");
         chat_.answer(kMindmap, "```markdown\n```");
       },
       kGenerous},
      {"both held back past their limits",
       [&] {
         chat_.answer(kSpeaker, "{\"speakers\":[{\"speaker_id\":\"2\",\"label\":\"late\"}]}", kHeldBack);
         chat_.answer(kMindmap, "# late", kHeldBack);
       },
       notes::SummaryLimits{kShort, 30s, kShort, 60s}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    const std::string tldr = "round " + std::to_string(++round);
    chat_.answer(kNotes, "{\"tldr\":\"" + tldr + "\"}");
    LogCapture logs;
    auto r = run_summary("m1", c.limits);
    ASSERT_TRUE(r) << r.error();
    const m::Meeting after = meeting("m1");
    EXPECT_EQ(after.status, m::MeetingStatus::Ready);
    EXPECT_EQ(after.summary->tldr, tldr);
    // Notes without action items clear the earlier ones.
    EXPECT_TRUE(store()->list_action_items("m1").value().empty());
    EXPECT_TRUE(store()->list_decisions("m1").value().empty());
    EXPECT_EQ(after.mindmap->markdown, "# 会议\n- 报价");
    EXPECT_EQ(store()->list_segments("m1").value()[0].speaker_label, "客户");
    EXPECT_EQ(logs.matching("step=summarize ok").size(), 1u);
    EXPECT_EQ(logs.matching("step=mindmap").size(), 2u) << "start and its skip";
  }
}

TEST_F(MeetingNotesTest, BlankTranscriptAndMissingPiecesTakeNoCall) {
  // No provider: its message, nothing touched.
  add_meeting("m1", {{"1", "x"}}, m::MeetingStatus::AsrDone);
  auto no_provider = run_summary("m1");
  ASSERT_FALSE(no_provider);
  EXPECT_EQ(no_provider.error(), "remote config 未就绪（请登录）");
  EXPECT_EQ(meeting("m1").status, m::MeetingStatus::AsrDone);

  configure();
  EXPECT_EQ(run_summary("nope").error(), "meeting not found");

  // No segments: ready at once, error cleared, no call, no event.
  add_meeting("empty", {}, m::MeetingStatus::Failed);
  {
    m::MeetingFieldUpdate f;
    f.error_message = "old";
    ASSERT_TRUE(store()->update_meeting_fields("empty", f));
  }
  ASSERT_TRUE(run_summary("empty"));
  EXPECT_EQ(meeting("empty").status, m::MeetingStatus::Ready);
  EXPECT_EQ(meeting("empty").error_message, "");

  // The pipeline itself with a blank transcript stores the empty notes and map.
  set_tldr("empty", "stale");
  auto provider = notes::build_llm_provider(state_);
  ASSERT_TRUE(provider);
  ASSERT_TRUE(
      runtime_.block_on(notes::run_summary_pipeline(*provider, "empty", {}, std::nullopt, kGenerous)));
  EXPECT_EQ(meeting("empty").summary->tldr, "");
  EXPECT_EQ(meeting("empty").mindmap->markdown, "# （空）");
  EXPECT_TRUE(chat_.exchanges().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(MeetingNotesTest, AskAiStoresTheQuestionFirstAndSendsTheOldestTenTurns) {
  add_meeting("m1", {{"1", "预算是十万"}});
  // No provider: nothing stored.
  auto refused = call("meeting_ask_ai", json{{"meetingId", "m1"}, {"question", "Q"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "remote config 未就绪（请登录）");
  EXPECT_TRUE(store()->list_chats("m1").value().empty());

  configure();
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(
        store()->append_chat("m1", i % 2 == 0 ? "user" : "assistant", "t" + std::to_string(i), 100 + i));
  chat_.answer(kAsk, "  十万  ");
  auto answered = call("meeting_ask_ai", json{{"meetingId", "m1"}, {"question", "预算？"}});
  ASSERT_TRUE(answered) << answered.error();
  // The provider trims its reply; the command passes it on and stores it as it came.
  EXPECT_EQ(std::get<0>(*answered), "十万");
  auto sent = chat_.exchanges();
  ASSERT_EQ(sent.size(), 1u);
  std::string history;
  for (int i = 0; i < 10; ++i)
    history += std::string("- ") + (i % 2 == 0 ? "用户" : "助手") + "：t" + std::to_string(i) + "\n";
  EXPECT_EQ(sent[0].user,
            "# Transcript\n[00:00] S1: 预算是十万\n\n\n# 历史对话\n" + history + "\n# 当前问题\n预算？");
  auto chats = store()->list_chats("m1").value();
  ASSERT_EQ(chats.size(), 14u);
  EXPECT_EQ(chats[12].role, "user");
  EXPECT_EQ(chats[12].content, "预算？");
  EXPECT_EQ(chats[13].role, "assistant");
  EXPECT_EQ(chats[13].content, "十万");
}

TEST_F(MeetingNotesTest, AFailedAskKeepsTheQuestionForTheNextOne) {
  configure();
  add_meeting("m1", {});
  chat_.fail(kAsk, 503, "busy");
  auto failed = call("meeting_ask_ai", json{{"meetingId", "m1"}, {"question", "first"}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("LLM correction failed: HTTP 503")) << failed.error();
  auto chats = store()->list_chats("m1").value();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].content, "first");

  chat_.answer(kAsk, "ok");
  auto second = call("meeting_ask_ai", json{{"meetingId", "m1"}, {"question", "second"}});
  ASSERT_TRUE(second) << second.error();
  auto sent = chat_.exchanges();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].user, "# Transcript\n\n\n# 历史对话\n- 用户：first\n\n# 当前问题\nsecond");
  EXPECT_EQ(store()->list_chats("m1").value().size(), 3u);

  auto missing = call("meeting_ask_ai", json{{"meetingId", "m1"}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("question"), std::string::npos) << missing.error();
}

TEST_F(MeetingNotesTest, RecoveryClosesRerunsOrSkipsStuckMeetings) {
  add_meeting("with-tldr", {{"1", "a"}}, m::MeetingStatus::Summarizing);
  set_tldr("with-tldr", "done before");
  add_meeting("without", {{"1", "b"}}, m::MeetingStatus::Summarizing);
  add_meeting("blank-tldr", {{"1", "c"}}, m::MeetingStatus::Summarizing);
  set_tldr("blank-tldr", " \n");
  add_meeting("no-segments", {}, m::MeetingStatus::Summarizing);
  add_meeting("other", {{"1", "d"}}, m::MeetingStatus::Failed);

  // No token: only the one with notes is closed.
  configure(std::nullopt);
  {
    LogCapture logs;
    runtime_.block_on(notes::recover_stuck_meetings(app_handle_, kGenerous));
    EXPECT_EQ(logs.matching("[meeting/recover] scanning 4 stuck meeting(s)").size(), 1u);
    EXPECT_EQ(logs.matching("[meeting/recover] without skipped (no summary, provider not ready)").size(), 1u);
  }
  EXPECT_EQ(meeting("with-tldr").status, m::MeetingStatus::Ready);
  EXPECT_EQ(meeting("without").status, m::MeetingStatus::Summarizing);
  EXPECT_EQ(meeting("blank-tldr").status, m::MeetingStatus::Summarizing);
  EXPECT_EQ(meeting("no-segments").status, m::MeetingStatus::Summarizing);
  EXPECT_EQ(meeting("other").status, m::MeetingStatus::Failed);
  EXPECT_TRUE(chat_.exchanges().empty());

  // With a token the rest are run again; a failing rerun is recorded by the run itself.
  configure();
  script_good_run();
  chat_.answer(kNotes, "{\"tldr\":\"rerun\"}");
  runtime_.block_on(notes::recover_stuck_meetings(app_handle_, kGenerous));
  EXPECT_EQ(meeting("without").status, m::MeetingStatus::Ready);
  EXPECT_EQ(meeting("without").summary->tldr, "rerun");
  EXPECT_EQ(meeting("blank-tldr").status, m::MeetingStatus::Ready);
  EXPECT_EQ(meeting("no-segments").status, m::MeetingStatus::Summarizing);
  EXPECT_EQ(chat_.count(kNotes), 2u);
  EXPECT_EQ(events().size(), 2u);

  // Nothing stuck: no line at all.
  LogCapture quiet;
  ASSERT_TRUE(store()->update_meeting_status("no-segments", m::MeetingStatus::Ready));
  runtime_.block_on(notes::recover_stuck_meetings(app_handle_, kGenerous));
  EXPECT_TRUE(quiet.matching("[meeting/recover]").empty());
}

}  // namespace
}  // namespace quorix_test
