// The WebSocket client against the scriptable loopback server over real sockets.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tests/core/net/websocket_test_util.hpp"
#include "tests/support/fake_ws_server.hpp"
#include "tests/support/loopback_sockets.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using quorix_core::net::is_end;
using quorix_core::net::WebSocketClient;
using quorix_core::net::WsBinary;
using quorix_core::net::WsClosed;
using quorix_core::net::WsConnectError;
using quorix_core::net::WsError;
using quorix_core::net::WsEvent;
using quorix_core::net::WsOptions;
using quorix_core::net::WsText;
using quorix_test::bytes_of;
using quorix_test::FakeWsServer;
using quorix_test::WsConnectionRecord;
using quorix_test::WsFrameRecord;
using quorix_test::WsScript;
using quorix_test::WsStep;

using Records = std::vector<WsConnectionRecord>;

class WebSocketClientTest : public quorix_test::WebSocketTest {
 protected:
  // The error of a connect, nullopt when it succeeded.
  std::optional<WsConnectError> connect_error(const std::string& url, WsOptions options = {}) {
    return run([&]() -> awaitable<std::optional<WsConnectError>> {
      auto ws = co_await WebSocketClient::connect(url, options);
      if (ws) co_return std::nullopt;
      co_return std::move(ws.error());
    });
  }

  // Connects, then collects events until the end of the stream.
  std::vector<WsEvent> receive_all(const FakeWsServer& server, WsOptions options = {}) {
    return run([&]() -> awaitable<std::vector<WsEvent>> {
      std::vector<WsEvent> events;
      auto ws = co_await WebSocketClient::connect(server.url(), options);
      if (!ws) {
        events.push_back(WsError{"connect failed: " + ws.error().message});
        co_return events;
      }
      for (;;) {
        events.push_back(co_await ws->next());
        if (is_end(events.back())) break;
      }
      co_return events;
    });
  }
};

TEST_F(WebSocketClientTest, ExchangesTextAndBinaryFramesAndSendsHandshakeHeaders) {
  WsScript script;
  script.steps = {WsStep::text("hello"), WsStep::binary(std::string("\x00\x01\xff", 3))};
  script.echo = true;
  FakeWsServer server(script);

  WsOptions options;
  options.headers = {{"Authorization", "Bearer t0k3n"}, {"X-Client", "quorix"}};
  std::vector<WsEvent> got = run([&]() -> awaitable<std::vector<WsEvent>> {
    std::vector<WsEvent> events;
    auto ws = co_await WebSocketClient::connect(server.url("/v1/asr/ws?codec=opus&x=a%20b"), options);
    if (!ws) throw std::runtime_error(ws.error().message);
    events.push_back(co_await ws->next());
    events.push_back(co_await ws->next());
    auto sent_text = co_await ws->send_text("{\"type\":\"finalize\"}");
    auto sent_binary = co_await ws->send_binary(bytes_of(std::string("\x7f\x00\x80", 3)));
    if (!sent_text || !sent_binary) throw std::runtime_error("send failed");
    events.push_back(co_await ws->next());
    events.push_back(co_await ws->next());
    co_await ws->close(1000, "bye");
    events.push_back(co_await ws->next());
    co_return events;
  });

  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], WsEvent(WsText{"hello"}));
  EXPECT_EQ(got[1], WsEvent(WsBinary{{0x00, 0x01, 0xff}}));
  EXPECT_EQ(got[2], WsEvent(WsText{"{\"type\":\"finalize\"}"}));
  EXPECT_EQ(got[3], WsEvent(WsBinary{{0x7f, 0x00, 0x80}}));
  // The peer's answer to our close frame: it repeats the code.
  EXPECT_EQ(got[4], WsEvent(WsClosed{1000, ""}));

  ASSERT_TRUE(server.wait_until([](const Records& r) { return !r.empty() && r[0].got_close(); }));
  const auto records = server.connections();
  ASSERT_EQ(records.size(), 1u);
  const auto& req = records[0].request;
  EXPECT_EQ(req.path, "/v1/asr/ws");
  EXPECT_EQ(req.query, "codec=opus&x=a%20b");
  EXPECT_EQ(req.header("authorization"), "Bearer t0k3n");
  EXPECT_EQ(req.header("X-Client"), "quorix");
  EXPECT_EQ(req.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  ASSERT_EQ(records[0].frames.size(), 3u);
  EXPECT_EQ(records[0].frames[0].kind, WsFrameRecord::Kind::Text);
  EXPECT_EQ(records[0].frames[0].data, "{\"type\":\"finalize\"}");
  EXPECT_EQ(records[0].frames[1].kind, WsFrameRecord::Kind::Binary);
  EXPECT_EQ(records[0].frames[1].data, std::string("\x7f\x00\x80", 3));
  EXPECT_EQ(records[0].frames[2].kind, WsFrameRecord::Kind::Close);
  EXPECT_EQ(records[0].frames[2].code, 1000);
  EXPECT_EQ(records[0].frames[2].data, "bye");
}

// The connection is closed across exec: a program started while it is open gets no copy.
TEST_F(WebSocketClientTest, TheConnectionIsNotInheritedByAProgramStartedMeanwhile) {
  WsScript script;
  script.steps = {WsStep::text("hello"), WsStep::await_frames(1)};
  FakeWsServer server(script);
  std::vector<int> flags = run([&]() -> awaitable<std::vector<int>> {
    auto ws = co_await WebSocketClient::connect(server.url("/"), {});
    if (!ws) throw std::runtime_error(ws.error().message);
    std::vector<int> found;
    for (int fd : quorix_test::own_sockets_with_port(server.port(), quorix_test::SocketEnd::remote))
      found.push_back(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    co_await ws->close(1000, "bye");
    co_return found;
  });
  EXPECT_EQ(flags, std::vector<int>{FD_CLOEXEC});
}

TEST_F(WebSocketClientTest, RejectedUpgradeReportsStatusHeadersAndBody) {
  struct Case {
    unsigned status;
    std::string body;
    std::string message;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {401, "token expired\n", "HTTP 401 Unauthorized: token expired", "Unauthorized"},
      {403, "", "HTTP 403 Forbidden", "Forbidden"},
      {503, "{\"error\":\"busy\"}", "HTTP 503 Service Unavailable: {\"error\":\"busy\"}",
       "Service Unavailable"},
      {299, "odd", "HTTP 299: odd", ""},  // no standard phrase for this status
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    WsScript script;
    script.reject_status = c.status;
    script.reject_body = c.body;
    script.reject_headers = {{"Server", "relay/1.2"}, {"Content-Type", "text/plain"}};
    FakeWsServer server(script);
    auto error = connect_error(server.url("/ws"));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, WsConnectError::Kind::Rejected);
    EXPECT_EQ(error->message, c.message);
    ASSERT_TRUE(error->response.has_value());
    const auto& res = *error->response;
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.reason, c.reason);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header("server"), "relay/1.2");
    EXPECT_EQ(res.header("content-type"), "text/plain");
    EXPECT_EQ(res.header("location"), std::nullopt);
  }
}

TEST_F(WebSocketClientTest, FailsToConnectWithAClearReason) {
  std::string closed_url;
  {
    FakeWsServer gone(WsScript{});
    closed_url = gone.url();
  }
  WsScript stalled;
  stalled.handshake_delay = 60s;
  FakeWsServer slow(stalled);

  struct Case {
    std::string name;
    std::string url;
    WsOptions options;
    WsConnectError::Kind kind;
    std::string message;  // empty: not compared
  };
  WsOptions bad_header;
  bad_header.headers = {{"Authorization", "Bearer abc\r\nX-Injected: 1"}};
  WsOptions bad_name;
  bad_name.headers = {{"Bad Name", "x"}};
  WsOptions short_limit;
  short_limit.connect_timeout = 300ms;
  const std::vector<Case> cases = {
      {"http scheme",
       "http://127.0.0.1:1/",
       {},
       WsConnectError::Kind::InvalidUrl,
       "unsupported URL scheme \"http\""},
      {"no host", "ws:///path", {}, WsConnectError::Kind::InvalidUrl, "URL has no host"},
      {"not a URL", "127.0.0.1 relay", {}, WsConnectError::Kind::InvalidUrl, ""},
      {"header value with a line break", closed_url, bad_header, WsConnectError::Kind::InvalidRequest,
       "invalid header \"Authorization\""},
      {"header name with a blank", closed_url, bad_name, WsConnectError::Kind::InvalidRequest,
       "invalid header \"Bad Name\""},
      {"nothing listening", closed_url, {}, WsConnectError::Kind::Connect, ""},
      {"server never answers the upgrade", slow.url(), short_limit, WsConnectError::Kind::Timeout,
       "connect timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = connect_error(c.url, c.options);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, c.kind) << error->message;
    if (!c.message.empty()) {
      EXPECT_EQ(error->message, c.message);
    }
    EXPECT_FALSE(error->message.empty());
  }
  // The stalled server did see the request, so the limit cut a live handshake short.
  EXPECT_EQ(slow.connections().size(), 1u);
}

TEST_F(WebSocketClientTest, AWaitAbandonedByItsTimeLimitLosesNoFrame) {
  WsScript script;
  // Nothing is sent before the client's "go", so the first wait can only run out.
  script.steps = {WsStep::await_frames(1), WsStep::text("late")};
  FakeWsServer server(script);

  auto got = run([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> log;
    auto ws = co_await WebSocketClient::connect(server.url());
    if (!ws) throw std::runtime_error(ws.error().message);
    auto first = co_await ws->next_for(50ms);
    log.push_back(first ? "frame" : "timeout");
    // A select abandoned in favour of a timer, as a session loop does with its other inputs.
    {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
      auto raced = co_await (ws->next() || timer.async_wait(asio::use_awaitable));
      log.push_back(raced.index() == 0 ? "frame" : "timer");
    }
    co_await ws->send_text("go");
    auto late = co_await ws->next();
    if (auto* t = std::get_if<WsText>(&late)) log.push_back(t->text);
    co_return log;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"timeout", "timer", "late"}));
}

TEST_F(WebSocketClientTest, FramesRacingAbandonedWaitsAreAllDeliveredInOrder) {
  constexpr int kFrames = 1000;
  WsScript script;
  for (int i = 0; i < kFrames; ++i) {
    script.steps.push_back(WsStep::text(std::to_string(i)));
    if (i % 7 == 0) script.steps.push_back(WsStep::pause(1ms));
  }
  script.steps.push_back(WsStep::close(1000, "done"));
  FakeWsServer server(script);

  auto got = run([&]() -> awaitable<std::vector<WsEvent>> {
    using namespace asio::experimental::awaitable_operators;
    std::vector<WsEvent> events;
    auto ws = co_await WebSocketClient::connect(server.url());
    if (!ws) throw std::runtime_error(ws.error().message);
    auto ex = co_await asio::this_coro::executor;
    for (int round = 0; events.empty() || !is_end(events.back()); ++round) {
      // Alternate between the time-limited receive and a select against a short timer, with
      // limits around the server's pacing so that waits are abandoned as frames arrive.
      const auto limit = std::chrono::microseconds(10 + (round % 5) * 60);
      if (round % 2 == 0) {
        if (auto ev = co_await ws->next_for(limit)) events.push_back(std::move(*ev));
      } else {
        asio::steady_timer timer(ex, limit);
        auto raced = co_await (ws->next() || timer.async_wait(asio::use_awaitable));
        if (raced.index() == 0) events.push_back(std::move(std::get<0>(raced)));
      }
    }
    co_return events;
  });

  ASSERT_EQ(got.size(), static_cast<std::size_t>(kFrames + 1));
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(got[i], WsEvent(WsText{std::to_string(i)})) << i;
  EXPECT_EQ(got.back(), WsEvent(WsClosed{1000, "done"}));
}

TEST_F(WebSocketClientTest, PeerCloseComesAfterEveryEarlierFrameWithItsCode) {
  struct Case {
    std::optional<std::uint16_t> code;
    std::string reason;
  };
  for (const Case& c : {Case{4001, "session expired"}, Case{1011, ""}, Case{std::nullopt, ""}}) {
    SCOPED_TRACE(c.code ? *c.code : 0);
    WsScript script;
    script.steps = {WsStep::text("a"), WsStep::binary("b"), WsStep::close(c.code, c.reason)};
    FakeWsServer server(script);
    auto events = receive_all(server);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], WsEvent(WsText{"a"}));
    EXPECT_EQ(events[1], WsEvent(WsBinary{bytes_of("b")}));
    EXPECT_EQ(events[2], WsEvent(WsClosed{c.code, c.reason}));
  }
}

TEST_F(WebSocketClientTest, ClientCloseSendsItsCodeAndReportsThePeersAnswer) {
  struct Case {
    std::optional<std::uint16_t> code;
    std::string reason;
  };
  for (const Case& c : {Case{1000, "finished"}, Case{4000, ""}, Case{std::nullopt, ""}}) {
    SCOPED_TRACE(c.code ? *c.code : 0);
    FakeWsServer server(WsScript{});
    auto after_close = run([&]() -> awaitable<std::vector<WsEvent>> {
      auto ws = co_await WebSocketClient::connect(server.url());
      if (!ws) throw std::runtime_error(ws.error().message);
      co_await ws->close(c.code, c.reason);
      co_await ws->close(4999, "second close does nothing");
      std::vector<WsEvent> events;
      events.push_back(co_await ws->next());
      events.push_back(co_await ws->next());  // the end repeats
      auto sent = co_await ws->send_text("too late");
      events.push_back(sent ? WsEvent(WsText{"sent"}) : WsEvent(sent.error()));
      co_return events;
    });
    ASSERT_TRUE(server.wait_until([](const Records& r) { return !r.empty() && r[0].ended; }));
    const auto records = server.connections();
    ASSERT_EQ(records[0].frames.size(), 1u);
    EXPECT_EQ(records[0].frames[0].kind, WsFrameRecord::Kind::Close);
    EXPECT_EQ(records[0].frames[0].code, c.code);
    EXPECT_EQ(records[0].frames[0].data, c.reason);
    // The peer answers with the code it was sent (normal closure when there was none).
    EXPECT_EQ(after_close[0], WsEvent(WsClosed{c.code.value_or(1000), ""}));
    EXPECT_EQ(after_close[1], after_close[0]);
    EXPECT_EQ(after_close[2], WsEvent(WsError{"connection is closed"}));
  }
}

TEST_F(WebSocketClientTest, DroppedConnectionIsAnErrorAfterTheFramesBeforeIt) {
  WsScript script;
  script.steps = {WsStep::text("last words"), WsStep::drop()};
  FakeWsServer server(script);
  auto got = run([&]() -> awaitable<std::vector<WsEvent>> {
    std::vector<WsEvent> events;
    auto ws = co_await WebSocketClient::connect(server.url());
    if (!ws) throw std::runtime_error(ws.error().message);
    for (int i = 0; i < 3; ++i) events.push_back(co_await ws->next());
    auto sent = co_await ws->send_text("anyone?");
    events.push_back(sent ? WsEvent(WsText{"sent"}) : WsEvent(sent.error()));
    co_return events;
  });
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], WsEvent(WsText{"last words"}));
  EXPECT_EQ(got[1], WsEvent(WsError{"connection closed without a close frame"}));
  EXPECT_EQ(got[2], got[1]);
  EXPECT_TRUE(std::holds_alternative<WsError>(got[3]));
}

TEST_F(WebSocketClientTest, PingsAreAnsweredWithoutReachingTheCaller) {
  WsScript script;
  script.steps = {WsStep::ping("hb-1"), WsStep::text("after ping"), WsStep::ping("hb-2"),
                  WsStep::text("after second ping")};
  FakeWsServer server(script);
  auto pong_count = [](const Records& r) {
    std::size_t n = 0;
    if (!r.empty())
      for (const auto& f : r[0].frames) n += f.kind == WsFrameRecord::Kind::Pong;
    return n;
  };
  std::optional<WebSocketClient> ws;
  auto events = run([&]() -> awaitable<std::vector<WsEvent>> {
    auto opened = co_await WebSocketClient::connect(server.url());
    if (!opened) throw std::runtime_error(opened.error().message);
    ws.emplace(std::move(*opened));
    std::vector<WsEvent> got;
    got.push_back(co_await ws->next());
    got.push_back(co_await ws->next());
    co_return got;
  });
  EXPECT_EQ(events, (std::vector<WsEvent>{WsText{"after ping"}, WsText{"after second ping"}}));
  ASSERT_TRUE(server.wait_until([&](const Records& r) { return pong_count(r) == 2; }));
  std::vector<std::string> pongs;
  const auto records = server.connections();
  for (const auto& f : records.at(0).frames)
    if (f.kind == WsFrameRecord::Kind::Pong) pongs.push_back(f.data);
  EXPECT_EQ(pongs, (std::vector<std::string>{"hb-1", "hb-2"}));
  run([&]() -> awaitable<void> { co_await ws->close(1000); });
}

TEST_F(WebSocketClientTest, KeepalivePingsAQuietPeer) {
  FakeWsServer server(WsScript{});
  WsOptions options;
  options.keepalive = 50ms;
  std::optional<WebSocketClient> ws;
  run([&]() -> awaitable<void> {
    auto opened = co_await WebSocketClient::connect(server.url(), options);
    if (!opened) throw std::runtime_error(opened.error().message);
    ws.emplace(std::move(*opened));
  });
  EXPECT_TRUE(server.wait_until([](const Records& r) {
    return !r.empty() && std::any_of(r[0].frames.begin(), r[0].frames.end(),
                                     [](const auto& f) { return f.kind == WsFrameRecord::Kind::Ping; });
  }));
  // The peer answers, so the connection is still up.
  auto still_open = run([&]() -> awaitable<bool> {
    auto sent = co_await ws->send_text("still here");
    co_await ws->close(1000);
    co_return sent.has_value();
  });
  EXPECT_TRUE(still_open);
}

// A peer that stops reading: each time limit ends the connection instead of hanging.
class UnresponsivePeerTest : public WebSocketClientTest {
 protected:
  UnresponsivePeerTest() { script_.read = false; }
  WsScript script_;
};

TEST_F(UnresponsivePeerTest, CloseGivesUpAfterItsLimit) {
  FakeWsServer server(script_);
  WsOptions options;
  options.close_timeout = 200ms;
  auto end = run([&]() -> awaitable<WsEvent> {
    auto ws = co_await WebSocketClient::connect(server.url(), options);
    if (!ws) throw std::runtime_error(ws.error().message);
    co_await ws->close(1000);
    co_return co_await ws->next();
  });
  EXPECT_EQ(end, WsEvent(WsError{"connection timed out"}));
}

TEST_F(UnresponsivePeerTest, StalledSendFailsAndEndsTheConnection) {
  FakeWsServer server(script_);
  WsOptions options;
  options.send_timeout = 200ms;
  auto outcome = run([&]() -> awaitable<std::vector<WsEvent>> {
    auto ws = co_await WebSocketClient::connect(server.url(), options);
    if (!ws) throw std::runtime_error(ws.error().message);
    std::vector<WsEvent> got;
    // Socket buffers hold a few megabytes at most; the peer never drains them.
    for (int i = 0; i < 256; ++i) {
      auto sent = co_await ws->send_binary(std::vector<std::uint8_t>(1 << 20, 0x55));
      if (!sent) {
        got.push_back(sent.error());
        break;
      }
    }
    got.push_back(co_await ws->next());
    co_return got;
  });
  ASSERT_EQ(outcome.size(), 2u);
  EXPECT_EQ(outcome[0], WsEvent(WsError{"send timed out"}));
  EXPECT_TRUE(std::holds_alternative<WsError>(outcome[1]));
}

TEST_F(UnresponsivePeerTest, KeepaliveDropsAPeerThatNeverAnswersPings) {
  FakeWsServer server(script_);
  WsOptions options;
  options.keepalive = 50ms;
  auto end = run([&]() -> awaitable<WsEvent> {
    auto ws = co_await WebSocketClient::connect(server.url(), options);
    if (!ws) throw std::runtime_error(ws.error().message);
    co_return co_await ws->next();
  });
  EXPECT_EQ(end, WsEvent(WsError{"connection timed out"}));
}

TEST_F(WebSocketClientTest, ConcurrentSendsLeaveWholeFramesInEachSendersOrder) {
  constexpr int kTasks = 4;
  constexpr int kEach = 60;
  FakeWsServer server(WsScript{});
  run([&]() -> awaitable<void> {
    auto ws = co_await WebSocketClient::connect(server.url());
    if (!ws) throw std::runtime_error(ws.error().message);
    std::atomic<int> failures{0};
    std::vector<std::future<void>> done;
    for (int t = 0; t < kTasks; ++t) {
      done.push_back(asio::co_spawn(
          runtime_.executor(),
          [&, t]() -> awaitable<void> {
            for (int i = 0; i < kEach; ++i) {
              // Large frames make each write take several socket writes.
              std::string payload = "t" + std::to_string(t) + "-" + std::to_string(i) + ":" +
                                    std::string(20000, static_cast<char>('a' + t));
              if (!co_await ws->send_text(std::move(payload))) ++failures;
            }
          },
          asio::use_future));
    }
    for (auto& f : done) {
      while (f.wait_for(0s) != std::future_status::ready) {
        asio::steady_timer tick(co_await asio::this_coro::executor, 1ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
      f.get();
    }
    EXPECT_EQ(failures.load(), 0);
    co_await ws->close(1000);
  });
  ASSERT_TRUE(server.wait_until([](const Records& r) { return !r.empty() && r[0].ended; }));
  const auto frames = server.connections().at(0).frames;
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kTasks * kEach + 1));
  std::vector<int> next(kTasks, 0);
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    const std::string& d = frames[i].data;
    const int t = d[1] - '0';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kTasks);
    const std::string head = "t" + std::to_string(t) + "-" + std::to_string(next[t]) + ":";
    ASSERT_EQ(d, head + std::string(20000, static_cast<char>('a' + t))) << "frame " << i;
    ++next[t];
  }
}

TEST_F(WebSocketClientTest, DroppingTheClientEndsTheConnectionWithoutACloseFrame) {
  WsScript script;
  script.echo = true;
  FakeWsServer server(script);
  run([&]() -> awaitable<void> {
    auto ws = co_await WebSocketClient::connect(server.url());
    if (!ws) throw std::runtime_error(ws.error().message);
    co_await ws->send_text("one");
    (void)co_await ws->next();
    // Leaves a reply queued and the reader running when the client goes.
    co_await ws->send_text("two");
  });
  ASSERT_TRUE(server.wait_until([](const Records& r) { return !r.empty() && r[0].ended; }));
  const auto record = server.connections().at(0);
  EXPECT_FALSE(record.got_close());
  EXPECT_FALSE(record.end_error.empty());
}

}  // namespace
