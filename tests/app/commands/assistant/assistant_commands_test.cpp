// The assistant's front-end commands through the dispatcher, with sessions against a loopback
// dialog service.
#include <future>

#include <gtest/gtest.h>

#include "app/commands/dispatcher.hpp"
#include "app/commands/registry.hpp"
#include "app/commands/session.hpp"
#include "tests/app/commands/assistant/assistant_fixture.hpp"

namespace quorix_app::commands::assistant {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using quorix_test::FakeWsServer;
using quorix_test::kBotReady;
using quorix_test::WsScript;
using quorix_test::WsStep;
using Lines = std::vector<std::string>;

class AssistantCommandsTest : public quorix_test::AssistantTest {
 protected:
  void SetUp() override {
    AssistantTest::SetUp();
    register_all_commands(table);
  }

  Outcome call(std::string name, json args = json::object()) {
    auto answered = std::make_shared<std::promise<Outcome>>();
    auto answer = answered->get_future();
    Dispatcher dispatcher(table, runtime, CommandContext{&state, &app});
    EXPECT_TRUE(
        dispatcher.dispatch_command(Call{std::move(name), Payload{std::move(args), {}},
                                         [answered](Outcome o) { answered->set_value(std::move(o)); }}));
    return quorix_test::get_within(answer);
  }
  static std::string text(const Outcome& o) {
    if (!o) return "error: " + o.error();
    return std::get<nlohmann::ordered_json>(*o).dump();
  }

  CommandTable table;
};

TEST_F(AssistantCommandsTest, BeginDuringADictationOnlyEndsIt) {
  FakeWsServer server(WsScript{.steps = {WsStep::text(kBotReady)}});
  configure(server.url("/"));
  {
    auto [audio_tx, audio_rx] = quorix_core::runtime::mpsc::channel<plugins::audio::PcmChunk>(4);
    auto [mode_tx, mode_rx] = quorix_core::runtime::watch::channel(quorix_core::session::SessionMode{});
    std::lock_guard lock(session::active_session_mutex());
    session::active_session().emplace(
        session::ActiveSession{std::move(audio_tx), std::move(mode_tx), nullptr});
  }
  EXPECT_EQ(text(call("assistant_begin", {{"mode", "text"}})), "null");
  EXPECT_FALSE(session::has_active_session());
  EXPECT_FALSE(ASSISTANT_ACTIVE.load());
  EXPECT_TRUE(lines_starting("assistant:state-changed").empty());
  EXPECT_TRUE(server.connections().empty());

  // With nothing running the next one starts the assistant; the same command then ends it.
  EXPECT_EQ(text(call("assistant_begin", {{"mode", "text"}})), "null");
  EXPECT_TRUE(ASSISTANT_ACTIVE.load());
  EXPECT_EQ(text(call("assistant_is_active")), "true");
  const std::string id = text(call("assistant_connected_session"));
  // While a session runs, the if-idle start does nothing.
  EXPECT_EQ(text(call("assistant_begin_if_idle", {{"sessionId", "other"}})), "null");
  EXPECT_EQ(text(call("assistant_connected_session")), id);
  EXPECT_EQ(ASSISTANT_GENERATION.load(), 1u);
  EXPECT_EQ(text(call("assistant_begin", {{"mode", "text"}})), "null");
  EXPECT_FALSE(ASSISTANT_ACTIVE.load());
  ASSERT_TRUE(wait_idle_generation());
  EXPECT_EQ(server.connections().size(), 1u);
}

TEST_F(AssistantCommandsTest, OnlyTheExactWordTextStartsATypedSession) {
  FakeWsServer server([](const auto&) { return WsScript{.steps = {WsStep::text(kBotReady)}}; });
  configure(server.url("/"));
  auto got = call("assistant_begin", {{"mode", "Text"}});
  if (got) {
    // The desktop has sound: a voice session started.
    ASSERT_TRUE(server.wait_until([](const auto& c) { return !c.empty() && c[0].data_frames() >= 1; }));
    auto ready = json::parse(server.connections()[0].frames.at(0).data);
    EXPECT_EQ(ready["data"]["mode"], "voice");
  } else {
    // No sound here: the voice session failed at its audio, which a typed one never opens.
    EXPECT_TRUE(got.error().starts_with("microphone capture start failed: ") ||
                got.error().starts_with("tts playback start failed: "))
        << got.error();
  }
}

TEST_F(AssistantCommandsTest, ReconnectGivesUpWaitingForAStuckCleanUp) {
  auto l = limits();
  l.reconnect_polls = 3;
  l.reconnect_poll = 10ms;
  set_limits(l);
  ASSISTANT_GENERATION.store(1);  // a session that never finishes its clean-up
  EXPECT_EQ(text(call("assistant_reconnect", {{"mode", "text"}})),
            "error: assistant busy: previous session still cleaning up");
  ASSISTANT_GENERATION.store(2);

  FakeWsServer server([](const auto&) { return WsScript{.steps = {WsStep::text(kBotReady)}}; });
  configure(server.url("/"));
  EXPECT_EQ(text(call("assistant_reconnect", {{"mode", "text"}, {"sessionId", "conv-1"}})), "null");
  EXPECT_EQ(text(call("assistant_connected_session")), R"("conv-1")");
  // Reconnecting a running session ends it, waits for its clean-up and starts anew.
  EXPECT_EQ(text(call("assistant_reconnect", {{"mode", "text"}, {"sessionId", "conv-2"}})), "null");
  EXPECT_EQ(text(call("assistant_connected_session")), R"("conv-2")");
  EXPECT_EQ(ASSISTANT_GENERATION.load(), 5u);
  EXPECT_EQ(server.connections().size(), 2u);
}

TEST_F(AssistantCommandsTest, MuteChoicesOutliveTheSession) {
  FakeWsServer server([](const auto&) { return WsScript{.steps = {WsStep::text(kBotReady)}}; });
  configure(server.url("/"));
  EXPECT_EQ(text(call("assistant_get_mute_state")), "[false,false]");
  EXPECT_EQ(text(call("assistant_set_mic_muted", {{"muted", true}})), "null");
  EXPECT_EQ(lines_starting("assistant:mic-muted"), (Lines{"assistant:mic-muted true"}));
  EXPECT_EQ(text(call("assistant_set_speaker_muted", {{"muted", false}})), "null");
  EXPECT_EQ(lines_starting("assistant:speaker-muted"), (Lines{"assistant:speaker-muted false"}));
  EXPECT_EQ(text(call("assistant_begin", {{"mode", "text"}})), "null");
  (void)call("assistant_end");
  ASSERT_TRUE(wait_idle_generation());
  EXPECT_EQ(text(call("assistant_begin", {{"mode", "text"}})), "null");
  EXPECT_EQ(text(call("assistant_get_mute_state")), "[true,false]");
  EXPECT_EQ(text(call("assistant_set_mic_muted", {{"muted", "yes"}})).substr(0, 21), "error: invalid args `");
}

TEST_F(AssistantCommandsTest, ConnectedSessionIsNullWhileStarting) {
  auto l = limits();
  l.bot_ready = 1s;
  set_limits(l);
  FakeWsServer server(WsScript{});  // no bot-ready: the start waits out its limit
  configure(server.url("/"));
  auto start = std::async(std::launch::async, [this] { return call("assistant_begin", {{"mode", "text"}}); });
  ASSERT_TRUE(server.wait_until([](const auto& c) { return !c.empty() && c[0].data_frames() >= 1; }));
  EXPECT_EQ(text(call("assistant_connected_session")), "null");
  EXPECT_EQ(text(call("assistant_is_active")), "true");
  EXPECT_EQ(text(quorix_test::get_within(start)),
            "error: Dialog connect failed: dialog connection failed: bot-ready timed out");
  EXPECT_EQ(text(call("assistant_is_active")), "false");
}

TEST_F(AssistantCommandsTest, SendTextAndCurrentSession) {
  EXPECT_EQ(text(call("assistant_send_text", {{"text", "   "}})), "error: empty text");
  EXPECT_EQ(text(call("assistant_send_text", {{"text", "hi"}})), "error: assistant not active");
  EXPECT_EQ(text(call("assistant_set_current_session", {{"sessionId", "  "}})), "null");
  EXPECT_EQ(current_bram_session(), std::nullopt);
  EXPECT_EQ(text(call("assistant_set_current_session", {{"sessionId", " conv-3 "}})), "null");
  EXPECT_EQ(current_bram_session(), "conv-3");
  EXPECT_EQ(text(call("assistant_end")), "null");
  EXPECT_EQ(lines_starting("assistant:state-changed"), (Lines{R"(assistant:state-changed "idle")"}));
}

}  // namespace
}  // namespace quorix_app::commands::assistant
