#include "tests/support/fake_http_server.hpp"

#include <optional>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace quorix_test {

namespace asio = boost::asio;
namespace net = quorix_core::net;
using asio::awaitable;

namespace {

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits until the server cuts the connection, which cancels this wait.
awaitable<void> stall() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

std::string raw_head(const FakeRoute& route, std::uint64_t content_length) {
  std::string head = "HTTP/1.1 " + net::status_text(route.status) + "\r\n";
  for (const auto& [n, v] : route.headers) head += n + ": " + v + "\r\n";
  head += "Content-Length: " + std::to_string(content_length) + "\r\n\r\n";
  return head;
}

struct Range {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// "bytes=a-b", "bytes=a-" or "bytes=-n" against a body of `size` bytes.
std::optional<Range> parse_range(std::string_view value, std::uint64_t size) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  const auto dash = value.find('-');
  if (dash == std::string_view::npos || value.find(',') != std::string_view::npos) {
    return std::nullopt;
  }
  auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  };
  const auto a = number(value.substr(0, dash));
  const auto b = number(value.substr(dash + 1));
  if (size == 0) return std::nullopt;
  if (!a) {
    if (!b || *b == 0) return std::nullopt;
    const auto n = std::min(*b, size);
    return Range{size - n, size - 1};
  }
  if (*a >= size) return std::nullopt;
  const auto last = b ? std::min(*b, size - 1) : size - 1;
  if (last < *a) return std::nullopt;
  return Range{*a, last};
}

// The answer to a Range request on a route that serves ranges; nothing without one.
std::optional<net::ServerResponse> range_answer(const FakeRoute& route, const net::ServerRequest& req) {
  auto range_header = req.headers.get("range");
  if (!range_header) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(route.body.size());
  const auto range = parse_range(*range_header, size);
  net::Headers h = route.headers;
  if (!range) {
    h.set("Content-Range", "bytes */" + std::to_string(size));
    return net::ServerResponse{416, std::move(h), "", false};
  }
  h.set("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" +
                             std::to_string(size));
  return net::ServerResponse{206, std::move(h),
                             route.body.substr(range->first, range->last - range->first + 1), false};
}

awaitable<void> send_chunks(net::HttpExchange& exchange, const FakeRoute& route) {
  if (!co_await exchange.start_chunked(route.status, route.headers)) co_return;
  bool first = true;
  for (const auto& chunk : route.chunks) {
    if (!first) co_await sleep_for(route.delay_between_chunks);
    first = false;
    if (!co_await exchange.write_chunk(chunk)) co_return;
  }
  co_await exchange.finish();
}

std::string whole_body(const FakeRoute& route) {
  if (route.chunks.empty()) return route.body;
  std::string all;
  for (const auto& c : route.chunks) all += c;
  return all;
}

// Answers the way a broken peer would.
awaitable<void> misbehave(net::HttpExchange& exchange, const FakeRoute& route) {
  const std::string whole = whole_body(route);
  switch (route.fault) {
    case Fault::none:
    case Fault::answer_after_hangup:  // served before any misbehaviour
      co_return;
    case Fault::stall_before_headers:
      co_await stall();
      co_return;
    case Fault::stall_mid_body: {
      co_await exchange.start_chunked(route.status, route.headers);
      const std::string first =
          route.chunks.empty() ? whole.substr(0, whole.size() / 2) : route.chunks.front();
      co_await exchange.write_chunk(first);
      co_await stall();
      co_return;
    }
    case Fault::endless_body: {
      if (!co_await exchange.start_chunked(route.status, route.headers)) co_return;
      // Endless as far as any limit under test can tell; the cap only spares the disk of a
      // client without one, which then gets a body far larger than any test asked for.
      constexpr std::size_t kCap = 64u << 20;
      const std::string piece = whole.empty() ? std::string(64 * 1024, 'x') : whole;
      for (std::size_t sent = 0; sent < kCap; sent += piece.size())
        if (!co_await exchange.write_chunk(piece)) co_return;
      co_await exchange.finish();
      co_return;
    }
    case Fault::close_before_headers:
    case Fault::close_after_headers:
    case Fault::close_mid_body:
    case Fault::garbage: {
      auto conn = exchange.take_connection();
      if (!conn) co_return;
      std::string out;
      if (route.fault == Fault::garbage) {
        out = "\x01\x02 this is not HTTP at all\r\n\r\n";
      } else if (route.fault == Fault::close_after_headers) {
        out = raw_head(route, whole.size());
      } else if (route.fault == Fault::close_mid_body) {
        out = raw_head(route, whole.size()) + whole.substr(0, whole.size() / 2);
      }
      if (!out.empty()) {
        co_await asio::async_write(conn->socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      }
      boost::system::error_code ignored;
      conn->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      conn->socket.close(ignored);
      co_return;
    }
  }
}

// Waits for the client to hang up (end of stream or reset) or for the route's limit, then writes
// the answer on the bare socket, so that a client still listening would get it.
awaitable<void> answer_after_hangup(net::HttpExchange& exchange, const FakeRoute& route) {
  auto conn = exchange.take_connection();
  if (!conn) co_return;
  auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(conn->socket));
  asio::steady_timer limit(co_await asio::this_coro::executor, route.delay_before_headers);
  auto timed_out = std::make_shared<bool>(false);
  limit.async_wait([socket, timed_out](boost::system::error_code ec) {
    if (ec) return;
    *timed_out = true;
    boost::system::error_code ignored;
    socket->cancel(ignored);
  });
  char scratch[512];
  for (;;) {
    auto [ec, n] =
        co_await socket->async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  limit.cancel();
  const bool hung_up = !*timed_out;
  const std::string whole = whole_body(route);
  const std::string out = raw_head(route, whole.size()) + whole;
  co_await asio::async_write(*socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket->close(ignored);
  if (route.after_late_answer) route.after_late_answer(hung_up);
}

awaitable<void> serve(net::HttpExchange& exchange, FakeRoute& route) {
  if (route.fault == Fault::answer_after_hangup) {
    co_await answer_after_hangup(exchange, route);
    co_return;
  }
  co_await sleep_for(route.delay_before_headers);
  if (route.fault != Fault::none) {
    co_await misbehave(exchange, route);
    co_return;
  }
  if (route.ranges) {
    route.headers.set("Accept-Ranges", "bytes");
    if (auto partial = range_answer(route, exchange.request())) {
      co_await exchange.respond(std::move(*partial));
      co_return;
    }
  }
  if (route.chunks.empty()) {
    net::ServerResponse whole_answer{route.status, route.headers, route.body, false};
    co_await exchange.respond(std::move(whole_answer));
    co_return;
  }
  co_await send_chunks(exchange, route);
}

}  // namespace

std::string sse_event(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

FakeRoute sse_route(const std::vector<std::string>& payloads, std::chrono::milliseconds between) {
  FakeRoute route;
  route.headers.add("Content-Type", "text/event-stream");
  for (const auto& p : payloads) route.chunks.push_back(sse_event(p));
  route.delay_between_chunks = between;
  return route;
}

FakeHttpServer::FakeHttpServer() : runtime_("fake-http", 2) {
  net::HttpServerOptions options;
  options.log_target = "fake_http_server";
  auto started = net::HttpServer::start(
      runtime_.executor(), [this](net::HttpExchange& ex) { return handle(ex); }, options);
  if (!started) throw std::runtime_error("fake HTTP server: " + started.error().message);
  server_ = std::move(*started);
}

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::stop() {
  if (server_) server_->stop_blocking(std::chrono::milliseconds(100));
}

std::string FakeHttpServer::url(std::string_view path) const {
  return server_->base_url() + std::string(path);
}

void FakeHttpServer::on(std::string method, std::string path, FakeRoute route) {
  on(std::move(method), std::move(path), [route](const RecordedRequest&) { return route; });
}

void FakeHttpServer::on(std::string method, std::string path, Responder responder) {
  std::lock_guard lock(mutex_);
  routes_[{std::move(method), std::move(path)}] = std::move(responder);
}

void FakeHttpServer::on_sequence(std::string method, std::string path, std::vector<FakeRoute> routes) {
  auto next = std::make_shared<std::size_t>(0);
  auto shared = std::make_shared<std::vector<FakeRoute>>(std::move(routes));
  on(std::move(method), std::move(path), [next, shared](const RecordedRequest&) {
    const auto i = std::min(*next, shared->size() - 1);
    ++*next;
    return (*shared)[i];
  });
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool FakeHttpServer::wait_for_requests(std::size_t n) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
}

std::optional<FakeRoute> FakeHttpServer::record(const net::ServerRequest& req) {
  RecordedRequest recorded{req.method, req.path, req.query, req.headers, req.body, req.remote_port};
  Responder responder;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(recorded);
    if (auto it = routes_.find({req.method, req.path}); it != routes_.end()) {
      responder = it->second;
    }
  }
  arrived_.notify_all();
  if (!responder) return std::nullopt;
  return responder(recorded);
}

awaitable<void> FakeHttpServer::handle(net::HttpExchange& exchange) {
  auto route = record(exchange.request());
  if (!route) {
    net::ServerResponse missing{404, {}, "not found", false};
    co_await exchange.respond(std::move(missing));
    co_return;
  }
  co_await serve(exchange, *route);
}

}  // namespace quorix_test
