// Assistant sessions over the real dialog client against a loopback dialog service: the start
// and its failures, the session loop's handling of typed text, speech events, microphone audio
// and errors, and the end from both sides.
#include <algorithm>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands/assistant/client_tools.hpp"
#include "core/account/region.hpp"
#include "core/conversation/store.hpp"
#include "tests/app/commands/assistant/assistant_fixture.hpp"
#include "tests/support/opus_peer.hpp"

namespace quorix_app::commands::assistant {
namespace {

using namespace std::chrono_literals;
using quorix_test::FakeWsServer;
using quorix_test::kBotReady;
using quorix_test::rtvi;
using quorix_test::WsConnectionRecord;
using quorix_test::WsFrameRecord;
using quorix_test::WsScript;
using quorix_test::WsStep;
using Lines = std::vector<std::string>;

WsScript ready_then(std::vector<WsStep> steps) {
  WsScript script;
  script.steps.push_back(WsStep::text(kBotReady));
  for (auto& s : steps) script.steps.push_back(std::move(s));
  return script;
}

// The data frames a connection received, text as is and binary as "bin:<size>".
Lines data_frames(const WsConnectionRecord& c) {
  Lines out;
  for (const auto& f : c.frames) {
    if (f.kind == WsFrameRecord::Kind::Text) out.push_back(f.data);
    if (f.kind == WsFrameRecord::Kind::Binary) out.push_back("bin:" + std::to_string(f.data.size()));
  }
  return out;
}

bool got_close(const FakeWsServer& server) {
  return server.wait_until([](const auto& c) { return !c.empty() && c[0].got_close(); });
}

class AssistantSessionTest : public quorix_test::AssistantTest {
 protected:
  // Starts a voice session that the service's behaviour must end on its own, and waits until it
  // has: the assistant is idle again and free for the next start.
  void begin_and_expect_it_to_end() {
    ASSERT_TRUE(begin(true));
    ASSERT_TRUE(events.wait_for(R"(assistant:state-changed "idle")"));
    ASSERT_TRUE(wait_idle_generation());
    EXPECT_EQ(ASSISTANT_GENERATION.load(), 2u);
    EXPECT_FALSE(ASSISTANT_ACTIVE.load());
  }
};

TEST_F(AssistantSessionTest, StartAnnouncesTheClientAndBecomesActive) {
  FakeWsServer server(ready_then({}));
  configure(server.url("/"));
  ASSERT_TRUE(begin(/*text_mode=*/true));

  auto conns = server.connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].request.target, "/ws?codec=opus");
  EXPECT_EQ(conns[0].request.header("Authorization"), "Bearer tok-1");

  nlohmann::json tools = build_client_tools();
  nlohmann::json data{{"greeting", ""}, {"mode", "text"}, {"platform", "macOS  (x86_64)"},
                      {"role", ""},     {"tools", tools}, {"version", "1.0.0"}};
  const auto tz = quorix_core::account::system_time_zone_name();
  data["timezone"] = tz ? nlohmann::json(*tz) : nlohmann::json(nullptr);
  const std::string want =
      nlohmann::json{{"data", data}, {"label", "rtvi-ai"}, {"type", "client-ready"}}.dump();
  ASSERT_TRUE(server.wait_until([](const auto& c) { return c[0].data_frames() >= 1; }));
  EXPECT_EQ(data_frames(server.connections()[0]).at(0), want);

  const Lines all = events.lines();
  ASSERT_GE(all.size(), 3u);
  EXPECT_TRUE(all[0].starts_with("bram:session-active \"sess-"));
  const std::string id = nlohmann::json::parse(all[0].substr(all[0].find(' ') + 1)).get<std::string>();
  EXPECT_EQ(id.size(), 5u + 36u);
  EXPECT_EQ(all[1], R"(assistant:state-changed "connecting")");
  EXPECT_EQ(all[2], R"(assistant:state-changed "active")");
  EXPECT_TRUE(ASSISTANT_ACTIVE.load());
  EXPECT_EQ(ASSISTANT_GENERATION.load(), 1u);
  EXPECT_EQ(current_bram_session(), id);
  {
    auto lock = lock_or_recover(active_assistant_mutex());
    ASSERT_TRUE(active_assistant());
    EXPECT_EQ(active_assistant()->session_id, id);
  }
}

TEST_F(AssistantSessionTest, RecoveredContextCarriesTheNewestTwentyTurns) {
  quorix_test::ScriptedAgentLink::Turns turns;
  for (int i = 0; i < 25; ++i)
    turns.push_back({i % 2 == 0 ? "user" : (i == 3 ? "tool" : "assistant"), "t" + std::to_string(i)});
  link->turns = turns;
  FakeWsServer server(ready_then({}));
  configure(server.url("/"));
  ASSERT_TRUE(begin(true, std::nullopt, std::string("  conv-7 ")));

  // The newest twenty, oldest first; only the exact role "user" is the user's.
  std::string want =
      "[recovered_context] "
      "以下是当前任务最近几轮对话，供你衔接上下文。不要主动复述，也不要说「我们刚才聊到」，"
      "自然接着说即可：\n";
  EXPECT_EQ(want.size(), 171u);
  for (int i = 5; i < 25; ++i)
    want += std::string(i % 2 == 0 ? "user" : "assistant") + ": t" + std::to_string(i) + "\n";
  ASSERT_TRUE(server.wait_until([](const auto& c) { return c[0].data_frames() >= 1; }));
  auto ready = nlohmann::json::parse(data_frames(server.connections()[0]).at(0));
  EXPECT_EQ(ready["data"]["recovered_context"], want);
  EXPECT_EQ(link->calls.lines().at(0), "recent_turns   conv-7  20");

  auto stored = state.assistant_conversation->snapshot();
  ASSERT_EQ(stored.size(), 20u);
  EXPECT_EQ(stored.front().text, "t5");
  EXPECT_EQ(stored.front().role, quorix_core::conversation::TurnRole::Bot);
  EXPECT_EQ(stored.back().text, "t24");
  EXPECT_EQ(stored.back().role, quorix_core::conversation::TurnRole::User);
  // A given session id is used as given; no new id is announced.
  EXPECT_TRUE(lines_starting("bram:session-active").empty());
  EXPECT_EQ(current_bram_session(), "  conv-7 ");
}

TEST_F(AssistantSessionTest, TokenIsRenewedFromItsEightMinuteAge) {
  struct Case {
    std::optional<std::int64_t> age;
    std::size_t renewals;
  };
  for (const Case& c : {Case{479, 0}, Case{480, 1}}) {
    SCOPED_TRACE(*c.age);
    FakeWsServer server(ready_then({}));
    backend.on("GET", "/api/v1/config/pemu_token",
               quorix_test::json_route(200, R"({"token":"tok-2","iat":1700000000,"exp":1700000600})"));
    const auto before = backend.request_count();
    configure(server.url("/"), c.age);
    ASSERT_TRUE(begin(true));
    EXPECT_EQ(backend.request_count() - before, c.renewals);
    auto conns = server.connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].request.header("Authorization"), c.renewals ? "Bearer tok-2" : "Bearer tok-1");
    assistant_end_now(app);
    ASSERT_TRUE(wait_idle_generation());
  }
}

TEST_F(AssistantSessionTest, FailedStartsLeaveTheAssistantIdle) {
  FakeWsServer silent(WsScript{});  // never sends bot-ready
  struct Case {
    const char* label;
    std::function<void()> setup;
    std::string result;
    std::string error_event;
  };
  const std::string no_token = "dialog connection failed: auth_token required but not provided";
  const std::vector<Case> cases = {
      {"no dialog section",
       [this] { account.remote.set_current(quorix_core::account::RemoteServiceConfig{}); },
       "No dialog config available", "No dialog configuration. Please login first."},
      {"no token", [&] { configure(silent.url("/"), std::nullopt); }, "Dialog connect failed: " + no_token,
       no_token},
      {"bot-ready never comes",
       [&] {
         configure(silent.url("/"));
         auto l = limits();
         l.bot_ready = 200ms;
         set_limits(l);
       },
       "Dialog connect failed: dialog connection failed: bot-ready timed out",
       "dialog connection failed: bot-ready timed out"},
      {"plain ws to another host", [&] { configure("ws://dialog.example.com"); },
       "Dialog connect failed: dialog connection failed: unencrypted endpoint refused",
       "dialog connection failed: unencrypted endpoint refused"},
  };
  backend.on("GET", "/api/v1/config/pemu_token", quorix_test::json_route(500, ""));
  std::uint64_t generation = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    events.clear();
    c.setup();
    auto got = begin(true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.result);
    generation += 2;
    EXPECT_EQ(ASSISTANT_GENERATION.load(), generation);
    EXPECT_FALSE(ASSISTANT_ACTIVE.load());
    const Lines all = events.lines();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[all.size() - 2], R"(assistant:state-changed "idle")");
    EXPECT_EQ(all.back(), "assistant:error " + nlohmann::json(c.error_event).dump());
    auto lock = lock_or_recover(active_assistant_mutex());
    EXPECT_FALSE(active_assistant());
  }
}

TEST_F(AssistantSessionTest, FirstEventOtherThanBotReadyStillStarts) {
  WsScript script;
  script.steps.push_back(WsStep::text(rtvi("metrics")));
  FakeWsServer server(script);
  configure(server.url("/"));
  ASSERT_TRUE(begin(true));
  EXPECT_EQ(lines_starting("assistant:state-changed").back(), R"(assistant:state-changed "active")");
}

TEST_F(AssistantSessionTest, OnlyOneStartOwnsTheAssistant) {
  FakeWsServer server(ready_then({}));
  configure(server.url("/"));

  ASSISTANT_GENERATION.store(3);
  auto refused = begin(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "assistant busy: previous session still cleaning up");
  EXPECT_EQ(ASSISTANT_GENERATION.load(), 3u);
  EXPECT_FALSE(ASSISTANT_ACTIVE.load());
  ASSISTANT_GENERATION.store(4);

  auto a = std::async(std::launch::async, [this] { return begin(true); });
  auto b = std::async(std::launch::async, [this] { return begin(true); });
  std::vector<Result> results{quorix_test::get_within(a), quorix_test::get_within(b)};
  const auto ok =
      std::count_if(results.begin(), results.end(), [](const Result& r) { return r.has_value(); });
  EXPECT_EQ(ok, 1);
  for (const auto& r : results)
    if (!r)
      EXPECT_TRUE(r.error() == "assistant busy: previous session still cleaning up" ||
                  r.error() == "assistant busy: concurrent begin lost CAS race")
          << r.error();
  EXPECT_EQ(ASSISTANT_GENERATION.load(), 5u);
  EXPECT_EQ(server.connections().size(), 1u);
}

// A sub-agent task of the same conversation follows the new dialog: its handle is re-bound to
// this session's outbound queue and, unless the task waits for a reply, the pages hear of it
// and the service is told it runs. A probe sent through the re-bound handle arrives after what
// the start queued, so the frames before it are all the start sent.
TEST_F(AssistantSessionTest, RunningSubAgentOfThisConversationIsReboundToTheNewDialog) {
  const std::string task = "整理下载文件夹";
  const std::string context =
      "[active_sub_agent] 当前有一个后台任务正在执行：「" + task +
      "」。任务仍在进行中。如果用户问起当前在做什么任务，请如实说这个任务还在跑，不要说没有任务。"
      "任务完成后会有 [sub_agent_done] 系统消息通知你结果。";
  struct Case {
    const char* label;
    std::string owner;
    bool awaiting_reply;
    std::optional<std::string> task;
    std::optional<std::string> sid;
    bool rebound;
    bool announced;
    bool told;
  };
  const std::vector<Case> cases = {
      {"running", "conv-9", false, task, "acp-1", true, true, true},
      {"waiting in its reply window", "conv-9", true, task, "acp-1", true, false, false},
      {"no protocol session yet", "conv-9", false, task, std::nullopt, true, false, true},
      {"another conversation's task", "conv-8", false, task, "acp-1", false, false, false},
      {"owner without a task text", "conv-9", false, std::nullopt, "acp-1", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      std::lock_guard lock(link->mutex);
      link->owner = ActiveTaskOwner{c.owner, c.awaiting_reply};
      link->task = c.task;
      link->sid = c.sid;
      link->rebound.clear();
    }
    events.clear();
    FakeWsServer server(ready_then({}));
    configure(server.url("/"));
    ASSERT_TRUE(begin(true, std::nullopt, std::string("conv-9")));

    std::vector<quorix_core::dialog::DialogHandle> rebound;
    {
      std::lock_guard lock(link->mutex);
      rebound = link->rebound;
    }
    ASSERT_EQ(rebound.size(), c.rebound ? 1u : 0u);
    const Lines announced = lines_starting("subagent:active");
    if (c.announced) {
      EXPECT_EQ(announced, (Lines{R"(subagent:active {"session_id":"acp-1","task":")" + task + "\"}"}));
      // Announced once the session is active.
      const Lines all = events.lines();
      const auto active = std::find(all.begin(), all.end(), R"(assistant:state-changed "active")");
      const auto told = std::find_if(all.begin(), all.end(),
                                     [](const std::string& l) { return l.starts_with("subagent:active"); });
      EXPECT_LT(active, told);
    } else {
      EXPECT_TRUE(announced.empty()) << ::testing::PrintToString(announced);
    }
    if (c.rebound) {
      rebound[0].inject_context("probe", "system", false, false, false);
      const std::string probe =
          R"({"data":{"audio_response":false,"content":"probe","interrupt":false,"role":"system","trigger_llm":false},"label":"rtvi-ai","type":"inject-context"})";
      ASSERT_TRUE(server.wait_until([&](const auto& conns) {
        for (const auto& f : conns[0].frames)
          if (f.data == probe) return true;
        return false;
      }));
      Lines frames = data_frames(server.connections()[0]);
      frames.erase(frames.begin());  // client-ready
      Lines want;
      if (c.told)
        want.push_back(nlohmann::json{{"data",
                                       {{"audio_response", false},
                                        {"content", context},
                                        {"interrupt", false},
                                        {"role", "system"},
                                        {"trigger_llm", false}}},
                                      {"label", "rtvi-ai"},
                                      {"type", "inject-context"}}
                           .dump());
      want.push_back(probe);
      EXPECT_EQ(frames, want);
    }
    assistant_end_now(app);
    ASSERT_TRUE(wait_idle_generation());
  }
}

// ---- the running session ------------------------------------------------------------------

TEST_F(AssistantSessionTest, TypedTextCutsTheAssistantOffThenSendsTheText) {
  FakeWsServer server(ready_then({WsStep::await_frames(1), WsStep::text(rtvi("bot-started-speaking")),
                                  WsStep::text(rtvi("bot-llm-text", {{"text", "Hel"}}))}));
  configure(server.url("/"));
  ASSERT_TRUE(begin(true));
  ASSERT_TRUE(events.wait_for(R"(assistant:assistant-text "Hel")"));
  events.clear();

  ASSERT_TRUE(run(assistant_send_text("  hello \n")));
  ASSERT_TRUE(server.wait_until([](const auto& c) { return c[0].data_frames() >= 3; }));
  const Lines frames = data_frames(server.connections()[0]);
  EXPECT_EQ(frames[1], R"({"data":null,"label":"rtvi-ai","type":"interrupt"})");
  EXPECT_EQ(
      frames[2],
      R"({"data":{"content":"hello","options":{"audio_response":true,"run_immediately":true}},"label":"rtvi-ai","type":"send-text"})");
  ASSERT_TRUE(events.wait_for(R"(assistant:user-text "hello")"));
  EXPECT_EQ(events.lines(),
            (Lines{"assistant:tts-clear null", R"(to:avatar-window avatar:viseme-stop "stop")",
                   R"(avatar:action "stop_talk")", R"(assistant:user-text "hello")"}));
}

TEST_F(AssistantSessionTest, UserSpeechStartCutsSpeechAndSendsNothing) {
  FakeWsServer server(ready_then({WsStep::await_frames(1), WsStep::text(rtvi("user-started-speaking"))}));
  configure(server.url("/"));
  ASSERT_TRUE(begin(true));
  ASSERT_TRUE(events.wait_for(R"(assistant:state-changed "user-speaking")"));
  EXPECT_EQ(lines_starting("assistant:tts-clear").size(), 1u);
  EXPECT_EQ(lines_starting("to:avatar-window avatar:viseme-stop").size(), 1u);
  EXPECT_EQ(lines_starting("avatar:action \"stop_talk\"").size(), 1u);

  assistant_end_now(app);
  ASSERT_TRUE(got_close(server));
  EXPECT_EQ(data_frames(server.connections()[0]).size(), 1u);  // client-ready only
}

TEST_F(AssistantSessionTest, SpeechWhileTheSpeakerIsMutedStillMovesTheMouth) {
  SPEAKER_MUTED.store(true);
  // 20 ms of a loud 1 kHz tone at 24 kHz, twice: the second window opens the mouth.
  const auto tone = quorix_test::tone_pcm(24000, 960, 1000.0, 16384.0);
  FakeWsServer server(
      ready_then({WsStep::await_frames(1), WsStep::binary(std::string(tone.begin(), tone.end()))}));
  configure(server.url("/"), 0, {{"codec", "pcm"}});
  ASSERT_TRUE(begin(true));
  ASSERT_TRUE(events.wait_containing("to:avatar-window avatar:viseme ["));
  auto line = lines_starting("to:avatar-window avatar:viseme [").at(0);
  auto frames = nlohmann::json::parse(line.substr(line.find('[')));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_GT(frames[1]["aa"].get<double>(), 0.0);
}

TEST_F(AssistantSessionTest, MicrophoneAudioGoesUpAsPcmOrOpus) {
  // PCM with the microphone muted: silence of the same length.
  {
    MIC_MUTED.store(true);
    FakeWsServer server(ready_then({}));
    configure(server.url("/"), 0, {{"codec", "pcm"}});
    ASSERT_TRUE(begin(true));
    {
      auto lock = lock_or_recover(active_assistant_mutex());
      ASSERT_TRUE(active_assistant());
      (void)active_assistant()->audio_tx.try_send(plugins::audio::PcmChunk(640, 0x55));
    }
    ASSERT_TRUE(server.wait_until([](const auto& c) { return c[0].data_frames() >= 2; }));
    const auto f = server.connections()[0].frames;
    auto bin =
        std::find_if(f.begin(), f.end(), [](auto& x) { return x.kind == WsFrameRecord::Kind::Binary; });
    ASSERT_NE(bin, f.end());
    EXPECT_EQ(bin->data, std::string(640, '\0'));
    assistant_end_now(app);
    ASSERT_TRUE(wait_idle_generation());
    MIC_MUTED.store(false);
  }
  // Opus: whole 20 ms frames become packets, the rest waits for the next chunk.
  {
    FakeWsServer server(ready_then({}));
    configure(server.url("/"));
    events.clear();
    ASSERT_TRUE(begin(true));
    const auto tone = quorix_test::tone_pcm(16000, 960, 440.0, 8000.0);  // 1920 bytes
    auto send = [&](std::size_t from, std::size_t to) {
      auto lock = lock_or_recover(active_assistant_mutex());
      ASSERT_TRUE(active_assistant());
      (void)active_assistant()->audio_tx.try_send(
          plugins::audio::PcmChunk(tone.begin() + from, tone.begin() + to));
    };
    auto binaries = [&] {
      std::vector<std::string> out;
      const auto conns = server.connections();
      for (auto& f : conns[0].frames)
        if (f.kind == WsFrameRecord::Kind::Binary) out.push_back(f.data);
      return out;
    };
    send(0, 640);
    ASSERT_TRUE(server.wait_until([](const auto& c) { return c[0].data_frames() >= 2; }));
    send(640, 1340);  // 700 bytes: one packet, 60 carried
    ASSERT_TRUE(server.wait_until([](const auto& c) { return c[0].data_frames() >= 3; }));
    send(1340, 1920);  // 580 + 60 carried: one more packet
    ASSERT_TRUE(server.wait_until([](const auto& c) { return c[0].data_frames() >= 4; }));
    auto packets = binaries();
    ASSERT_EQ(packets.size(), 3u);
    auto decoded = quorix_test::decode_packets(packets, 16000);
    for (const auto& d : decoded) EXPECT_EQ(d.size(), 320u);
    EXPECT_GT(quorix_test::rms(decoded[2]), 1000.0);
  }
}

TEST_F(AssistantSessionTest, InvalidJsonFromTheServiceEndsTheSession) {
  FakeWsServer server(ready_then({WsStep::await_frames(1), WsStep::text("{not json")}));
  configure(server.url("/"));
  begin_and_expect_it_to_end();
  if (HasFatalFailure()) return;
  auto errors = lines_starting("assistant:error ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with(R"(assistant:error "dialog protocol error: invalid JSON)")) << errors[0];
  EXPECT_TRUE(got_close(server));
}

TEST_F(AssistantSessionTest, EndCommandReportsIdleTwiceAndFreesTheAssistant) {
  FakeWsServer server(ready_then({}));
  configure(server.url("/"));
  ASSERT_TRUE(begin(true));
  events.clear();
  ASSERT_TRUE(run(assistant_end_public(app)));
  ASSERT_TRUE(wait_idle_generation());
  EXPECT_EQ(ASSISTANT_GENERATION.load(), 2u);
  EXPECT_EQ(lines_starting("assistant:state-changed").size(), 2u);
  for (const auto& l : lines_starting("assistant:state-changed"))
    EXPECT_EQ(l, R"(assistant:state-changed "idle")");
  EXPECT_TRUE(got_close(server));
  auto sent = run(assistant_send_text("hi"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "assistant not active");
  // With nothing running the end only reports idle.
  events.clear();
  ASSERT_TRUE(run(assistant_end_public(app)));
  EXPECT_EQ(events.lines(), (Lines{R"(assistant:state-changed "idle")"}));
}

TEST_F(AssistantSessionTest, SessionWhoseGenerationMovedLeavesTheStateAlone) {
  auto l = limits();
  l.idle = 300ms;
  set_limits(l);
  FakeWsServer server(ready_then({}));
  configure(server.url("/"));
  ASSERT_TRUE(begin(true));
  events.clear();
  ASSISTANT_GENERATION.store(7);  // someone else owns the assistant now
  ASSERT_TRUE(got_close(server));
  EXPECT_TRUE(events.lines().empty());
  EXPECT_EQ(ASSISTANT_GENERATION.load(), 7u);
  EXPECT_TRUE(ASSISTANT_ACTIVE.load());
  ASSISTANT_ACTIVE.store(false);
  ASSISTANT_GENERATION.store(8);
}

TEST_F(AssistantSessionTest, IdleEndsTheSessionUnlessASubAgentRuns) {
  auto l = limits();
  l.idle = 100ms;
  set_limits(l);
  link->sid = "acp-1";
  FakeWsServer server(ready_then({}));
  configure(server.url("/"));
  ASSERT_TRUE(begin(true));
  ASSERT_TRUE(quorix_test::poll_until([&] { return link->session_id_queries.load() >= 3; }));
  EXPECT_TRUE(ASSISTANT_ACTIVE.load());
  EXPECT_EQ(ASSISTANT_GENERATION.load(), 1u);
  {
    std::lock_guard lock(link->mutex);
    link->sid.reset();
  }
  ASSERT_TRUE(events.wait_for(R"(assistant:state-changed "idle")"));
  ASSERT_TRUE(wait_idle_generation());
  EXPECT_TRUE(got_close(server));
}

TEST_F(AssistantSessionTest, SilentServiceEndsTheSessionAtTheReadIdleLimit) {
  // The session's own idle limit is far away: only the dialog connection's read-idle limit,
  // counted from the loop's last turn, can end this session.
  auto l = limits();
  l.idle = std::chrono::hours(1);
  l.read_idle = 150ms;
  set_limits(l);
  FakeWsServer server(ready_then({}));
  configure(server.url("/"));
  begin_and_expect_it_to_end();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(lines_starting("assistant:error ").empty());
  EXPECT_TRUE(got_close(server));
}

TEST_F(AssistantSessionTest, SendTextRefusesBlanks) {
  auto sent = run(assistant_send_text(" \t\u3000"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "empty text");
  sent = run(assistant_send_text("hi"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "assistant not active");
}

}  // namespace
}  // namespace quorix_app::commands::assistant
