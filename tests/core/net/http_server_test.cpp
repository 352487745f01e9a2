#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/net/http_client.hpp"
#include "core/net/http_server.hpp"
#include "core/runtime/runtime.hpp"

namespace asio = boost::asio;
namespace net = quorix_core::net;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::ip::tcp;

namespace {

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

awaitable<void> answer(net::HttpExchange& ex, int status, std::string body) {
  net::ServerResponse res;
  res.status = status;
  res.body = std::move(body);
  co_await ex.respond(std::move(res));
}

// Takes the connection over and sends back the first five bytes the client sent after its
// request; bytes the server had already read must reach the new owner.
awaitable<void> echo_upgraded(net::HttpExchange& ex) {
  auto conn = ex.take_connection();
  if (!conn) co_return;
  std::string early = conn->buffered;
  while (early.size() < 5) {
    char buf[16];
    auto [ec, n] =
        co_await conn->socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    early.append(buf, n);
  }
  std::string out = "HTTP/1.1 101 Switching Protocols\r\n\r\n" + early;
  co_await asio::async_write(conn->socket, asio::buffer(out), asio::use_awaitable);
}

// A server whose handler behaves according to the path it is asked for.
class HttpServerTest : public ::testing::Test {
 protected:
  void start(net::HttpServerOptions options = {}) {
    auto started = net::HttpServer::start(
        runtime.executor(), [this](net::HttpExchange& ex) { return handle(ex); }, options);
    ASSERT_TRUE(started.has_value()) << started.error().message;
    server = std::move(*started);
  }

  void TearDown() override {
    if (server) server->stop_blocking(1s);
  }

  net::HttpRequest to(std::string path, std::string method = "GET", std::string body = "") {
    net::HttpRequest r;
    r.url = server->base_url() + path;
    r.method = std::move(method);
    r.body = std::move(body);
    return r;
  }

  awaitable<void> handle(net::HttpExchange& ex) {
    const auto& path = ex.request().path;
    if (path == "/echo") {
      net::ServerResponse res;
      res.headers.add("X-Method", ex.request().method);
      res.headers.add("X-Remote-Port", std::to_string(ex.request().remote_port));
      res.body = ex.request().body;
      co_await ex.respond(std::move(res));
    } else if (path == "/chunks") {
      net::Headers h;
      h.add("Content-Type", "text/plain");
      co_await ex.start_chunked(200, h);
      for (const char* piece : {"one,", "two,", "three"}) co_await ex.write_chunk(piece);
      co_await ex.finish();
    } else if (path == "/silent") {
      co_return;
    } else if (path == "/throws") {
      throw std::runtime_error("handler broke");
    } else if (path == "/until-stop") {
      entered = true;
      while (!ex.stopping()) co_await sleep_for(5ms);
      co_await answer(ex, 200, "finished after stop");
    } else if (path == "/endless") {
      net::Headers none;
      co_await ex.start_chunked(200, none);
      for (;;) {
        if (!co_await ex.write_chunk("tick\n")) break;
        co_await sleep_for(2ms);
      }
      peer_gone = true;
    } else if (path == "/forever") {
      entered = true;
      try {
        co_await sleep_for(std::chrono::hours(1));
      } catch (const boost::system::system_error&) {
        handler_cancelled = true;
        throw;
      }
    } else if (path == "/ws" && ex.request().is_websocket_upgrade()) {
      co_await echo_upgraded(ex);
    } else {
      co_await answer(ex, 404, "");
    }
  }

  // Sends raw bytes and returns everything the server sends until it closes.
  std::string raw_exchange(const std::string& bytes) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    asio::write(socket, asio::buffer(bytes));
    std::string got;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(got), ec);
    return got;
  }

  quorix_core::runtime::Runtime runtime{"server-test", 2};
  std::shared_ptr<net::HttpServer> server;
  net::HttpClient client;
  std::atomic<bool> entered{false};
  std::atomic<bool> handler_cancelled{false};
  std::atomic<bool> peer_gone{false};
};

}  // namespace

TEST_F(HttpServerTest, ListensOnLoopbackAtAChosenPortAndEchoesRequests) {
  start();
  ASSERT_NE(server->port(), 0);
  EXPECT_EQ(server->base_url(), "http://127.0.0.1:" + std::to_string(server->port()));
  auto res = client.request_blocking(to("/echo?x=1", "PUT", "hello"));
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello");
  EXPECT_EQ(res->headers.get("x-method"), "PUT");
  EXPECT_EQ(res->headers.get("content-length"), "5");
}

TEST_F(HttpServerTest, ChunkedAnswersArriveWholeAndTheConnectionIsKeptAlive) {
  start();
  auto first = client.request_blocking(to("/chunks"));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->body, "one,two,three");
  EXPECT_EQ(first->headers.get("transfer-encoding"), "chunked");
  auto a = client.request_blocking(to("/echo"));
  auto b = client.request_blocking(to("/echo"));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->headers.get("x-remote-port"), b->headers.get("x-remote-port"));
  EXPECT_EQ(server->connection_count(), 1u);
}

TEST_F(HttpServerTest, HandlersThatFailOrSayNothingGive500AndTheServerGoesOn) {
  start();
  for (const char* path : {"/silent", "/throws"}) {
    auto res = client.request_blocking(to(path));
    ASSERT_TRUE(res.has_value()) << path << ": " << res.error().message;
    EXPECT_EQ(res->status, 500) << path;
  }
  auto after = client.request_blocking(to("/echo", "POST", "still here"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->body, "still here");
}

TEST_F(HttpServerTest, OversizedRequestsAreRefused) {
  net::HttpServerOptions options;
  options.header_limit = 1024;
  options.body_limit = 1024;
  start(options);

  auto big_body = client.request_blocking(to("/echo", "POST", std::string(64 * 1024, 'b')));
  ASSERT_TRUE(big_body.has_value()) << big_body.error().message;
  EXPECT_EQ(big_body->status, 413);

  auto big_header = to("/echo");
  big_header.headers.add("X-Padding", std::string(4096, 'h'));
  auto refused = client.request_blocking(big_header);
  ASSERT_TRUE(refused.has_value()) << refused.error().message;
  EXPECT_EQ(refused->status, 431);

  auto fits = client.request_blocking(to("/echo", "POST", std::string(1024, 'f')));
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->status, 200);
  EXPECT_EQ(fits->body.size(), 1024u);
}

TEST_F(HttpServerTest, WithoutABodyLimitLargeBodiesAreRead) {
  net::HttpServerOptions options;
  options.body_limit = std::nullopt;
  start(options);
  std::string big(3 << 20, 'x');
  auto res = client.request_blocking(to("/echo", "POST", big));
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body == big);
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  start();
  auto req = to("/echo", "POST", "after continue");
  req.headers.add("Expect", "100-continue");
  auto res = client.request_blocking(req);
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "after continue");
}

TEST_F(HttpServerTest, MalformedRequestsGet400AndTheConnectionCloses) {
  start();
  const auto got = raw_exchange("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
}

TEST_F(HttpServerTest, AnUpgradeHandsOverTheSocketWithBytesAlreadyRead) {
  start();
  const auto got = raw_exchange(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"
      "EARLY");
  EXPECT_EQ(got, "HTTP/1.1 101 Switching Protocols\r\n\r\nEARLY");
}

TEST_F(HttpServerTest, StopLetsRequestsInFlightFinishAndRefusesNewOnes) {
  start();
  auto in_flight = std::async(std::launch::async, [&] { return client.request_blocking(to("/until-stop")); });
  while (!entered) std::this_thread::sleep_for(1ms);
  // An idle kept-alive connection must not hold the stop up.
  net::HttpClient other;
  ASSERT_TRUE(other.request_blocking(to("/echo")).has_value());

  server->stop_blocking(30s);
  auto res = in_flight.get();
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->body, "finished after stop");
  EXPECT_EQ(server->connection_count(), 0u);

  auto refused = client.request_blocking(to("/echo"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, net::HttpErrorKind::connect) << refused.error().message;
}

TEST_F(HttpServerTest, StopCutsRequestsThatOutlastTheGracePeriod) {
  start();
  auto req = to("/forever");
  req.timeout = 0ms;
  req.idle_timeout = 60s;
  auto in_flight = std::async(std::launch::async, [&] { return client.request_blocking(req); });
  while (!entered) std::this_thread::sleep_for(1ms);
  runtime.block_on(server->stop(50ms));
  auto res = in_flight.get();
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().kind, net::HttpErrorKind::timeout) << res.error().message;
  EXPECT_TRUE(handler_cancelled);
}

TEST_F(HttpServerTest, DroppingAClientStreamClosesItsConnection) {
  start();
  {
    auto stream = client.open_blocking(to("/endless"));
    ASSERT_TRUE(stream.has_value()) << stream.error().message;
    auto chunk = stream->next_blocking();
    ASSERT_TRUE(chunk.has_value() && chunk->has_value());
  }
  // The server only learns of it through a failing write.
  for (int i = 0; i < 10000 && !peer_gone; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(peer_gone);
}

TEST_F(HttpServerTest, APortAlreadyTakenIsABindError) {
  start();
  net::HttpServerOptions options;
  options.port = server->port();
  auto second = net::HttpServer::start(
      runtime.executor(), [](net::HttpExchange& ex) { return answer(ex, 200, ""); }, options);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().step, net::ListenError::Step::bind);
  EXPECT_FALSE(second.error().message.empty());
}
