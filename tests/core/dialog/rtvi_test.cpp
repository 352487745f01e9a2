// The dialog client against a loopback dialog service: the address, the client-ready /
// bot-ready handshake and its failures, every event form, speech both ways (Opus decoded by
// the service side with libopus) and the idle limit.
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/dialog/rtvi.hpp"
#include "tests/core/net/websocket_test_util.hpp"
#include "tests/support/fake_ws_server.hpp"
#include "tests/support/opus_peer.hpp"

namespace quorix_core::dialog {
inline void PrintTo(const DialogEvent& e, std::ostream* os) { *os << describe(e); }
}  // namespace quorix_core::dialog

namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;
using nlohmann::json;
using quorix_core::QuorixError;
using quorix_core::dialog::build_dialog_url;
using quorix_core::dialog::client_ready_message;
using quorix_core::dialog::DialogConfig;
using quorix_core::dialog::DialogEvent;
using quorix_core::dialog::DialogLimits;
using quorix_core::dialog::parse_text_event;
using quorix_core::dialog::RtviClient;
using quorix_test::FakeWsServer;
using quorix_test::WsConnectionRecord;
using quorix_test::WsFrameRecord;
using quorix_test::WsScript;
using quorix_test::WsStep;
namespace ev = quorix_core::dialog::events;
using Records = std::vector<WsConnectionRecord>;

constexpr const char* kBotReadyOpus =
    R"({"label":"rtvi-ai","type":"bot-ready","data":{"config":{"codec":"opus"}}})";
constexpr const char* kBotReady = R"({"label":"rtvi-ai","type":"bot-ready","data":{}})";

std::string error_text(const QuorixError& e) {
  return std::string(quorix_core::errors::kind_name(e.kind())) + ": " + e.detail();
}

TEST(DialogUrl, AddressRule) {
  struct Case {
    const char* endpoint;
    const char* codec;
    const char* want;  // address, or the beginning of the error
  };
  const Case cases[] = {
      {"https://dialog.example.com", "opus", "wss://dialog.example.com/ws?codec=opus"},
      {"http://dialog.example.com/", "pcm", "ws://dialog.example.com/ws?codec=pcm"},
      {"wss://dialog.example.com/v2/rt?region=eu&x=a%20b", "opus",
       "wss://dialog.example.com/v2/rt?region=eu&x=a%20b&codec=opus"},
      {"ws://127.0.0.1:7000", "pcm", "ws://127.0.0.1:7000/ws?codec=pcm"},
      {"dialog.example.com", "pcm", R"(DialogConnection: invalid dialog endpoint "dialog.example.com": )"},
      {"ftp://dialog.example.com", "pcm",
       R"(DialogConnection: unsupported dialog scheme "ftp" for endpoint "ftp://dialog.example.com")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto got = build_dialog_url(c.endpoint, c.codec);
    const std::string want = c.want;
    if (got)
      EXPECT_EQ(*got, want);
    else
      EXPECT_TRUE(error_text(got.error()).starts_with(want)) << error_text(got.error());
    EXPECT_EQ(got.has_value(), !want.starts_with("Dialog"));
  }
}

TEST(DialogEvents, TextFramesOfTheService) {
  struct Case {
    const char* text;
    DialogEvent want;
  };
  const std::vector<Case> cases = {
      {R"({"type":"bot-ready","data":{"config":{"codec":"opus"}}})", ev::Config{"opus"}},
      {R"({"type":"bot-ready"})", ev::Config{"pcm"}},
      {R"({"type":"error","data":{"message":"quota","fatal":true}})", ev::Error{"fatal", "quota"}},
      {R"({"type":"error"})", ev::Error{"error", "unknown error"}},
      {R"({"type":"user-transcription","data":{"text":"hel"}})", ev::TranscriptionPartial{"hel"}},
      {R"({"type":"user-transcription","data":{"text":"hello","final":true}})", ev::Transcription{"hello"}},
      {R"({"type":"bot-llm-text","data":{"text":"Hi"}})", ev::LlmToken{"Hi"}},
      {R"({"type":"bot-output","data":{"text":"Hi there"}})", ev::LlmDone{"Hi there"}},
      {R"({"type":"server-message","data":{"type":"emotion","name":"happy"}})", ev::Tag{"emotion", "happy"}},
      {R"({"type":"llm-function-call-in-progress","data":{"tool_call_id":"c1","function_name":"open"}})",
       ev::ToolCall{"c1", "open", json::object()}},
      {R"({"type":"llm-function-call-in-progress","data":{"tool_call_id":"c2","function_name":"f","arguments":[1]}})",
       ev::ToolCall{"c2", "f", json::array({1})}},
      {R"({"type":"metrics","data":{"ttfb":[1,2]}})", ev::Metrics{json{{"ttfb", {1, 2}}}}},
      {R"({"type":"llm-function-call-started"})", ev::Metrics{nullptr}},
      {R"({"type":"llm-function-call-stopped","data":"x"})", ev::Metrics{"x"}},
      {R"({"type":"user-started-speaking"})", ev::UserSpeechStart{}},
      {R"({"type":"user-stopped-speaking"})", ev::UserSpeechEnd{}},
      {R"({"type":"bot-started-speaking"})", ev::BotSpeechStart{}},
      {R"({"type":"bot-stopped-speaking"})", ev::BotSpeechEnd{}},
      {R"({"type":"bot-llm-started"})", ev::BotLlmStarted{}},
      {R"({"type":"bot-llm-stopped"})", ev::BotLlmStopped{}},
      {R"({"type":"bot-tts-started"})", ev::BotTtsStarted{}},
      {R"({"type":"bot-tts-stopped"})", ev::BotTtsStopped{}},
      {R"({"type":"something-new","data":{"a":1}})", ev::Metrics{nullptr}},
      {R"({"data":{}})", ev::Metrics{nullptr}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_text_event(c.text);
    ASSERT_TRUE(got) << error_text(got.error());
    EXPECT_EQ(*got, c.want);
  }
  auto bad = parse_text_event("{oops");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(error_text(bad.error()).starts_with("DialogProtocol: invalid JSON: "))
      << error_text(bad.error());
}

TEST(DialogEvents, LogFormShowsSizesNotWords) {
  EXPECT_EQ(quorix_core::dialog::describe(ev::Transcription{"my secret words"}),
            "Transcription { text_len: 15 }");
  EXPECT_EQ(quorix_core::dialog::describe(ev::Error{"fatal", "boom"}),
            R"(Error { stage: "fatal", message_len: 4 })");
  EXPECT_EQ(quorix_core::dialog::describe(ev::BotTtsStopped{}), "BotTtsStopped");
}

TEST(DialogClientReady, OptionalFieldsOnlyWhenPresent) {
  DialogConfig minimal;
  minimal.role = "tutor";
  minimal.greeting = "Hi";
  minimal.mode = "voice";
  minimal.recovered_context = "";  // empty counts as absent
  DialogConfig full = minimal;
  full.tools = {json{{"name", "open_app"}}};
  full.platform = "linux";
  full.timezone = "Europe/Berlin";
  full.recovered_context = "earlier";
  struct Case {
    const char* label;
    DialogConfig config;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"minimal", minimal,
       R"({"data":{"greeting":"Hi","mode":"voice","role":"tutor","timezone":null,"version":"1.0.0"},"label":"rtvi-ai","type":"client-ready"})"},
      {"full", full,
       R"({"data":{"greeting":"Hi","mode":"voice","platform":"linux","recovered_context":"earlier","role":"tutor","timezone":"Europe/Berlin","tools":[{"name":"open_app"}],"version":"1.0.0"},"label":"rtvi-ai","type":"client-ready"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = client_ready_message(c.config);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  DialogConfig broken = minimal;
  broken.greeting = "\xff\xfe";
  auto got = client_ready_message(broken);
  ASSERT_FALSE(got);
  EXPECT_TRUE(error_text(got.error()).starts_with("DialogProtocol: serialize client-ready: "))
      << error_text(got.error());
}

class RtviClientTest : public quorix_test::WebSocketTest {
 protected:
  static DialogConfig config_for(const FakeWsServer& server, std::string codec) {
    DialogConfig config;
    config.endpoint = server.url("/");
    config.codec = std::move(codec);
    config.role = "tutor";
    config.greeting = "Hi";
    config.mode = "voice";
    config.auth_token = "dlg-token";
    return config;
  }
  static DialogLimits short_limits() {
    DialogLimits limits;
    limits.bot_ready = 300ms;
    limits.idle = 300ms;
    return limits;
  }
  // The failure text of connect ("" on success).
  std::string connect_text(RtviClient& client) {
    return run([&]() -> awaitable<std::string> {
      auto r = co_await client.connect();
      co_return r ? std::string() : error_text(r.error());
    });
  }
};

TEST_F(RtviClientTest, OpusSessionBothWaysInOrder) {
  const std::vector<std::int16_t> speech(960, 0);  // 20 ms at 48 kHz
  WsScript script;
  script.steps = {
      WsStep::await_frames(1),
      WsStep::text(kBotReadyOpus),
      WsStep::text(R"({"label":"rtvi-ai","type":"user-started-speaking"})"),
      WsStep::text(R"({"label":"rtvi-ai","type":"user-transcription","data":{"text":"hello","final":true}})"),
      WsStep::binary(quorix_test::encode_packet(speech, 48000)),
      WsStep::text(R"({"label":"rtvi-ai","type":"bot-output","data":{"text":"Hi!"}})"),
      WsStep::await_frames(7),
      WsStep::close(1000)};
  FakeWsServer server(script);
  RtviClient client(config_for(server, "opus"), short_limits());
  ASSERT_EQ(connect_text(client), "");

  const auto pcm = quorix_test::tone_pcm(16000, 640, 440, 2000);
  auto events = run([&]() -> awaitable<std::vector<DialogEvent>> {
    std::vector<DialogEvent> got;
    auto check = [](const std::expected<void, QuorixError>& r) {
      if (!r) throw std::runtime_error(r.error().debug());
    };
    for (int i = 0; i < 4; ++i) {
      auto e = co_await client.next_event();
      if (!e) throw std::runtime_error(e.error().debug());
      got.push_back(*e);
    }
    // g++ 12 mishandles string literals as arguments inside co_await: named texts instead.
    std::string hi = "hi", note = "note", system = "system", call = "c1", lookup = "lookup";
    const std::span<const std::uint8_t> all(pcm);
    check(co_await client.send_audio(all.subspan(0, 641)));
    check(co_await client.send_audio(all.subspan(641)));
    check(co_await client.send_text(hi, true));
    check(co_await client.interrupt());
    check(co_await client.inject_context(note, system, true, true, false));
    json arguments = {{"q", 1}}, result = {{"ok", true}};
    check(co_await client.send_tool_result(call, lookup, arguments, result));
    auto last = co_await client.next_event();
    if (!last) throw std::runtime_error(last.error().debug());
    got.push_back(*last);
    co_await client.close();
    co_return got;
  });
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], DialogEvent(ev::UserSpeechStart{}));
  EXPECT_EQ(events[1], DialogEvent(ev::Transcription{"hello"}));
  // 20 ms of 48 kHz speech arrives as 20 ms of 24 kHz PCM: 480 samples.
  ASSERT_TRUE(std::holds_alternative<ev::TtsAudio>(events[2]));
  EXPECT_EQ(std::get<ev::TtsAudio>(events[2]).pcm.size(), 960u);
  EXPECT_EQ(events[3], DialogEvent(ev::LlmDone{"Hi!"}));
  EXPECT_EQ(events[4], DialogEvent(ev::SessionFinished{}));
  EXPECT_FALSE(client.has_socket());

  const auto record = server.connections().at(0);
  EXPECT_EQ(record.request.path, "/ws");
  EXPECT_EQ(record.request.query, "codec=opus");
  EXPECT_EQ(record.request.header("Authorization"), "Bearer dlg-token");
  ASSERT_GE(record.frames.size(), 7u);
  EXPECT_EQ(record.frames[0].data, *client_ready_message(client.config()));
  std::vector<std::string> packets;
  for (int i : {1, 2}) {
    EXPECT_EQ(record.frames[i].kind, WsFrameRecord::Kind::Binary);
    packets.push_back(record.frames[i].data);
  }
  for (const auto& samples : quorix_test::decode_packets(packets, 16000)) EXPECT_EQ(samples.size(), 320u);
  EXPECT_EQ(
      record.frames[3].data,
      R"({"data":{"content":"hi","options":{"audio_response":true,"run_immediately":true}},"label":"rtvi-ai","type":"send-text"})");
  EXPECT_EQ(record.frames[4].data, R"({"data":null,"label":"rtvi-ai","type":"interrupt"})");
  EXPECT_EQ(
      record.frames[5].data,
      R"({"data":{"audio_response":false,"content":"note","interrupt":true,"role":"system","trigger_llm":true},"label":"rtvi-ai","type":"inject-context"})");
  EXPECT_EQ(
      record.frames[6].data,
      R"({"data":{"arguments":{"q":1},"function_name":"lookup","result":{"ok":true},"tool_call_id":"c1"},"label":"rtvi-ai","type":"llm-function-call-result"})");
}

TEST_F(RtviClientTest, ConnectOutcomes) {
  struct Case {
    const char* label;
    std::vector<WsStep> after_client_ready;
    std::string want;
    std::optional<DialogEvent> next;  // the event a successful connect leaves for next_event
  };
  const std::vector<Case> cases = {
      {"bot-ready",
       {WsStep::text(kBotReady), WsStep::text(R"({"type":"bot-llm-started"})")},
       "",
       ev::BotLlmStarted{}},
      {"metrics first is dropped",
       {WsStep::text(R"({"type":"metrics","data":{}})"), WsStep::text(kBotReady)},
       "",
       ev::Config{"pcm"}},
      {"non-fatal error first is dropped",
       {WsStep::text(R"({"type":"error","data":{"message":"slow"}})"), WsStep::text(kBotReady)},
       "",
       ev::Config{"pcm"}},
      {"fatal error first",
       {WsStep::text(R"({"type":"error","data":{"message":"no credit","fatal":true}})")},
       "DialogConnection: dialog failed before bot-ready: no credit",
       std::nullopt},
      {"closed first",
       {WsStep::close(1000)},
       "DialogConnection: dialog ended before bot-ready",
       std::nullopt},
      {"silence", {WsStep::pause(5s)}, "DialogConnection: bot-ready timed out", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WsScript script;
    script.steps = {WsStep::await_frames(1)};
    script.steps.insert(script.steps.end(), c.after_client_ready.begin(), c.after_client_ready.end());
    FakeWsServer server(script);
    RtviClient client(config_for(server, "pcm"), short_limits());
    EXPECT_EQ(connect_text(client), c.want);
    if (c.next) {
      auto next = run([&]() -> awaitable<std::expected<DialogEvent, QuorixError>> {
        co_return co_await client.next_event();
      });
      ASSERT_TRUE(next);
      EXPECT_EQ(*next, *c.next);
    }
    run([&]() -> awaitable<void> { co_await client.close(); });
  }
}

TEST_F(RtviClientTest, RefusedBeforeTheHandshake) {
  WsScript rejected;
  rejected.reject_status = 401;
  rejected.reject_headers = {{"Server", "fake-dialog"}, {"X-Other", "1"}, {"Location", "/caf\xc3\xa9"}};
  FakeWsServer server(rejected);
  struct Case {
    const char* label;
    std::string endpoint;
    std::optional<std::string> token;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"handshake refused", server.url("/"), "t",
       "DialogConnection: HTTP 401 Unauthorized during WebSocket handshake (server=fake-dialog)"},
      {"no token", server.url("/"), std::nullopt, "DialogConnection: auth_token required but not provided"},
      {"token breaking the header", server.url("/"), "a\nb", "DialogConnection: invalid auth token"},
      {"plain ws to another host", "http://dialog.example.com", "t",
       "DialogConnection: unencrypted endpoint refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DialogConfig config = config_for(server, "pcm");
    config.endpoint = c.endpoint;
    config.auth_token = c.token;
    RtviClient client(config, short_limits());
    EXPECT_EQ(connect_text(client), c.want);
    EXPECT_FALSE(client.has_socket());
  }
  EXPECT_EQ(server.connections().size(), 1u) << "only the first case may reach the service";
}

TEST_F(RtviClientTest, PcmSpeechFramesAndUplink) {
  WsScript script;
  script.steps = {WsStep::await_frames(1),
                  WsStep::text(kBotReady),
                  WsStep::await_frames(2),
                  WsStep::binary(std::string("\x01\x02\x03\x04\x05\x06", 6)),
                  WsStep::binary(std::string("\x01\x02\x03", 3)),
                  WsStep::binary(std::string("\x01\x02\x03\x04", 4))};
  FakeWsServer server(script);
  RtviClient client(config_for(server, "pcm"), short_limits());
  ASSERT_EQ(connect_text(client), "");
  const std::vector<std::uint8_t> chunk = {9, 8, 7};
  auto got = run([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto sent = co_await client.send_audio(chunk);
    if (!sent) throw std::runtime_error(sent.error().debug());
    for (int i = 0; i < 3; ++i) {
      auto e = co_await client.next_event();
      if (!e) {
        out.push_back(error_text(e.error()));
      } else if (auto* audio = std::get_if<ev::TtsAudio>(&*e)) {
        out.push_back(std::string(audio->pcm.begin(), audio->pcm.end()));
      } else {
        out.push_back(quorix_core::dialog::describe(*e));
      }
    }
    co_await client.close();
    co_return out;
  });
  const std::vector<std::string> want = {std::string("\x05\x06", 2), "DialogProtocol: audio frame too short",
                                         ""};
  EXPECT_EQ(got, want);
  const auto record = server.connections().at(0);
  ASSERT_GE(record.frames.size(), 2u);
  EXPECT_EQ(record.request.query, "codec=pcm");
  EXPECT_EQ(record.frames[1].kind, WsFrameRecord::Kind::Binary);
  EXPECT_EQ(record.frames[1].data, std::string("\x09\x08\x07", 3));
}

TEST_F(RtviClientTest, OpusUplinkRefusesAnUnsupportedRate) {
  WsScript script;
  script.steps = {WsStep::await_frames(1), WsStep::text(kBotReady)};
  FakeWsServer server(script);
  DialogConfig config = config_for(server, "opus");
  config.input_sample_rate = 44100;
  RtviClient client(config, short_limits());
  ASSERT_EQ(connect_text(client), "");
  auto got = run([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    const std::vector<std::uint8_t> pcm(1764, 0);
    for (int i = 0; i < 2; ++i) {
      auto r = co_await client.send_audio(pcm);
      out.push_back(r ? "" : error_text(r.error()));
    }
    co_await client.close();
    co_return out;
  });
  EXPECT_EQ(got, std::vector<std::string>(2, "DialogProtocol: unsupported opus input sample rate: 44100"));
  EXPECT_EQ(server.connections().at(0).data_frames(), 1u) << "only client-ready may have been sent";
}

TEST_F(RtviClientTest, AbandonedWaitKeepsTheFrameAndSilenceEndsTheSession) {
  WsScript script;
  script.steps = {WsStep::await_frames(1), WsStep::text(kBotReady), WsStep::await_frames(2),
                  WsStep::text(R"({"type":"user-transcription","data":{"text":"late"}})"), WsStep::pause(5s)};
  FakeWsServer server(script);
  RtviClient client(config_for(server, "pcm"), short_limits());
  ASSERT_EQ(connect_text(client), "");
  auto got = run([&]() -> awaitable<std::vector<DialogEvent>> {
    std::vector<DialogEvent> out;
    // The session loop picks another input first; the read it drops must not take a frame.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 20ms);
    auto raced = co_await (client.next_event() || timer.async_wait(boost::asio::use_awaitable));
    if (raced.index() != 1) throw std::runtime_error("the timer should have won");
    std::string go = "go";
    auto sent = co_await client.send_text(go, false);
    if (!sent) throw std::runtime_error(sent.error().debug());
    for (int i = 0; i < 2; ++i) {
      auto e = co_await client.next_event();
      if (!e) throw std::runtime_error(e.error().debug());
      out.push_back(*e);
    }
    co_await client.close();
    co_return out;
  });
  const std::vector<DialogEvent> want = {ev::TranscriptionPartial{"late"}, ev::SessionFinished{}};
  EXPECT_EQ(got, want);
}

TEST_F(RtviClientTest, ServedWithoutWaitingFramesInOrderAndTheEndRepeats) {
  // A task serving several inputs is woken through its own notifier and takes frames with
  // try_next_event; frames that arrive while it looks elsewhere stay queued, in order.
  WsScript script;
  script.steps = {WsStep::await_frames(1),
                  WsStep::text(kBotReady),
                  WsStep::await_frames(2),
                  WsStep::text(R"({"type":"user-transcription","data":{"text":"one"}})"),
                  WsStep::text(R"({"type":"user-transcription","data":{"text":"two"}})"),
                  WsStep::text("not json"),
                  WsStep::close(1000)};
  FakeWsServer server(script);
  RtviClient client(config_for(server, "pcm"), short_limits());
  ASSERT_EQ(connect_text(client), "");
  EXPECT_EQ(client.read_idle_limit(), 300ms);
  auto wake = quorix_core::runtime::Notifier::create();
  auto link = client.forward_readable(wake);
  EXPECT_TRUE(link.active());
  EXPECT_FALSE(client.try_next_event().has_value()) << "nothing has been sent yet";

  auto got = run([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    std::string go = "go";
    auto sent = co_await client.send_text(go, false);
    if (!sent) throw std::runtime_error(sent.error().debug());
    for (;;) {
      const auto seen = wake->version();
      if (auto e = client.try_next_event()) {
        if (!*e) {
          out.push_back(error_text(e->error()));
          continue;
        }
        out.push_back(quorix_core::dialog::describe(**e));
        if (std::holds_alternative<ev::SessionFinished>(**e)) break;
        continue;
      }
      co_await wake->async_wait(seen, boost::asio::use_awaitable);
    }
    // The end is given again to every later look.
    auto again = client.try_next_event();
    out.push_back(again && *again ? quorix_core::dialog::describe(**again) : "no end");
    co_await client.close();
    co_return out;
  });
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], quorix_core::dialog::describe(ev::TranscriptionPartial{"one"}));
  EXPECT_EQ(got[1], quorix_core::dialog::describe(ev::TranscriptionPartial{"two"}));
  EXPECT_TRUE(got[2].starts_with("DialogProtocol: ")) << got[2];
  EXPECT_EQ(got[3], quorix_core::dialog::describe(ev::SessionFinished{}));
  EXPECT_EQ(got[4], got[3]);
}

TEST_F(RtviClientTest, CallsWithoutAConnection) {
  DialogConfig config;
  config.codec = "opus";
  RtviClient client(config);
  auto got = run([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    const std::vector<std::uint8_t> pcm(640, 0);
    auto a = co_await client.send_audio(pcm);
    out.push_back(a ? "" : error_text(a.error()));
    std::string x = "x";
    auto t = co_await client.send_text(x, false);
    out.push_back(t ? "" : error_text(t.error()));
    auto e = co_await client.next_event();
    out.push_back(e ? "" : error_text(e.error()));
    auto polled = client.try_next_event();
    out.push_back(polled && !*polled ? error_text(polled->error()) : "");
    co_await client.close();
    co_await client.close();
    co_return out;
  });
  EXPECT_EQ(got, std::vector<std::string>(4, "DialogConnection: not connected"));
  EXPECT_FALSE(client.forward_readable(quorix_core::runtime::Notifier::create()).active());
}

TEST(RtviSpeech, OpusPacketBecomesHalfRatePcm) {
  DialogConfig config;
  config.codec = "opus";
  RtviClient client(config);
  // 40 ms at 48 kHz: 1920 samples in, 960 samples (1920 bytes) of 24 kHz out.
  const std::vector<std::int16_t> speech(1920, 0);
  auto got = client.parse_binary_audio(quorix_test::bytes_of(quorix_test::encode_packet(speech, 48000)));
  ASSERT_TRUE(got) << error_text(got.error());
  EXPECT_EQ(std::get<ev::TtsAudio>(*got).pcm.size(), 1920u);
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff};
  auto bad = client.parse_binary_audio(garbage);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(error_text(bad.error()).starts_with("DialogProtocol: opus decode: "))
      << error_text(bad.error());
}

}  // namespace
