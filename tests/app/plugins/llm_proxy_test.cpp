// The loopback model proxy between a client and loopback relays: forwarding, header
// replacement, streamed answers, and the checks that keep it to its one client.
#include "app/plugins/llm_proxy.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/fake_http_server.hpp"

namespace {

namespace asio = boost::asio;
namespace net = quorix_core::net;
namespace log = quorix_core::runtime::log;
using namespace quorix_app::plugins::llm_proxy;
using quorix_test::FakeHttpServer;
using quorix_test::FakeRoute;
using namespace std::chrono_literals;

constexpr const char* kUserToken = "user-bearer-token";

class FixedToken : public TokenProvider {
 public:
  asio::awaitable<std::expected<std::string, std::string>> get_token() override {
    ++calls;
    {
      // Asked on the thread that serves the caller's connection.
      std::lock_guard lock(mutex);
      threads.push_back(std::this_thread::get_id());
    }
    co_return answer;
  }
  std::expected<std::string, std::string> answer = std::string(kUserToken);
  std::atomic<int> calls{0};
  std::mutex mutex;
  std::vector<std::thread::id> threads;
};

using RawAnswer = quorix_test::RawHttpAnswer;
using quorix_test::raw_http_exchange;

class LlmProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::tmpfile();
    log::init(
        [this](std::string_view line) {
          std::lock_guard lock(mutex_);
          lines_.emplace_back(line);
        },
        "info", sink_);
  }
  void TearDown() override {
    if (proxy_) proxy_->stop();
    log::init({}, "info", stderr);
    std::fclose(sink_);
  }

  // Unless `own_loop`, the proxy runs on the test's runtime of two threads.
  void start(std::string relay_base, ProxyOptions options = {}, bool own_loop = false) {
    if (!own_loop) options.executors = {runtime_.context().get_executor()};
    auto started = runtime_.block_on(
        LlmProxy::start(std::move(relay_base), tokens_, "pelion-runtime", std::move(options)));
    ASSERT_TRUE(started.has_value()) << started.error();
    proxy_.emplace(std::move(*started));
  }

  net::HttpRequest to_proxy(std::string method, std::string target) {
    net::HttpRequest r;
    r.method = std::move(method);
    r.url = proxy_->base_url() + target;
    r.headers.add("Authorization", "Bearer " + proxy_->key);
    r.timeout = 10s;
    return r;
  }

  std::string raw_request(std::string_view method, std::string_view target,
                          std::string_view extra_headers = "", bool with_key = true) {
    std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    r += "Host: 127.0.0.1:" + std::to_string(proxy_->port) + "\r\n";
    if (with_key) r += "Authorization: Bearer " + proxy_->key + "\r\n";
    r += std::string(extra_headers);
    r += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    return r;
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string line_with(std::string_view text) {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return l;
    return {};
  }

  FakeHttpServer relay_;
  std::shared_ptr<FixedToken> tokens_ = std::make_shared<FixedToken>();
  quorix_core::runtime::Runtime runtime_{"proxy-test", 2};
  std::optional<LlmProxy> proxy_;
  net::HttpClient client_;
  std::FILE* sink_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(LlmProxyTest, ForwardsEveryMethodAndPathUnderTheRelayBase) {
  FakeRoute echo;
  echo.body = "relayed";
  for (const char* path : {"/llm/chat/completions", "/llm/models", "/llm/v1", "/llm/x"}) {
    for (const char* method : {"POST", "GET", "PURGE"}) relay_.on(method, path, echo);
  }
  start(relay_.url("/llm///"));
  struct Case {
    const char* method;
    const char* target;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"POST", "/v1/chat/completions", "/llm/chat/completions", ""},
      {"POST", "/v1/chat/completions?api-version=2&x=%20", "/llm/chat/completions", "api-version=2&x=%20"},
      {"GET", "/models", "/llm/models", ""},
      {"GET", "/v1", "/llm/v1", ""},
      {"PURGE", "/v1/x", "/llm/x", ""},
  };
  for (const auto& c : cases) {
    auto request = to_proxy(c.method, c.target);
    request.body = std::string("body of ") + c.method;
    auto answer = client_.request_blocking(request);
    ASSERT_TRUE(answer.has_value()) << c.target << ": " << answer.error().message;
    EXPECT_EQ(answer->status, 200) << c.target;
    EXPECT_EQ(answer->body, "relayed") << c.target;
    const auto seen = relay_.requests().back();
    EXPECT_EQ(seen.method, c.method) << c.target;
    EXPECT_EQ(seen.path, c.path) << c.target;
    EXPECT_EQ(seen.query, c.query) << c.target;
    EXPECT_EQ(seen.body, std::string("body of ") + c.method) << c.target;
  }
  EXPECT_EQ(tokens_->calls.load(), static_cast<int>(std::size(cases)));
  const std::string line = line_with("[llm_proxy] → POST /v1/chat/completions ");
  EXPECT_NE(line.find("→ upstream " + relay_.url("/llm/chat/completions")), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("session=pelion-runtime")) << line;
  EXPECT_NE(line_with("[llm_proxy] ← 200 OK from " + relay_.url("/llm/chat/completions")), "");
}

TEST_F(LlmProxyTest, ReplacesCredentialsAndSessionAndKeepsOtherHeaders) {
  FakeRoute answer;
  answer.headers.add("Content-Type", "application/json");
  answer.headers.add("X-Request-Id", "r1");
  answer.headers.add("Set-Cookie", "a=1");
  answer.headers.add("Set-Cookie", "b=2");
  answer.body = R"({"ok":true})";
  relay_.on("POST", "/chat/completions", answer);
  start(relay_.url(""));

  auto request = to_proxy("POST", "/v1/chat/completions");
  request.headers.add("X-Session-Id", "spoofed");
  request.headers.add("X-Custom", "one");
  request.headers.add("X-Custom", "two");
  request.headers.add("Content-Type", "application/json");
  request.body = R"({"model":"agent_llm"})";
  auto got = client_.request_blocking(request);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, R"({"ok":true})");
  EXPECT_EQ(got->headers.get("x-request-id"), "r1");
  // A plain 200 answer is streamed on too, not gathered first.
  EXPECT_EQ(got->headers.get("transfer-encoding"), "chunked");
  EXPECT_FALSE(got->headers.contains("content-length"));
  EXPECT_EQ(got->headers.get_all("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));

  const auto seen = relay_.requests().back();
  EXPECT_EQ(seen.headers.get_all("authorization"), std::vector<std::string_view>{"Bearer user-bearer-token"});
  EXPECT_EQ(seen.headers.get_all("x-session-id"), std::vector<std::string_view>{"pelion-runtime"});
  EXPECT_EQ(seen.headers.get_all("x-custom"), (std::vector<std::string_view>{"one", "two"}));
  EXPECT_EQ(seen.headers.get("user-agent"), "quorix-pelion-proxy");
  EXPECT_EQ(seen.headers.get("content-type"), "application/json");
  EXPECT_EQ(seen.body, R"({"model":"agent_llm"})");
  for (const auto& l : lines()) {
    EXPECT_EQ(l.find(proxy_->key), std::string::npos) << l;
    EXPECT_EQ(l.find(kUserToken), std::string::npos) << l;
    EXPECT_EQ(l.find("agent_llm"), std::string::npos) << l;
    EXPECT_EQ(l.find("\"ok\""), std::string::npos) << l;
  }
}

TEST_F(LlmProxyTest, StreamedAnswerReachesTheClientChunkByChunk) {
  // A relay that sends the second event only once the client has the first: a proxy that held
  // the body back would leave the gate to its ten-second fallback.
  std::atomic<bool> client_has_first{false};
  std::atomic<bool> gate_opened_by_client{false};
  const std::string first = "data: {\"choices\":[{\"delta\":{\"content\":\"one\"}}]}\n\n";
  const std::string second = "data: [DONE]\n\n";
  quorix_core::runtime::Runtime relay_runtime("gated-relay", 1);
  auto gated = net::HttpServer::start(relay_runtime.context().get_executor(),
                                      [&](net::HttpExchange& ex) -> asio::awaitable<void> {
                                        net::Headers headers{{"Content-Type", "text/event-stream"}};
                                        if (!co_await ex.start_chunked(200, std::move(headers))) co_return;
                                        if (!co_await ex.write_chunk(first)) co_return;
                                        asio::steady_timer tick(co_await asio::this_coro::executor);
                                        for (int i = 0; i < 2000 && !client_has_first; ++i) {
                                          tick.expires_after(5ms);
                                          co_await tick.async_wait(asio::use_awaitable);
                                        }
                                        gate_opened_by_client = client_has_first.load();
                                        if (!co_await ex.write_chunk(second)) co_return;
                                        co_await ex.finish();
                                      });
  ASSERT_TRUE(gated.has_value());
  start((*gated)->base_url());

  std::string received;
  int status = 0;
  net::Headers head;
  auto request = to_proxy("POST", "/v1/chat/completions");
  request.body = "{}";
  auto done = client_.stream_blocking(
      request,
      [&](int s, const net::Headers& h) {
        status = s;
        head = h;
        return true;
      },
      [&](std::string_view chunk) {
        received += chunk;
        if (received.find(first) != std::string::npos) client_has_first = true;
        return true;
      });
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(status, 200);
  EXPECT_EQ(head.get("content-type"), "text/event-stream");
  EXPECT_EQ(received, first + second);
  EXPECT_TRUE(gate_opened_by_client.load());
  (*gated)->stop_blocking(1s);
}

TEST_F(LlmProxyTest, ACallerThatFallsBehindGetsTheWholeStreamInOrder) {
  // Far more than the sockets on the way hold: while the caller does not read, the proxy must
  // keep what its socket did not take, hold the relay's stream, and then pass on every byte once,
  // in order.
  std::vector<std::string> events;
  std::string expected;
  for (int i = 0; i < 1500; ++i) {
    events.push_back("data: " + std::to_string(i) + " " +
                     std::string(16000, static_cast<char>('a' + i % 26)) + "\n\n");
    expected += events.back();
  }
  quorix_core::runtime::Runtime relay_runtime("eager-relay", 1);
  auto eager = net::HttpServer::start(relay_runtime.context().get_executor(),
                                      [&](net::HttpExchange& ex) -> asio::awaitable<void> {
                                        net::Headers headers{{"Content-Type", "text/event-stream"}};
                                        if (!co_await ex.start_chunked(200, std::move(headers))) co_return;
                                        for (const auto& event : events) {
                                          if (!co_await ex.write_chunk(event)) co_return;
                                        }
                                        co_await ex.finish();
                                      });
  ASSERT_TRUE(eager.has_value());
  start((*eager)->base_url());

  auto request = to_proxy("POST", "/v1/chat/completions");
  request.timeout = 60s;
  auto stream = client_.open_blocking(request);
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  std::string got;
  for (bool first = true;; first = false) {
    auto piece = stream->next_blocking();
    ASSERT_TRUE(piece.has_value()) << piece.error().message;
    if (!*piece) break;
    got += **piece;
    // The stall is the scenario (a caller busy elsewhere), not a wait for something.
    if (first) std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "bytes lost, repeated or reordered";
  (*eager)->stop_blocking(1s);
}

TEST_F(LlmProxyTest, ErrorAnswersComeBackWholeAndOnlyTheirSizeIsLogged) {
  FakeRoute limited;
  limited.status = 429;
  limited.headers.add("Retry-After", "3");
  limited.headers.add("Content-Type", "application/json");
  limited.body = R"({"error":"SECRET-QUOTA-DETAIL"})";
  relay_.on("POST", "/chat/completions", limited);
  start(relay_.url(""));
  auto got = client_.request_blocking(to_proxy("POST", "/v1/chat/completions"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 429);
  EXPECT_EQ(got->headers.get("retry-after"), "3");
  EXPECT_EQ(got->body, limited.body);
  EXPECT_NE(
      line_with("[llm_proxy] 429 Too Many Requests body: " + std::to_string(limited.body.size()) + " B"), "");
  for (const auto& l : lines()) EXPECT_EQ(l.find("SECRET-QUOTA-DETAIL"), std::string::npos) << l;
}

TEST_F(LlmProxyTest, CallerChecksRefuseBeforeAnythingGoesUpstream) {
  ProxyOptions options;
  options.body_limit = 1024;
  relay_.on("GET", "/models", FakeRoute{});
  start(relay_.url(""), options);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(proxy_->port) + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::string big(2048, 'x');
  const Case cases[] = {
      {"no key", raw_request("GET", "/models", "", false), 401},
      {"wrong key", raw_request("GET", "/models", "Authorization: Bearer 0123\r\n", false), 401},
      {"key under another scheme",
       raw_request("GET", "/models", "Authorization: Basic " + proxy_->key + "\r\n", false), 401},
      {"foreign host",
       "GET /models HTTP/1.1\r\nHost: evil.example:" + std::to_string(proxy_->port) +
           "\r\nAuthorization: Bearer " + proxy_->key + "\r\nConnection: close\r\n\r\n",
       403},
      {"no host", "GET /models HTTP/1.0\r\nAuthorization: Bearer " + proxy_->key + "\r\n\r\n", 403},
      {"browser origin", raw_request("GET", "/models", "Origin: http://127.0.0.1:1\r\n"), 403},
      {"dot-dot segment", raw_request("GET", "/v1/../admin"), 400},
      {"dot segment", raw_request("GET", "/v1/./models"), 400},
      {"encoded dot-dot", raw_request("GET", "/%2e%2E/admin"), 400},
      {"encoded slash", raw_request("GET", "/v1/a%2Fb"), 400},
      {"encoded backslash", raw_request("GET", "/v1/a%5cb"), 400},
      {"absolute target", raw_request("GET", "http://evil.example/models"), 400},
      {"body too large",
       "POST /v1/chat/completions HTTP/1.1\r\n" + host + "Authorization: Bearer " + proxy_->key +
           "\r\nContent-Length: 2048\r\nConnection: close\r\n\r\n" + big,
       413},
  };
  for (const auto& c : cases) {
    auto answer = raw_http_exchange(proxy_->port, c.request);
    EXPECT_EQ(answer.status, c.status) << c.name << "\n" << answer.head;
  }
  EXPECT_EQ(relay_.request_count(), 0u);
  EXPECT_EQ(tokens_->calls.load(), 0);

  // The same checks let a proper request through, dots inside names included.
  relay_.on("GET", "/models/v1.2..x", FakeRoute{});
  EXPECT_EQ(raw_http_exchange(proxy_->port, raw_request("GET", "/v1/models")).status, 200);
  EXPECT_EQ(raw_http_exchange(proxy_->port, raw_request("GET", "/models/v1.2..x")).status, 200);
  EXPECT_EQ(relay_.request_count(), 2u);
}

TEST_F(LlmProxyTest, MissingTokenIs401AndDeadRelayIs502) {
  tokens_->answer = std::unexpected(std::string("not signed in"));
  relay_.on("POST", "/chat/completions", FakeRoute{});
  start(relay_.url(""));
  auto got = client_.request_blocking(to_proxy("POST", "/v1/chat/completions"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 401);
  EXPECT_EQ(got->body, "");
  EXPECT_EQ(relay_.request_count(), 0u);
  EXPECT_NE(line_with("[llm_proxy] POST get_token failed: not signed in"), "");

  proxy_->stop();
  proxy_.reset();
  std::string dead;
  {
    FakeHttpServer gone;
    dead = gone.url("");
  }
  tokens_->answer = std::string(kUserToken);
  start(dead);
  got = client_.request_blocking(to_proxy("POST", "/v1/chat/completions"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 502);
  EXPECT_EQ(got->body, "");
  EXPECT_NE(line_with("[llm_proxy] upstream request failed: "), "");
}

TEST_F(LlmProxyTest, OnItsOwnLoopsCallersAreSpreadAndEachKeepsItsLoopAndItsUpstreamConnection) {
  FakeRoute echo;
  echo.body = "relayed";
  relay_.on("POST", "/llm/chat/completions", echo);
  ProxyOptions options;
  options.loops = 2;
  start(relay_.url("/llm"), options, /*own_loop=*/true);

  // Two callers, each with a connection of its own that it keeps between requests.
  net::HttpClient first;
  net::HttpClient second;
  for (net::HttpClient* caller : {&first, &second, &first, &second}) {
    auto got = caller->request_blocking(to_proxy("POST", "/v1/chat/completions"));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->body, "relayed");
  }
  std::vector<std::thread::id> threads;
  {
    std::lock_guard lock(tokens_->mutex);
    threads = tokens_->threads;
  }
  ASSERT_EQ(threads.size(), 4u);
  EXPECT_NE(threads[0], threads[1]) << "both callers were served on one loop";
  EXPECT_EQ(threads[0], threads[2]);
  EXPECT_EQ(threads[1], threads[3]);

  // Each loop reaches the relay over a connection of its own, and keeps it for the next request.
  const auto upstream = relay_.requests();
  ASSERT_EQ(upstream.size(), 4u);
  EXPECT_NE(upstream[0].remote_port, upstream[1].remote_port);
  EXPECT_EQ(upstream[0].remote_port, upstream[2].remote_port);
  EXPECT_EQ(upstream[1].remote_port, upstream[3].remote_port);
}

// A relay that sends an event every 10 ms for as long as its client reads (at most 30 s), and
// counts the streams that ended because the client went away.
class EndlessRelay {
 public:
  EndlessRelay() {
    auto started = net::HttpServer::start(runtime_.context().get_executor(),
                                          [this](net::HttpExchange& ex) { return stream(ex); });
    if (started) server_ = std::move(*started);
  }
  ~EndlessRelay() {
    if (server_) server_->stop_blocking(1s);
  }
  bool started() const { return server_ != nullptr; }
  std::string base_url() const { return server_->base_url(); }
  // True once `count` streams ended because their client left, within ten seconds.
  bool wait_ended(int count) {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, 10s, [&] { return ended_ >= count; });
  }

 private:
  asio::awaitable<void> stream(net::HttpExchange& ex) {
    net::Headers headers{{"Content-Type", "text/event-stream"}};
    if (!co_await ex.start_chunked(200, std::move(headers))) co_return;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    bool client_left = false;
    for (int i = 0; i < 3000 && !client_left; ++i) {
      client_left = !co_await ex.write_chunk("data: tick\n\n");
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    std::lock_guard lock(m_);
    if (client_left) ++ended_;
    changed_.notify_all();
  }

  std::mutex m_;
  std::condition_variable changed_;
  int ended_ = 0;
  quorix_core::runtime::Runtime runtime_{"endless-relay", 1};
  std::shared_ptr<net::HttpServer> server_;
};

// Reads a stream to its end; true when it ended with an error (cut), not as a complete body.
bool ends_cut(net::HttpStream& stream) {
  std::expected<std::optional<std::string>, net::HttpError> rest;
  do {
    rest = stream.next_blocking();
  } while (rest.has_value() && rest->has_value());
  return !rest.has_value();
}

TEST_F(LlmProxyTest, OnItsOwnLoopAStreamEndsUpstreamWhenItsClientLeavesOrTheProxyStops) {
  EndlessRelay endless;
  ASSERT_TRUE(endless.started());
  start(endless.base_url(), {}, /*own_loop=*/true);
  auto wait_ended = [&](int count) { return endless.wait_ended(count); };
  auto request = to_proxy("POST", "/v1/chat/completions");
  request.timeout = 0ms;

  // The client reads one event and hangs up: the relay's stream must not run on for nobody.
  {
    auto stream = client_.open_blocking(request);
    ASSERT_TRUE(stream.has_value()) << stream.error().message;
    EXPECT_EQ(stream->status(), 200);
    auto first = stream->next_blocking();
    ASSERT_TRUE(first.has_value() && first->has_value());
  }
  EXPECT_TRUE(wait_ended(1)) << "the relay still streams to a client that left";

  // A stream still open when the proxy stops is cut, upstream and towards its client alike.
  auto stream = client_.open_blocking(request);
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  auto first = stream->next_blocking();
  ASSERT_TRUE(first.has_value() && first->has_value());
  proxy_->stop(50ms);
  proxy_.reset();
  EXPECT_TRUE(wait_ended(2)) << "the relay still streams after the proxy stopped";
  EXPECT_TRUE(ends_cut(*stream)) << "a cut stream must not look complete to its client";
}

TEST_F(LlmProxyTest, OnItsOwnLoopsTheLastCopyGoneWithoutAStopCutsEveryStreamOnBothSides) {
  EndlessRelay endless;
  ASSERT_TRUE(endless.started());
  ProxyOptions options;
  options.loops = 2;
  start(endless.base_url(), options, /*own_loop=*/true);
  auto request = to_proxy("POST", "/v1/chat/completions");
  request.timeout = 0ms;
  // Two callers, so that the two loops each hold a stream (and the clients of the proxy's
  // state) when they go.
  net::HttpClient first;
  net::HttpClient second;
  std::vector<net::HttpStream> streams;
  for (net::HttpClient* caller : {&first, &second}) {
    auto stream = caller->open_blocking(request);
    ASSERT_TRUE(stream.has_value()) << stream.error().message;
    auto piece = stream->next_blocking();
    ASSERT_TRUE(piece.has_value() && piece->has_value());
    streams.push_back(std::move(*stream));
  }
  proxy_.reset();
  EXPECT_TRUE(endless.wait_ended(2)) << "the relay still streams after the proxy was dropped";
  for (auto& stream : streams) EXPECT_TRUE(ends_cut(stream));
}

}  // namespace
