#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <fcntl.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "core/net/http_client.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/loopback_sockets.hpp"

namespace asio = boost::asio;
namespace net = quorix_core::net;
using namespace std::chrono_literals;
using quorix_test::FakeHttpServer;
using quorix_test::FakeRoute;
using quorix_test::Fault;

namespace {

// Where the client runs its transfers: on a thread of its own, or on a loop shared with the
// tasks that await them. Every behaviour below holds for both.
enum class Driver { own_thread, loop };

class HttpClientTest : public ::testing::TestWithParam<Driver> {
 protected:
  net::HttpRequest get(std::string path) {
    net::HttpRequest r;
    r.url = server.url(path);
    return r;
  }

  static net::HttpClientOptions options_for(Driver driver, quorix_core::runtime::Runtime& loop) {
    net::HttpClientOptions options;
    if (driver == Driver::loop) options.executor = loop.context().get_executor();
    return options;
  }

  // The runtime awaiting tasks run on: on the loop, the client's own single thread, so a
  // transfer that blocked its thread or resumed a task inside curl would show here.
  quorix_core::runtime::Runtime& tasks() { return GetParam() == Driver::loop ? loop : other_tasks; }

  FakeHttpServer server;
  // Declared before the client: the client's last transfers end on it.
  quorix_core::runtime::Runtime loop{"client-loop", 1};
  quorix_core::runtime::Runtime other_tasks{"client-test", 1};
  net::HttpClient client{options_for(GetParam(), loop)};
};

std::string driver_name(const ::testing::TestParamInfo<Driver>& info) {
  return info.param == Driver::loop ? "OnALoop" : "OnItsOwnThread";
}

FakeRoute route(int status, std::string body, net::Headers headers = {}) {
  FakeRoute r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

}  // namespace

TEST_P(HttpClientTest, MethodsCarryHeadersAndBodiesBothWays) {
  struct Case {
    std::string method;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", ""},
      {"POST", R"({"a":1})"},
      {"PUT", "put body"},
      {"PATCH", "patch"},
      {"DELETE", ""},
      {"PURGE", "custom method body"},
      // More than one socket buffer: the body goes out over several rounds of waiting to write.
      {"PUT", std::string(900 * 1024, 'u')},
  };
  for (const auto& c : cases) {
    server.on(c.method, "/echo",
              route(201, "answer to " + c.method,
                    {{"X-Reply", "yes"}, {"X-Multi", "1"}, {"Content-Type", "text/x"}, {"X-Multi", "2"}}));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto req = get("/echo?q=1");
    req.method = c.method;
    req.body = c.body;
    req.headers.add("X-Custom", "value " + c.method);
    if (!c.body.empty()) req.headers.add("Content-Type", "application/json");
    auto res = client.request_blocking(req);
    ASSERT_TRUE(res.has_value()) << res.error().message;
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, "answer to " + c.method);
    EXPECT_EQ(res->headers.get("x-reply"), "yes");
    EXPECT_EQ(res->headers.get("CONTENT-TYPE"), "text/x");
    EXPECT_EQ(res->headers.get_all("x-multi"), (std::vector<std::string_view>{"1", "2"}));
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(seen[i].method, cases[i].method);
    EXPECT_EQ(seen[i].path, "/echo");
    EXPECT_EQ(seen[i].query, "q=1");
    EXPECT_EQ(seen[i].body, cases[i].body);
    EXPECT_EQ(seen[i].headers.get("x-custom"), "value " + cases[i].method);
    // A body is never labelled as a form behind the caller's back.
    EXPECT_NE(seen[i].headers.get("content-type"), "application/x-www-form-urlencoded");
  }
}

TEST_P(HttpClientTest, ErrorStatusesAreAnswersWithTheirBody) {
  server.on("GET", "/fail", route(500, "it broke"));
  server.on("GET", "/odd", route(599, ""));
  auto res = client.request_blocking(get("/fail"));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 500);
  EXPECT_FALSE(res->ok());
  EXPECT_EQ(res->status_text(), "500 Internal Server Error");
  EXPECT_EQ(res->body, "it broke");
  auto odd = client.request_blocking(get("/odd"));
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->status_text(), "599 <unknown status code>");
  auto missing = client.request_blocking(get("/nowhere"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
}

TEST_P(HttpClientTest, HeadGivesHeadersWithoutABody) {
  server.on("HEAD", "/file", route(200, std::string(1234, 'x')));
  auto req = get("/file");
  req.method = "HEAD";
  auto res = client.request_blocking(req);
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->headers.get("content-length"), "1234");
  EXPECT_TRUE(res->body.empty());
}

TEST_P(HttpClientTest, KeptAliveConnectionServesLaterRequests) {
  server.on("GET", "/a", route(200, "a"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.request_blocking(get("/a")).has_value());
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
  EXPECT_EQ(seen[1].remote_port, seen[2].remote_port);
}

// Neither the server's sockets (listening and accepted) nor the client's kept-alive connection
// would reach a program this process starts: each is closed across exec.
TEST_P(HttpClientTest, NoSocketOfEitherEndIsInheritedByAProgramStartedMeanwhile) {
  server.on("GET", "/a", route(200, "a"));
  ASSERT_TRUE(client.request_blocking(get("/a")).has_value());
  const auto servers = quorix_test::own_sockets_with_port(server.port(), quorix_test::SocketEnd::local);
  const auto clients = quorix_test::own_sockets_with_port(server.port(), quorix_test::SocketEnd::remote);
  EXPECT_GE(servers.size(), 2u) << "the listening socket and the kept-alive connection's";
  EXPECT_EQ(clients.size(), 1u) << "the kept-alive connection";
  for (const auto& [end, fds] : {std::pair{"server", servers}, std::pair{"client", clients}})
    for (int fd : fds) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << end << " socket " << fd;
}

TEST_P(HttpClientTest, RedirectsAreFollowed) {
  server.on("GET", "/old", route(302, "", {{"Location", "/new"}}));
  server.on("GET", "/new", route(200, "moved here"));
  auto res = client.request_blocking(get("/old"));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "moved here");
}

TEST_P(HttpClientTest, TimeLimitBeforeTheHeadIsATimeoutWithoutStatus) {
  FakeRoute slow = route(200, "late");
  slow.delay_before_headers = 5s;
  server.on("GET", "/slow", slow);
  auto req = get("/slow");
  req.timeout = 200ms;
  auto res = client.request_blocking(req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, net::HttpErrorKind::timeout) << res.error().message;
  EXPECT_EQ(res.error().status, 0);
  EXPECT_FALSE(res.error().message.empty());
}

TEST_P(HttpClientTest, TimeLimitDuringTheBodyKeepsTheStatusThatArrived) {
  FakeRoute slow;
  slow.chunks = {"first ", "second"};
  slow.delay_between_chunks = 5s;
  server.on("GET", "/slow-body", slow);
  auto req = get("/slow-body");
  req.timeout = 300ms;
  auto res = client.request_blocking(req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, net::HttpErrorKind::timeout) << res.error().message;
  EXPECT_EQ(res.error().status, 200);
}

TEST_P(HttpClientTest, IdleLimitEndsAStalledStreamWithoutATotalLimit) {
  FakeRoute stalled;
  stalled.chunks = {"data: one\n\n", "data: two\n\n"};
  stalled.fault = Fault::stall_mid_body;
  server.on("GET", "/stall", stalled);
  auto req = get("/stall");
  req.timeout = 0ms;
  // Long enough that a loaded machine still delivers the first chunk inside it.
  req.idle_timeout = 1s;
  std::string got;
  auto res = client.stream_blocking(req, {}, [&](std::string_view c) {
    got += c;
    return true;
  });
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, net::HttpErrorKind::timeout) << res.error().message;
  EXPECT_EQ(got, "data: one\n\n");
}

TEST_P(HttpClientTest, CancellingATokenEndsABlockingCallWithTheCancelledError) {
  FakeRoute stalled;
  stalled.fault = Fault::stall_before_headers;
  server.on("GET", "/never", stalled);
  auto req = get("/never");
  req.timeout = 0ms;
  req.idle_timeout = 0ms;
  net::CancelToken token = req.cancel;
  auto pending = std::async(std::launch::async, [&] { return client.request_blocking(req); });
  ASSERT_TRUE(server.wait_for_requests(1));
  token.cancel();
  auto res = pending.get();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, net::HttpErrorKind::cancelled);
  EXPECT_EQ(res.error().message, "request cancelled");

  // A token cancelled before the call starts ends it at once.
  auto again = get("/never");
  again.cancel.cancel();
  auto early = client.request_blocking(again);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().kind, net::HttpErrorKind::cancelled);
}

TEST_P(HttpClientTest, CancellingTheAwaitingTaskCancelsTheRequest) {
  FakeRoute stalled;
  stalled.fault = Fault::stall_before_headers;
  server.on("GET", "/never", stalled);
  // The transfer thread answers after the task is gone; the runtime must outlive it.
  auto& rt = GetParam() == Driver::loop ? loop : quorix_core::runtime::app_runtime();
  // The signal is emitted on the task's own strand, as cancellation must be.
  auto strand = rt.executor();
  asio::cancellation_signal signal;
  auto req = get("/never");
  req.timeout = 0ms;
  req.idle_timeout = 60s;
  auto result = asio::co_spawn(strand, client.request(req),
                               asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  ASSERT_TRUE(server.wait_for_requests(1));
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  auto res = result.get();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, net::HttpErrorKind::cancelled);
}

TEST_P(HttpClientTest, AwaitingARequestLeavesTheThreadFreeForOtherTasks) {
  FakeRoute slow = route(200, "done");
  slow.delay_before_headers = 300ms;
  server.on("GET", "/slow", slow);
  auto& rt = tasks();
  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](std::string s) {
    std::lock_guard lock(m);
    order.push_back(std::move(s));
  };
  auto req = get("/slow");
  auto request = asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<void> {
        auto res = co_await client.request(req);
        note(res ? res->body : "error " + res.error().message);
      },
      asio::use_future);
  ASSERT_TRUE(server.wait_for_requests(1));
  // The runtime has one thread; this task can only run while the request is suspended.
  auto other = asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<void> {
        note("other task");
        co_return;
      },
      asio::use_future);
  other.get();
  request.get();
  EXPECT_EQ(order, (std::vector<std::string>{"other task", "done"}));
}

TEST_P(HttpClientTest, StreamDeliversHeadFirstThenChunksInOrderBeforeTheBodyEnds) {
  // The server sends the first event and then holds the connection: seeing that event proves
  // the body is handed over while it is still arriving.
  FakeRoute held = quorix_test::sse_route({"first"});
  held.chunks.push_back(quorix_test::sse_event("never"));
  held.fault = Fault::stall_mid_body;
  server.on("POST", "/held", held);
  server.on("POST", "/events", quorix_test::sse_route({"one", "two", "three", "[DONE]"}, 20ms));

  auto req = get("/held");
  req.method = "POST";
  bool head_seen = false;
  std::string first;
  auto res = client.stream_blocking(
      req,
      [&](int status, const net::Headers& h) {
        head_seen = status == 200 && h.get("content-type") == "text/event-stream";
        return true;
      },
      [&](std::string_view chunk) {
        EXPECT_TRUE(head_seen);
        first = chunk;
        return false;  // enough: stop reading
      });
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, net::HttpErrorKind::cancelled);
  EXPECT_EQ(first, "data: first\n\n");

  auto& rt = tasks();
  auto events = get("/events");
  events.method = "POST";
  std::string all;
  auto streamed = asio::co_spawn(rt.executor(),
                                 client.stream(events, {},
                                               [&](std::string_view chunk) {
                                                 all += chunk;
                                                 return true;
                                               }),
                                 asio::use_future)
                      .get();
  ASSERT_TRUE(streamed.has_value()) << streamed.error().message;
  EXPECT_EQ(*streamed, 200);
  EXPECT_EQ(all, "data: one\n\ndata: two\n\ndata: three\n\ndata: [DONE]\n\n");
}

TEST_P(HttpClientTest, RangeRequestsFetchTheAskedBytes) {
  std::string file;
  for (int i = 0; i < 1000; ++i) file += static_cast<char>('a' + i % 26);
  FakeRoute ranged = route(200, file);
  ranged.ranges = true;
  server.on("GET", "/file", ranged);

  auto middle = get("/file");
  middle.range(100, 199);
  auto res = client.request_blocking(middle);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body, file.substr(100, 100));
  EXPECT_EQ(res->headers.get("content-range"), "bytes 100-199/1000");

  auto tail = get("/file");
  tail.range(900);
  res = client.request_blocking(tail);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->body, file.substr(900));
  EXPECT_EQ(server.requests().back().headers.get("range"), "bytes=900-");

  auto beyond = get("/file");
  beyond.range(5000);
  res = client.request_blocking(beyond);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 416);
}

TEST_P(HttpClientTest, ASlowReaderOfALargeBodyPausesTheTransferAndGetsEveryByteInOrder) {
  // The client holds at most 1 MiB for a reader that falls behind, plus the one piece the
  // transfer was handing over when it paused; without the pause, a reader that stalls gets the
  // whole rest of this 3 MiB body in one piece once it reads again.
  constexpr std::size_t kMostHeld = (1u << 20) + 16 * 1024;
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  server.on("GET", "/big", route(200, big));
  auto stream = client.open_blocking(get("/big"));
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->headers().get("content-length"), std::to_string(big.size()));
  std::string got;
  std::size_t largest = 0;
  bool first = true;
  for (;;) {
    auto chunk = stream->next_blocking();
    ASSERT_TRUE(chunk.has_value()) << chunk.error().message;
    if (!*chunk) break;
    got += **chunk;
    largest = std::max(largest, (*chunk)->size());
    // The stall is the scenario (a reader busy elsewhere), not a wait for something: the
    // loopback peer delivers the whole body in far less time.
    if (first) std::this_thread::sleep_for(200ms);
    first = false;
  }
  EXPECT_LE(largest, kMostHeld) << "the transfer did not pause for the slow reader";
  EXPECT_TRUE(got == big);
}

TEST_P(HttpClientTest, BrokenPeersGiveTheirErrorKinds) {
  struct Case {
    const char* name;
    Fault fault;
    net::HttpErrorKind kind;
    int status;
  };
  const std::vector<Case> cases = {
      {"closed before the head", Fault::close_before_headers, net::HttpErrorKind::protocol, 0},
      {"not HTTP", Fault::garbage, net::HttpErrorKind::protocol, 0},
      {"closed after the head", Fault::close_after_headers, net::HttpErrorKind::protocol, 200},
      {"closed mid-body", Fault::close_mid_body, net::HttpErrorKind::protocol, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoute broken = route(200, std::string(100, 'b'));
    broken.fault = c.fault;
    server.on("GET", "/broken", broken);
    auto res = client.request_blocking(get("/broken"));
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind, c.kind) << res.error().message;
    EXPECT_EQ(res.error().status, c.status);
    EXPECT_FALSE(res.error().message.empty());
  }
}

TEST_P(HttpClientTest, ARefusedConnectionIsAConnectError) {
  // A port bound but never listened on refuses connections, and stays ours for the whole test
  // (a port just freed could be taken by anything else running meanwhile).
  asio::io_context io;
  asio::ip::tcp::socket bound(io, asio::ip::tcp::v4());
  bound.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = bound.local_endpoint().port();
  net::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto res = client.request_blocking(req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, net::HttpErrorKind::connect) << res.error().message;
}

INSTANTIATE_TEST_SUITE_P(Drivers, HttpClientTest, ::testing::Values(Driver::own_thread, Driver::loop),
                         driver_name);
