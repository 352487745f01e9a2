// The relay recogniser against a loopback relay: the address rule, the handshake and its
// failures, Opus framing as the relay decodes it, and the results read back.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/asr/member_relay.hpp"
#include "tests/core/net/websocket_test_util.hpp"
#include "tests/support/fake_ws_server.hpp"
#include "tests/support/opus_peer.hpp"

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using quorix_core::QuorixError;
using quorix_core::asr::AsrConfig;
using quorix_core::asr::build_member_url;
using quorix_core::asr::MemberRelayLimits;
using quorix_core::asr::MemberRelayProvider;
using quorix_core::asr::parse_relay_event;
using quorix_core::asr::RelayEvent;
using quorix_test::FakeWsServer;
using quorix_test::WsConnectionRecord;
using quorix_test::WsFrameRecord;
using quorix_test::WsScript;
using quorix_test::WsStep;
using Records = std::vector<WsConnectionRecord>;

constexpr const char* kReady = R"({"type":"ready","provider":"upstream-x"})";

// The text of an AsrProtocol failure; anything else fails the test.
std::string protocol_text(const QuorixError& e) {
  EXPECT_EQ(e.kind(), QuorixError::Kind::AsrProtocol) << e.debug();
  return e.detail();
}

std::vector<std::string> binary_frames(const WsConnectionRecord& record) {
  std::vector<std::string> out;
  for (const auto& f : record.frames)
    if (f.kind == WsFrameRecord::Kind::Binary) out.push_back(f.data);
  return out;
}

TEST(MemberRelayUrl, AddressRule) {
  struct Case {
    const char* endpoint;
    const char* want;  // the address, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"https://relay.example.com/", "wss://relay.example.com/v1/asr/ws", true},
      {"  http://10.0.0.1:8080 \n", "ws://10.0.0.1:8080/v1/asr/ws", true},
      {"relay.example.com", "wss://relay.example.com/v1/asr/ws", true},
      {"ws://127.0.0.1:9/", "ws://127.0.0.1:9/v1/asr/ws", true},
      {"wss://relay.example.com/custom/asr///", "wss://relay.example.com/custom/asr", true},
      {"https://relay.example.com/?region=eu", "wss://relay.example.com/v1/asr/ws?region=eu", true},
      // The scheme test is case-sensitive: an upper-case scheme is taken as part of the host.
      {"HTTPS://relay.example.com", "wss://HTTPS://relay.example.com", true},
      {"   ", "member_relay: endpoint is empty", false},
      {"///", "member_relay: endpoint is empty", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto got = build_member_url(c.endpoint);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().debug();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(protocol_text(got.error()), c.want);
    }
  }
  auto bad = build_member_url("https://relay example.com");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(protocol_text(bad.error()).starts_with("member_relay: parse url: ")) << bad.error().detail();
}

TEST(MemberRelayEvents, MessagesAfterTheHandshake) {
  struct Case {
    const char* message;
    std::optional<RelayEvent> event;
    const char* error;  // when no event: the error text, or its beginning when it ends in "*"
  };
  using K = RelayEvent::Kind;
  const Case cases[] = {
      {R"({"type":"partial","text":"hel"})", RelayEvent{K::Partial, "hel"}, ""},
      {R"({"type":"final","text":"hello there"})", RelayEvent{K::Final, "hello there"}, ""},
      {R"({"type":"final"})", RelayEvent{K::Final, ""}, ""},
      {R"({"type":"error","code":"UPSTREAM","message":"gone"})", RelayEvent{K::Error, "UPSTREAM: gone"}, ""},
      {R"({"type":"error","code":7,"message":null})", RelayEvent{K::Error, "UNKNOWN: "}, ""},
      {R"({"type":"completed"})", RelayEvent{K::Closed, ""}, ""},
      {R"({"type":"ready"})", std::nullopt, R"(member_relay: unexpected event type Some("ready"))"},
      {R"({"type":"complete"})", std::nullopt, R"(member_relay: unexpected event type Some("complete"))"},
      {R"({"text":"x"})", std::nullopt, "member_relay: unexpected event type None"},
      {R"({"type":5})", std::nullopt, "member_relay: unexpected event type None"},
      {R"(["partial"])", std::nullopt, "member_relay: unexpected event type None"},
      {"not json", std::nullopt, "event parse: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = parse_relay_event(c.message);
    if (c.event) {
      ASSERT_TRUE(got) << got.error().debug();
      EXPECT_EQ(*got, *c.event);
      continue;
    }
    ASSERT_FALSE(got);
    const std::string want = c.error;
    if (want.ends_with("*"))
      EXPECT_TRUE(protocol_text(got.error()).starts_with(want.substr(0, want.size() - 1)))
          << got.error().detail();
    else
      EXPECT_EQ(protocol_text(got.error()), want);
  }
}

class MemberRelayTest : public quorix_test::WebSocketTest {
 protected:
  static AsrConfig config_for(const FakeWsServer& server, std::uint32_t rate = 16000) {
    AsrConfig config;
    config.endpoint = server.url("/");
    config.auth_token = "rt-token-1";
    config.sample_rate = rate;
    return config;
  }

  // Connects a provider to the relay with `config`; the failure text, or "" on success.
  std::string connect_text(MemberRelayProvider& relay, const AsrConfig& config) {
    return run([&]() -> awaitable<std::string> {
      auto r = co_await relay.connect(config);
      co_return r ? std::string() : protocol_text(r.error());
    });
  }

  MemberRelayLimits short_limits() {
    MemberRelayLimits limits;
    limits.ready = 300ms;
    limits.read = 300ms;
    return limits;
  }
};

TEST_F(MemberRelayTest, StreamsOpusPacketsTheRelayDecodesAndReadsResultsToTheEnd) {
  WsScript script;
  // ready; after two audio packets and the finalize message: results, then completion.
  script.steps = {
      WsStep::text(kReady), WsStep::await_frames(3), WsStep::text(R"({"type":"partial","text":"hel"})"),
      WsStep::text(R"({"type":"final","text":"hello"})"), WsStep::text(R"({"type":"completed"})")};
  FakeWsServer server(script);
  MemberRelayProvider relay;

  ASSERT_EQ(connect_text(relay, config_for(server)), "");
  EXPECT_EQ(relay.sample_rate(), 16000u);
  EXPECT_EQ(relay.frame_bytes(), 640u);

  // 1280 bytes of a quiet tone, cut 641 + 639: one packet and one byte carried over, then the
  // second packet with nothing left.
  const auto pcm = quorix_test::tone_pcm(16000, 640, 440, 2000);
  const std::vector<std::uint8_t> first(pcm.begin(), pcm.begin() + 641);
  const std::vector<std::uint8_t> second(pcm.begin() + 641, pcm.end());
  auto sent =
      run([&]() -> awaitable<std::string> { co_return (co_await relay.send_audio(first)) ? "" : "failed"; });
  ASSERT_EQ(sent, "");
  ASSERT_TRUE(server.wait_until([](const Records& r) { return !r.empty() && r[0].data_frames() == 1; }));
  EXPECT_EQ(relay.pending_bytes(), 1u);
  sent =
      run([&]() -> awaitable<std::string> { co_return (co_await relay.send_audio(second)) ? "" : "failed"; });
  ASSERT_EQ(sent, "");
  EXPECT_EQ(relay.pending_bytes(), 0u);

  auto events = run([&]() -> awaitable<std::vector<RelayEvent>> {
    std::vector<RelayEvent> got;
    if (!co_await relay.finish_input()) co_return got;
    for (int i = 0; i < 5; ++i) {
      auto e = co_await relay.next_event();
      if (!e) throw std::runtime_error(e.error().debug());
      got.push_back(*e);
      if (e->kind == RelayEvent::Kind::Closed) break;
    }
    co_await relay.close();
    co_return got;
  });
  const std::vector<RelayEvent> want = {
      {RelayEvent::Kind::Partial, "hel"}, {RelayEvent::Kind::Final, "hello"}, {RelayEvent::Kind::Closed, ""}};
  EXPECT_EQ(events, want);
  EXPECT_FALSE(relay.has_socket());
  EXPECT_FALSE(relay.has_encoder());

  ASSERT_TRUE(server.wait_until([](const Records& r) { return !r.empty() && r[0].got_close(); }));
  const auto record = server.connections().at(0);
  EXPECT_EQ(record.request.path, "/v1/asr/ws");
  EXPECT_EQ(record.request.header("Authorization"), "Bearer rt-token-1");
  ASSERT_EQ(record.frames.size(), 4u);
  EXPECT_EQ(record.frames[2].kind, WsFrameRecord::Kind::Text);
  EXPECT_EQ(record.frames[2].data, R"({"type":"finalize"})");
  EXPECT_EQ(record.frames[3].kind, WsFrameRecord::Kind::Close);
  EXPECT_FALSE(record.frames[3].code.has_value());

  // Each packet is 20 ms at 16 kHz, at most 1024 bytes, and carries the tone at its level (a
  // byte-order mistake would turn the quiet tone into loud noise).
  const auto packets = binary_frames(record);
  ASSERT_EQ(packets.size(), 2u);
  const auto decoded = quorix_test::decode_packets(packets, 16000);
  std::vector<std::int16_t> all;
  for (const auto& p : decoded) {
    EXPECT_EQ(p.size(), 320u);
    all.insert(all.end(), p.begin(), p.end());
  }
  for (const auto& p : packets) EXPECT_LE(p.size(), 1024u);
  EXPECT_GT(quorix_test::rms(all), 100.0);
  EXPECT_LT(quorix_test::rms(all), 4000.0);
}

TEST_F(MemberRelayTest, ShortChunksWaitAndTheTailGoesOutPaddedBeforeFinalize) {
  WsScript script;
  // Two packets and the finalize message, then the relay closes.
  script.steps = {WsStep::text(kReady), WsStep::await_frames(3), WsStep::close(1000)};
  FakeWsServer server(script);
  MemberRelayProvider relay(short_limits());
  ASSERT_EQ(connect_text(relay, config_for(server)), "");

  const auto pcm = quorix_test::tone_pcm(16000, 500, 300, 1500);  // 1000 bytes
  auto result = run([&]() -> awaitable<std::vector<RelayEvent>> {
    std::vector<RelayEvent> got;
    const std::span<const std::uint8_t> all(pcm);
    // 300 bytes: nothing sent yet; 700 more: one frame out, 360 bytes waiting.
    if (!co_await relay.send_audio(all.subspan(0, 300))) throw std::runtime_error("send 1");
    if (relay.pending_bytes() != 300) throw std::runtime_error("pending after 300");
    if (!co_await relay.send_audio(all.subspan(300))) throw std::runtime_error("send 2");
    if (relay.pending_bytes() != 360) throw std::runtime_error("pending after 1000");
    if (!co_await relay.finish_input()) throw std::runtime_error("finish");
    // The relay closing after the input ended ends the session like "completed".
    auto e = co_await relay.next_event();
    if (!e) throw std::runtime_error(e.error().debug());
    got.push_back(*e);
    co_await relay.close();
    co_return got;
  });
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].kind, RelayEvent::Kind::Closed);

  const auto record = server.connections().at(0);
  ASSERT_GE(record.frames.size(), 3u);
  EXPECT_EQ(record.frames[0].kind, WsFrameRecord::Kind::Binary);
  EXPECT_EQ(record.frames[1].kind, WsFrameRecord::Kind::Binary);
  EXPECT_EQ(record.frames[2].kind, WsFrameRecord::Kind::Text);
  EXPECT_EQ(record.frames[2].data, R"({"type":"finalize"})");
  const auto decoded = quorix_test::decode_packets(binary_frames(record), 16000);
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[1].size(), 320u);
}

TEST_F(MemberRelayTest, HandshakeOutcomes) {
  struct Case {
    const char* label;
    WsScript script;
    std::string want;  // "" for success; a text ending in "*" is a beginning
  };
  auto steps = [](std::vector<WsStep> s) {
    WsScript script;
    script.steps = std::move(s);
    return script;
  };
  WsScript rejected;
  rejected.reject_status = 401;
  rejected.reject_body = "no token";
  rejected.reject_headers = {{"Server", "fake-relay"}, {"Content-Type", "text/plain"}};
  WsScript silent = steps({WsStep::pause(5s)});

  std::vector<Case> cases = {
      {"ready after binary and ping frames",
       steps({WsStep::binary("xx"), WsStep::ping("p"), WsStep::text(kReady)}), ""},
      {"ready without provider", steps({WsStep::text(R"({"type":"ready"})")}), ""},
      {"partial first", steps({WsStep::text(R"({"type":"partial","text":"a"})")}),
       R"(member_relay: expected ready, got Some("partial"))"},
      {"no type", steps({WsStep::text(R"({"text":"a"})")}), "member_relay: expected ready, got None"},
      {"bare error", steps({WsStep::text(R"({"type":"error"})")}), "member_relay error UNKNOWN: "},
      {"error with code", steps({WsStep::text(R"({"type":"error","code":"QUOTA","message":"over"})")}),
       "member_relay error QUOTA: over"},
      {"not json", steps({WsStep::text("ready!")}), "ready parse: *"},
      {"closed before ready", steps({WsStep::close(1000)}), "member_relay: ws closed"},
      {"dropped before ready", steps({WsStep::drop()}), "member_relay: ws closed"},
      {"never ready", silent, "member_relay: ready timed out"},
      {"rejected", rejected, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeWsServer server(c.script);
    if (std::string_view(c.label) == "rejected")
      c.want =
          "member_relay: ws connect to " + server.url("/v1/asr/ws") +
          ": HTTP 401 Unauthorized during WebSocket handshake (server=fake-relay, content-type=text/plain)";
    MemberRelayProvider relay(short_limits());
    const std::string got = connect_text(relay, config_for(server));
    if (c.want.ends_with("*"))
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1))) << got;
    else
      EXPECT_EQ(got, c.want);
    if (c.want.empty()) {
      EXPECT_TRUE(relay.has_encoder());
    } else if (relay.has_socket()) {
      // A connection that failed after opening keeps its socket but has no encoder.
      auto audio = run([&]() -> awaitable<std::string> {
        const std::vector<std::uint8_t> pcm(640, 0);
        auto r = co_await relay.send_audio(pcm);
        co_return r ? std::string() : r.error().detail();
      });
      EXPECT_EQ(audio, "member_relay: no encoder");
    }
    run([&]() -> awaitable<void> { co_await relay.close(); });
  }
}

TEST_F(MemberRelayTest, SettingsDecideBeforeOrAfterTheHandshake) {
  struct Case {
    const char* label;
    std::string endpoint;  // empty: the loopback relay
    std::string token;
    std::uint32_t rate;
    std::string want;
    std::size_t frame_bytes;
    bool reaches_relay;  // settings that cannot work are refused before any connection
  };
  const std::vector<Case> cases = {
      {"8 kHz is raised to 16 kHz", "", "t", 8000, "", 640, true},
      {"24 kHz", "", "t", 24000, "", 960, true},
      {"48 kHz", "", "t", 48000, "", 1920, true},
      {"44.1 kHz", "", "t", 44100, "member_relay: unsupported opus sample rate 44100", 0, true},
      {"no token", "", "", 16000, "member_relay: auth token (access_key) is empty", 0, false},
      {"token breaking the header", "", "a\r\nX-Evil: 1", 16000, "invalid auth token", 0, false},
      {"empty endpoint", " / ", "t", 16000, "member_relay: endpoint is empty", 0, false},
      {"plain ws to another host", "http://relay.example.com", "t", 16000,
       "member_relay: refusing to send the auth token over unencrypted ws:// to relay.example.com", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WsScript script;
    script.steps = {WsStep::text(kReady)};
    FakeWsServer server(script);
    AsrConfig config = config_for(server, c.rate);
    if (!c.endpoint.empty()) config.endpoint = c.endpoint;
    config.auth_token = c.token;
    MemberRelayProvider relay(short_limits());
    EXPECT_EQ(connect_text(relay, config), c.want);
    if (c.want.empty()) {
      EXPECT_EQ(relay.frame_bytes(), c.frame_bytes);
      EXPECT_EQ(relay.sample_rate(), c.frame_bytes * 25);
    }
    EXPECT_EQ(server.connections().size(), c.reaches_relay ? 1u : 0u);
    run([&]() -> awaitable<void> { co_await relay.close(); });
  }
}

TEST_F(MemberRelayTest, ReadsAfterTheHandshake) {
  struct Case {
    const char* label;
    std::vector<WsStep> after_ready;
    std::string want;  // the failure text of the first read, or "closed"
  };
  const std::vector<Case> cases = {
      {"relay drops the connection", {WsStep::drop()}, "closed"},
      {"relay goes silent", {WsStep::pause(5s)}, "member_relay: read timed out"},
      {"second ready", {WsStep::text(kReady)}, R"(member_relay: unexpected event type Some("ready"))"},
      {"binary results are skipped",
       {WsStep::binary("x"), WsStep::text(R"({"type":"completed"})")},
       "closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WsScript script;
    script.steps = {WsStep::text(kReady)};
    script.steps.insert(script.steps.end(), c.after_ready.begin(), c.after_ready.end());
    FakeWsServer server(script);
    MemberRelayProvider relay(short_limits());
    ASSERT_EQ(connect_text(relay, config_for(server)), "");
    auto got = run([&]() -> awaitable<std::string> {
      auto e = co_await relay.next_event();
      co_await relay.close();
      if (!e) co_return protocol_text(e.error());
      co_return e->kind == RelayEvent::Kind::Closed ? "closed" : "other event";
    });
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(MemberRelayTest, AWaitThatRunsOutKeepsTheLateMessage) {
  WsScript script;
  script.steps = {WsStep::text(kReady), WsStep::await_frames(1),
                  WsStep::text(R"({"type":"final","text":"late"})")};
  FakeWsServer server(script);
  MemberRelayProvider relay;
  ASSERT_EQ(connect_text(relay, config_for(server)), "");
  auto got = run([&]() -> awaitable<std::string> {
    auto early = co_await relay.recv_text(20ms);
    if (!early || early->has_value()) throw std::runtime_error("the first wait should run out");
    // Only now does the relay answer; the message must reach the next read.
    if (!co_await relay.finish_input()) throw std::runtime_error("finish");
    auto e = co_await relay.next_event();
    co_await relay.close();
    co_return e ? e->text : e.error().detail();
  });
  EXPECT_EQ(got, "late");
}

TEST_F(MemberRelayTest, CallsWithoutAConnection) {
  MemberRelayProvider relay;
  auto got = run([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> texts;
    const std::vector<std::uint8_t> pcm(640, 0);
    auto a = co_await relay.send_audio(pcm);
    texts.push_back(a ? "" : a.error().detail());
    auto f = co_await relay.finish_input();
    texts.push_back(f ? "" : f.error().detail());
    auto r = co_await relay.recv_text(10ms);
    texts.push_back(r ? "" : r.error().detail());
    co_await relay.close();
    co_await relay.close();
    co_return texts;
  });
  EXPECT_EQ(got, std::vector<std::string>(3, "member_relay: not connected"));
  EXPECT_FALSE(relay.has_socket());
}

}  // namespace
