#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/net/http_client.hpp"
#include "core/net/http_server.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/bounded_wait.hpp"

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
      ++forever_count;
      try {
        co_await sleep_for(std::chrono::hours(1));
      } catch (const boost::system::system_error&) {
        handler_cancelled = true;
        throw;
      }
    } else if (path == "/lane") {
      // Which of `lanes` runs this connection.
      const auto executor = co_await asio::this_coro::executor;
      auto& context = asio::query(executor, asio::execution::context);
      std::string which = "none";
      for (std::size_t i = 0; i < lanes.size(); ++i) {
        if (&lanes[i]->context() == &context) which = std::to_string(i);
      }
      co_await answer(ex, 200, which);
    } else if (path == "/big-chunk") {
      net::Headers none;
      co_await ex.start_chunked(200, none);
      if (co_await ex.write_chunk(big_chunk) && co_await ex.write_chunk("tail")) co_await ex.finish();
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

  // A connection that has sent `bytes` and is then left alone.
  std::unique_ptr<tcp::socket> raw_connect(std::string_view bytes = {}) {
    auto socket = std::make_unique<tcp::socket>(raw_io);
    socket->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    if (!bytes.empty()) asio::write(*socket, asio::buffer(bytes));
    return socket;
  }

  // True when the server closes the connection within `limit` (what it says first is read
  // and dropped); false when it is still open then.
  static bool closed_by_server(tcp::socket& socket, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{socket.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const auto n = ::recv(socket.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
  }

  // The head of the next answer on `socket` (the tests' answers have empty bodies).
  std::string answer_head(tcp::socket& socket) {
    std::string& pending = unread[&socket];
    boost::system::error_code ec;
    const auto end = asio::read_until(socket, asio::dynamic_buffer(pending), "\r\n\r\n", ec);
    if (ec) return "";
    std::string head = pending.substr(0, end);
    pending.erase(0, end);
    return head;
  }

  asio::io_context raw_io;
  std::map<tcp::socket*, std::string> unread;
  std::atomic<int> forever_count{0};
  std::vector<quorix_core::runtime::Runtime*> lanes;
  std::string big_chunk;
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
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  for (const std::string& request : {
           std::string("NOT HTTP AT ALL\r\n\r\n"),
           // Two Host fields: which one the request meant is anybody's guess, a check's included.
           "GET /echo HTTP/1.1\r\n" + host + "Host: evil.example\r\nConnection: close\r\n\r\n",
           "GET /echo HTTP/1.1\r\n" + host + host + "Connection: close\r\n\r\n",
       }) {
    SCOPED_TRACE(request);
    const auto got = raw_exchange(request);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
  }
}

// Any local user may connect. Connections that bring no request are let go soon, and beyond the
// cap a new one pushes out the connection idle longest, so nobody can hold every descriptor.
TEST_F(HttpServerTest, IdleConnectionsAreLetGoAndTheirNumberIsCapped) {
  net::HttpServerOptions options;
  options.first_request_timeout = 300ms;
  options.max_connections = 4;
  start(options);

  // A connection that sends nothing, or half a request head, is closed after the first limit.
  auto silent = raw_connect();
  auto half = raw_connect("GET /echo HTTP/1.1\r\n");
  EXPECT_TRUE(closed_by_server(*silent, 10s));
  EXPECT_TRUE(closed_by_server(*half, 10s));

  // One that was served waits for its next request as long as the idle limit allows.
  const std::string request = "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  auto served = raw_connect(request);
  std::this_thread::sleep_for(600ms);  // plays a client that pauses between requests
  asio::write(*served, asio::buffer(request));
  EXPECT_TRUE(answer_head(*served).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(answer_head(*served).starts_with("HTTP/1.1 200 OK\r\n"));

  // At the cap a newcomer is served, and the connection that never sent anything and waited
  // longest makes room, not the one that was served.
  options.first_request_timeout = 60s;
  server->stop_blocking(1s);
  start(options);
  served = raw_connect(request);
  EXPECT_TRUE(answer_head(*served).starts_with("HTTP/1.1 200 OK\r\n"));
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(raw_connect());
  ASSERT_TRUE(quorix_test::poll_until([&] { return server->connection_count() >= 4; }));
  auto newcomer = client.request_blocking(to("/echo", "POST", "made room"));
  ASSERT_TRUE(newcomer.has_value()) << newcomer.error().message;
  EXPECT_EQ(newcomer->body, "made room");
  EXPECT_TRUE(closed_by_server(*idle[0], 10s));
  EXPECT_FALSE(closed_by_server(*idle[1], 200ms));
  EXPECT_FALSE(closed_by_server(*served, 200ms));
  EXPECT_LE(server->connection_count(), 4u);

  // When every connection is busy with a request, a newcomer is closed at once.
  server->stop_blocking(1s);
  start(options);
  std::vector<std::unique_ptr<tcp::socket>> busy;
  for (int i = 0; i < 4; ++i) busy.push_back(raw_connect("GET /forever HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(quorix_test::poll_until([&] { return forever_count >= 4; }));
  ASSERT_EQ(forever_count, 4);
  auto turned_away = raw_connect();
  EXPECT_TRUE(closed_by_server(*turned_away, 10s));
  for (auto& b : busy) EXPECT_FALSE(closed_by_server(*b, 200ms));
}

TEST_F(HttpServerTest, EachConnectionRunsOnTheConnectionExecutorServingFewestAndStaysThere) {
  quorix_core::runtime::Runtime lane0("lane-0", 1);
  quorix_core::runtime::Runtime lane1("lane-1", 1);
  lanes = {&lane0, &lane1};
  net::HttpServerOptions options;
  options.connection_executors = {lane0.context().get_executor(), lane1.context().get_executor()};
  start(options);
  // Each client keeps one connection alive between its requests.
  auto lane_of = [&](net::HttpClient& c) {
    auto res = c.request_blocking(to("/lane"));
    return res ? res->body : "error " + res.error().message;
  };
  net::HttpClient first;
  auto second = std::make_unique<net::HttpClient>();
  const std::string first_lane = lane_of(first);
  const std::string second_lane = lane_of(*second);
  ASSERT_TRUE(first_lane == "0" || first_lane == "1") << first_lane;
  EXPECT_NE(second_lane, first_lane);
  EXPECT_EQ(lane_of(first), first_lane) << "a connection changed executor between its requests";

  // The second connection ends: its executor now serves none, the first's still serves one.
  second.reset();
  ASSERT_TRUE(quorix_test::poll_until([&] { return server->connection_count() <= 1; }, 10s, 1ms));
  ASSERT_EQ(server->connection_count(), 1u);
  net::HttpClient third;
  EXPECT_EQ(lane_of(third), second_lane);
  server->stop_blocking(1s);
  server.reset();
}

TEST_F(HttpServerTest, AChunkLargerThanTheSocketTakesAtOnceArrivesWholeAndInOrder) {
  big_chunk.resize(8 << 20);
  for (std::size_t i = 0; i < big_chunk.size(); ++i)
    big_chunk[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  start();
  auto res = client.request_blocking(to("/big-chunk"));
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->body.size(), big_chunk.size() + 4);
  EXPECT_TRUE(res->body == big_chunk + "tail");
  // The connection is still in step for the next answer.
  auto after = client.request_blocking(to("/echo", "POST", "next"));
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_EQ(after->body, "next");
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
