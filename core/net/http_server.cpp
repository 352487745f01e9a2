#include "core/net/http_server.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "core/net/close_on_exec.hpp"
#include "core/runtime/logging.hpp"

namespace quorix_core::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace log = runtime::log;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

bool has_token(std::string_view list, std::string_view token) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    auto end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    auto item = list.substr(pos, end - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (header_name_equal(item, token)) return true;
    pos = end + 1;
  }
  return false;
}

// A status line needs three digits; anything else is the handler's bug, reported as one.
http::status wire_status(int status) {
  return static_cast<http::status>(status >= 100 && status <= 999 ? status : 500);
}

std::string reason_for(int status) {
  auto phrase = reason_phrase(status);
  return phrase.empty() ? std::string("Unknown") : std::string(phrase);
}

}  // namespace

bool ServerRequest::is_websocket_upgrade() const {
  const auto connection = headers.get("connection");
  const auto upgrade = headers.get("upgrade");
  return method == "GET" && connection && upgrade && has_token(*connection, "upgrade") &&
         header_name_equal(*upgrade, "websocket");
}

struct Connection;

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(asio::any_io_executor ex, HttpHandler h, HttpServerOptions o)
      : executor(ex),
        accept_strand(asio::make_strand(ex)),
        acceptor(accept_strand),
        handler(std::move(h)),
        options(std::move(o)) {}

  awaitable<void> accept_loop();
  // With the mutex held: makes room for one more connection when the cap is reached. False
  // when every connection is busy with a request.
  bool make_room();
  // With the mutex held: the connection executor serving the fewest connections, counted as
  // serving one more.
  std::size_t take_lane();
  void begin_stop();
  void cut_all();
  void connection_ended(std::uint64_t id, std::size_t lane);
  bool empty() {
    std::lock_guard lock(mutex);
    return live == 0;
  }

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> accept_strand;
  tcp::acceptor acceptor;
  HttpHandler handler;
  HttpServerOptions options;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  std::condition_variable drained;
  std::size_t live = 0;  // the accept loop and every connection
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> connections;
  std::size_t evicting = 0;  // connections told to close that have not ended yet
  bool full_logged = false;
  std::vector<std::size_t> lane_load;  // open connections on each connection executor
};

constexpr std::size_t kNoLane = static_cast<std::size_t>(-1);

using State = HttpServer::State;

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(std::shared_ptr<State> s, tcp::socket socket, std::uint64_t i)
      : server(std::move(s)), stream(std::move(socket)), id(i) {}

  awaitable<void> run();
  awaitable<void> refuse(int status);

  // Both run on the connection's strand.
  void close_if_idle() {
    if (idle.load()) close();
  }
  void cut() {
    cancel.emit(asio::cancellation_type::terminal);
    close();
  }
  void close() {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }

  std::shared_ptr<State> server;
  beast::tcp_stream stream;
  const Clock::time_point first_deadline = Clock::now() + server->options.first_request_timeout;
  beast::flat_buffer buffer;
  asio::cancellation_signal cancel;
  std::uint64_t id;
  std::size_t lane = kNoLane;  // which of the server's connection executors runs it
  // Read by the accept loop when it looks for a connection to let go.
  std::atomic<bool> idle{true};  // waiting for the head of a request
  std::atomic<bool> served{false};
  std::atomic<Clock::rep> idle_since{Clock::now().time_since_epoch().count()};
  bool evicted = false;  // with the server's mutex held
  bool taken = false;
};

namespace {

class Exchange final : public HttpExchange {
 public:
  Exchange(Connection& c, ServerRequest req) : c_(c), request_(std::move(req)) {}

  const ServerRequest& request() const override { return request_; }

  awaitable<std::expected<void, std::string>> respond(ServerResponse response) override {
    if (started_ || taken_) co_return std::unexpected(std::string("answer already sent"));
    if (response.status < 100 || response.status > 999) response.status = 500;
    started_ = true;
    close_ = response.close || !request_.keep_alive || c_.server->stopping;
    if (request_.method == "HEAD") {
      http::response<http::empty_body> res(wire_status(response.status), request_.version);
      res.reason(reason_for(response.status));
      for (const auto& [n, v] : response.headers) res.insert(n, v);
      if (!response.headers.contains("content-length")) res.content_length(response.body.size());
      res.keep_alive(!close_);
      c_.stream.expires_after(c_.server->options.write_timeout);
      auto [ec, n] = co_await http::async_write(c_.stream, res, use_nothrow);
      if (ec) co_return fail(ec);
      complete_ = true;
      co_return std::expected<void, std::string>{};
    }
    http::response<http::string_body> res(wire_status(response.status), request_.version);
    res.reason(reason_for(response.status));
    for (const auto& [n, v] : response.headers) {
      if (header_name_equal(n, "content-length") || header_name_equal(n, "transfer-encoding")) {
        continue;
      }
      res.insert(n, v);
    }
    res.body() = std::move(response.body);
    res.keep_alive(!close_);
    res.prepare_payload();
    c_.stream.expires_after(c_.server->options.write_timeout);
    auto [ec, n] = co_await http::async_write(c_.stream, res, use_nothrow);
    if (ec) co_return fail(ec);
    complete_ = true;
    co_return std::expected<void, std::string>{};
  }

  awaitable<std::expected<void, std::string>> start_chunked(int status, Headers headers) override {
    if (started_ || taken_) co_return std::unexpected(std::string("answer already sent"));
    if (status < 100 || status > 999) status = 500;
    started_ = true;
    chunked_ = true;
    close_ = !request_.keep_alive || c_.server->stopping;
    http::response<http::empty_body> res(wire_status(status), request_.version);
    res.reason(reason_for(status));
    for (const auto& [n, v] : headers) {
      if (header_name_equal(n, "content-length") || header_name_equal(n, "transfer-encoding")) {
        continue;
      }
      res.insert(n, v);
    }
    res.chunked(true);
    res.keep_alive(!close_);
    http::response_serializer<http::empty_body> sr(res);
    c_.stream.expires_after(c_.server->options.write_timeout);
    auto [ec, n] = co_await http::async_write_header(c_.stream, sr, use_nothrow);
    if (ec) co_return fail(ec);
    co_return std::expected<void, std::string>{};
  }

  awaitable<std::expected<void, std::string>> write_chunk(std::string_view data) override {
    if (!kept_.empty()) {
      if (auto kept = co_await flush(); !kept) co_return kept;
    }
    auto sent = try_write_chunk(data);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    if (*sent) co_return std::expected<void, std::string>{};
    // What did not fit follows the usual way, within the write limit.
    co_return co_await flush();
  }

  awaitable<std::expected<void, std::string>> finish() override {
    if (!chunked_ || complete_) co_return std::unexpected(std::string("no chunked answer open"));
    if (broken_) co_return std::unexpected(std::string("connection closed"));
    if (!kept_.empty()) {
      if (auto kept = co_await flush(); !kept) co_return kept;
    }
    c_.stream.expires_after(c_.server->options.write_timeout);
    const auto last = http::make_chunk_last();
    auto [ec, n] = co_await asio::async_write(c_.stream, last, use_nothrow);
    if (ec) co_return fail(ec);
    complete_ = true;
    co_return std::expected<void, std::string>{};
  }

  std::expected<bool, std::string> try_write_chunk(std::string_view data) override {
    if (!chunked_ || complete_) return std::unexpected(std::string("no chunked answer open"));
    if (broken_) return std::unexpected(std::string("connection closed"));
    // An empty chunk would end the body.
    if (data.empty()) return kept_.empty();
    // The frame: size in hex, CRLF, the data, CRLF.
    std::array<char, 2 * sizeof(std::size_t) + 2> size_line{};
    char* size_end =
        std::to_chars(size_line.data(), size_line.data() + size_line.size() - 2, data.size(), 16).ptr;
    *size_end++ = '\r';
    *size_end++ = '\n';
    static constexpr char kCrlf[] = "\r\n";
    const std::array<asio::const_buffer, 3> frame{
        asio::const_buffer(size_line.data(), static_cast<std::size_t>(size_end - size_line.data())),
        asio::const_buffer(data.data(), data.size()), asio::const_buffer(kCrlf, 2)};
    // Behind bytes still kept the frame can only queue.
    std::size_t sent = 0;
    if (kept_.empty()) {
      // A piece of a stream nearly always fits the socket's buffer: one send that never waits
      // spares a write operation, its timer and a turn of the loop.
      auto first = send_now(frame);
      if (!first) return fail(first.error());
      sent = *first;
      if (sent == asio::buffer_size(frame)) return true;
    }
    for (const auto& b : frame) {
      if (sent >= b.size()) {
        sent -= b.size();
        continue;
      }
      kept_.append(static_cast<const char*>(b.data()) + sent, b.size() - sent);
      sent = 0;
    }
    return false;
  }

  awaitable<std::expected<void, std::string>> flush() override {
    if (!chunked_ || complete_) co_return std::unexpected(std::string("no chunked answer open"));
    if (broken_) co_return std::unexpected(std::string("connection closed"));
    if (kept_.empty()) co_return std::expected<void, std::string>{};
    c_.stream.expires_after(c_.server->options.write_timeout);
    auto [ec, n] = co_await asio::async_write(c_.stream, asio::buffer(kept_), use_nothrow);
    if (ec) co_return fail(ec);
    kept_.clear();
    co_return std::expected<void, std::string>{};
  }

  std::optional<UpgradedConnection> take_connection() override {
    if (started_ || taken_) return std::nullopt;
    taken_ = true;
    c_.taken = true;
    auto data = c_.buffer.data();
    std::string buffered(static_cast<const char*>(data.data()), data.size());
    c_.buffer.consume(c_.buffer.size());
    c_.stream.expires_never();
    return UpgradedConnection{c_.stream.release_socket(), request_, std::move(buffered)};
  }

  bool stopping() const override { return c_.server->stopping; }

  bool started() const { return started_; }
  bool complete() const { return complete_; }
  bool taken() const { return taken_; }
  bool broken() const { return broken_; }
  bool close_after() const { return close_; }

 private:
  std::unexpected<std::string> fail(const beast::error_code& ec) {
    broken_ = true;
    return std::unexpected(ec.message());
  }

  // Sends what the socket takes at once; the number of bytes, zero when its buffer is full.
  std::expected<std::size_t, beast::error_code> send_now(const std::array<asio::const_buffer, 3>& frame) {
    std::array<iovec, 3> parts{};
    for (std::size_t i = 0; i < frame.size(); ++i) {
      parts[i].iov_base = const_cast<void*>(frame[i].data());
      parts[i].iov_len = frame[i].size();
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = parts.size();
    for (;;) {
      const ssize_t n = ::sendmsg(c_.stream.socket().native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return std::unexpected(beast::error_code(errno, boost::system::system_category()));
    }
  }

  Connection& c_;
  ServerRequest request_;
  bool started_ = false;
  bool chunked_ = false;
  bool complete_ = false;
  bool taken_ = false;
  bool broken_ = false;
  bool close_ = false;
  std::string kept_;  // the part of a chunk's frame try_write_chunk could not send yet
};

ServerRequest to_request(http::request<http::string_body>&& req) {
  ServerRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  const auto q = out.target.find('?');
  out.path = out.target.substr(0, q);
  if (q != std::string::npos) out.query = out.target.substr(q + 1);
  for (const auto& field : req) {
    out.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  out.version = req.version();
  out.keep_alive = req.keep_alive();
  out.body = std::move(req.body());
  return out;
}

}  // namespace

awaitable<void> Connection::refuse(int status) {
  http::response<http::empty_body> res(wire_status(status), 11);
  res.reason(reason_for(status));
  res.content_length(0);
  res.keep_alive(false);
  stream.expires_after(server->options.write_timeout);
  auto [ec, n] = co_await http::async_write(stream, res, use_nothrow);
  if (ec) co_return;
  // Reading a little of what the client is still sending lets it see the answer instead of a
  // reset connection.
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::chrono::seconds(1));
  std::array<char, 16 * 1024> sink;
  std::size_t drained = 0;
  while (drained < (4u << 20)) {
    auto [rec, got] = co_await stream.async_read_some(asio::buffer(sink), use_nothrow);
    if (rec) break;
    drained += got;
  }
}

awaitable<void> Connection::run() {
  const auto& opts = server->options;
  for (;;) {
    if (server->stopping) co_return;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(opts.header_limit, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(opts.body_limit.value_or(std::numeric_limits<std::uint64_t>::max()));

    // A connection never served gets the whole of its first request within one short limit.
    const bool first = !served.load();
    idle_since = Clock::now().time_since_epoch().count();
    idle = true;
    if (first) {
      stream.expires_at(first_deadline);
    } else {
      stream.expires_after(opts.idle_timeout);
    }
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, use_nothrow);
    idle = false;
    if (hec) {
      if (hec == http::error::header_limit) {
        co_await refuse(431);
      } else if (hec == http::error::body_limit) {
        co_await refuse(413);
      } else if (hec == http::error::end_of_stream || hec == asio::error::eof ||
                 hec == beast::error::timeout || hec == asio::error::operation_aborted ||
                 hec == asio::error::connection_reset || hec == asio::error::bad_descriptor) {
        // The client left, idled out, or the server closed the connection.
      } else if (hn > 0 || buffer.size() > 0) {
        co_await refuse(400);
      }
      co_return;
    }
    if (server->stopping) co_return;

    const auto& head = parser.get();
    // Two Host fields leave it open which one the request meant: no check of ours may pick one.
    if (head.count(http::field::host) > 1) {
      co_await refuse(400);
      co_return;
    }
    if (auto expect = head.find(http::field::expect);
        expect != head.end() && header_name_equal(expect->value(), "100-continue")) {
      http::response<http::empty_body> cont(http::status::continue_, head.version());
      stream.expires_after(opts.write_timeout);
      auto [cec, cn] = co_await http::async_write(stream, cont, use_nothrow);
      if (cec) co_return;
      if (first) stream.expires_at(first_deadline);
    }

    if (!parser.is_done()) {
      if (!first) stream.expires_after(opts.read_timeout);
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, use_nothrow);
      if (bec) {
        if (bec == http::error::body_limit) co_await refuse(413);
        co_return;
      }
    }
    stream.expires_never();
    served = true;

    auto request = to_request(parser.release());
    beast::error_code rec;
    request.remote_port = stream.socket().remote_endpoint(rec).port();
    Exchange exchange(*this, std::move(request));
    bool failed = false;
    try {
      co_await server->handler(exchange);
    } catch (const std::exception& e) {
      if (!server->stopping) log::warn(opts.log_target, "request handler failed: {}", e.what());
      failed = true;
    }
    if (exchange.taken()) co_return;
    if (failed && (exchange.started() || server->stopping)) co_return;
    if (!exchange.started()) {
      ServerResponse fallback;
      fallback.status = 500;
      auto sent = co_await exchange.respond(std::move(fallback));
      if (!sent) co_return;
    }
    // A chunked answer the handler left unfinished cannot be completed honestly.
    if (!exchange.complete() || exchange.broken() || exchange.close_after()) {
      if (exchange.complete()) {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      }
      co_return;
    }
  }
}

awaitable<void> State::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_nothrow);
    if (stopping) break;
    if (ec && (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)) break;
    // Asio's accept would leave the connection open across exec (close_on_exec.hpp).
    tcp::socket socket(asio::make_strand(executor));
    if (!ec) {
      const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        // Taken back by the client before it was accepted, or nothing after all.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
        ec.assign(errno, boost::system::system_category());
      } else {
        socket.assign(tcp::v4(), fd, ec);
        if (ec) ::close(fd);
      }
    }
    if (ec) {
      log::warn(options.log_target, "accept failed: {}", ec.message());
      // Out of descriptors and similar: give the system a moment instead of spinning.
      asio::steady_timer pause(accept_strand, std::chrono::milliseconds(50));
      co_await pause.async_wait(use_nothrow);
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lock(mutex);
      if (!make_room()) {
        if (!std::exchange(full_logged, true))
          log::warn(options.log_target, "{} connections are busy; refusing new ones until one ends",
                    connections.size() - evicting);
        continue;  // the socket closes as it goes out of scope
      }
      std::size_t lane = kNoLane;
      if (!options.connection_executors.empty()) {
        // The descriptor moves to the reactor of the chosen executor.
        lane = take_lane();
        boost::system::error_code mec;
        const auto fd = socket.release(mec);
        if (mec) {
          --lane_load[lane];
          continue;
        }
        tcp::socket moved(asio::make_strand(options.connection_executors[lane]));
        moved.assign(tcp::v4(), fd, mec);
        if (mec) {
          ::close(fd);
          --lane_load[lane];
          continue;
        }
        socket = std::move(moved);
      }
      conn = std::make_shared<Connection>(self, std::move(socket), next_id++);
      conn->lane = lane;
      connections.emplace(conn->id, conn);
      ++live;
    }
    auto conn_executor = conn->stream.get_executor();
    asio::co_spawn(conn_executor, conn->run(),
                   asio::bind_cancellation_slot(conn->cancel.slot(), [self, conn](std::exception_ptr error) {
                     if (error && !self->stopping) {
                       try {
                         std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                         log::warn(self->options.log_target, "connection failed: {}", e.what());
                       } catch (...) {}
                     }
                     self->connection_ended(conn->id, conn->lane);
                   }));
  }
  beast::error_code ignored;
  acceptor.close(ignored);
  connection_ended(0, kNoLane);
}

std::size_t State::take_lane() {
  std::size_t best = 0;
  for (std::size_t i = 1; i < lane_load.size(); ++i) {
    if (lane_load[i] < lane_load[best]) best = i;
  }
  ++lane_load[best];
  return best;
}

bool State::make_room() {
  if (connections.size() - evicting < options.max_connections) {
    full_logged = false;
    return true;
  }
  // The connection waiting longest for a request head goes, one never served before any other:
  // an idle client loses its connection at worst, never an answer.
  std::shared_ptr<Connection> oldest;
  auto rank = [](const Connection& c) { return std::pair{c.served.load(), c.idle_since.load()}; };
  for (auto& [id, weak] : connections) {
    auto c = weak.lock();
    if (!c || c->evicted || !c->idle.load()) continue;
    if (!oldest || rank(*c) < rank(*oldest)) oldest = std::move(c);
  }
  if (!oldest) return false;
  oldest->evicted = true;
  ++evicting;
  asio::post(oldest->stream.get_executor(), [self = shared_from_this(), oldest] {
    if (!oldest->taken && oldest->idle.load()) {
      oldest->close();
      return;
    }
    // A request arrived meanwhile: the connection stays and counts again.
    std::lock_guard lock(self->mutex);
    if (std::exchange(oldest->evicted, false)) --self->evicting;
  });
  return true;
}

void State::connection_ended(std::uint64_t id, std::size_t lane) {
  std::lock_guard lock(mutex);
  if (lane != kNoLane) --lane_load[lane];
  if (id != 0) {
    if (auto found = connections.find(id); found != connections.end()) {
      if (auto c = found->second.lock(); c && c->evicted) --evicting;
      connections.erase(found);
    }
  }
  if (--live == 0) drained.notify_all();
}

void State::begin_stop() {
  if (stopping.exchange(true)) return;
  auto self = shared_from_this();
  asio::dispatch(accept_strand, [self] {
    beast::error_code ignored;
    self->acceptor.cancel(ignored);
    self->acceptor.close(ignored);
  });
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mutex);
    for (auto& [id, weak] : connections) {
      if (auto c = weak.lock()) conns.push_back(std::move(c));
    }
  }
  for (auto& c : conns) {
    asio::post(c->stream.get_executor(), [c] {
      if (!c->taken) c->close_if_idle();
    });
  }
}

void State::cut_all() {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mutex);
    for (auto& [id, weak] : connections) {
      if (auto c = weak.lock()) conns.push_back(std::move(c));
    }
  }
  for (auto& c : conns) {
    asio::post(c->stream.get_executor(), [c] {
      if (!c->taken) c->cut();
    });
  }
}

std::expected<std::shared_ptr<HttpServer>, ListenError> HttpServer::start(asio::any_io_executor executor,
                                                                          HttpHandler handler,
                                                                          HttpServerOptions options) {
  auto state = std::make_shared<State>(executor, std::move(handler), std::move(options));
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), state->options.port);
  open_close_on_exec(state->acceptor, endpoint.protocol(), ec);
  // Accepting only when a connection waits, so the accept itself never blocks.
  if (!ec) state->acceptor.non_blocking(true, ec);
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ListenError{ListenError::Step::bind, ec.message()});
  const auto local = state->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(ListenError{ListenError::Step::local_addr, ec.message()});
  state->port = local.port();
  state->live = 1;
  state->lane_load.assign(state->options.connection_executors.size(), 0);
  asio::co_spawn(state->accept_strand, state->accept_loop(), [](std::exception_ptr) {});
  return std::shared_ptr<HttpServer>(new HttpServer(state));
}

HttpServer::HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() {
  state_->begin_stop();
  state_->cut_all();
}

std::uint16_t HttpServer::port() const { return state_->port; }

bool loopback_host_allowed(std::string_view host, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

std::string HttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::size_t HttpServer::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

awaitable<void> HttpServer::stop(std::chrono::milliseconds grace) {
  auto state = state_;
  state->begin_stop();
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer tick(executor);
  const auto deadline = Clock::now() + grace;
  bool cut = false;
  while (!state->empty()) {
    if (!cut && Clock::now() >= deadline) {
      state->cut_all();
      cut = true;
    }
    tick.expires_after(std::chrono::milliseconds(5));
    co_await tick.async_wait(use_nothrow);
  }
}

void HttpServer::stop_blocking(std::chrono::milliseconds grace) {
  stop_blocking(grace, std::chrono::milliseconds::max());
}

bool HttpServer::stop_blocking(std::chrono::milliseconds grace, std::chrono::milliseconds limit) {
  auto state = state_;
  state->begin_stop();
  std::unique_lock lock(state->mutex);
  const auto drained = [&] { return state->live == 0; };
  if (state->drained.wait_for(lock, grace, drained)) return true;
  lock.unlock();
  state->cut_all();
  lock.lock();
  if (limit == std::chrono::milliseconds::max()) {
    state->drained.wait(lock, drained);
    return true;
  }
  return state->drained.wait_for(lock, limit, drained);
}

}  // namespace quorix_core::net
