#include "tests/support/fake_ws_server.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace quorix_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

std::optional<std::string> WsRequestRecord::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (boost::beast::iequals(k, name)) return v;
  return std::nullopt;
}

std::size_t WsConnectionRecord::data_frames() const {
  std::size_t n = 0;
  for (const auto& f : frames)
    if (f.kind == WsFrameRecord::Kind::Text || f.kind == WsFrameRecord::Kind::Binary) ++n;
  return n;
}

bool WsConnectionRecord::got_close() const {
  for (const auto& f : frames)
    if (f.kind == WsFrameRecord::Kind::Close) return true;
  return false;
}

struct FakeWsServer::Impl {
  Scripter scripter;
  std::optional<ssl::context> tls;
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<WsConnectionRecord> records;

  std::size_t add(WsConnectionRecord record) {
    std::lock_guard lock(mutex);
    records.push_back(std::move(record));
    changed.notify_all();
    return records.size() - 1;
  }

  template <typename F>
  void update(std::size_t index, F f) {
    std::lock_guard lock(mutex);
    f(records[index]);
    changed.notify_all();
  }

  awaitable<void> accept_loop();
  awaitable<void> serve(tcp::socket socket);
  template <typename Next>
  awaitable<void> run(Next next);
};

namespace {

template <typename Next>
struct Session : std::enable_shared_from_this<Session<Next>> {
  Session(Next next, FakeWsServer::Impl* server, std::size_t index, bool echo, std::vector<WsStep> steps)
      : ws(std::move(next)),
        server(server),
        index(index),
        echo(echo),
        actions(steps.begin(), steps.end()),
        wake(ws.get_executor(), asio::steady_timer::time_point::max()) {}

  websocket::stream<Next, false> ws;  // no permessage-deflate, as in the client
  FakeWsServer::Impl* server;
  std::size_t index;
  bool echo;
  std::deque<WsStep> actions;
  asio::steady_timer wake;
  std::size_t received = 0;
  bool read_done = false;
  bool closing = false;
  bool close_recorded = false;

  void record_close() {
    if (close_recorded) return;
    close_recorded = true;
    const auto& reason = ws.reason();
    WsFrameRecord f{WsFrameRecord::Kind::Close, std::string(reason.reason.c_str()), std::nullopt};
    if (reason.code != websocket::close_code::none) f.code = static_cast<std::uint16_t>(reason.code);
    server->update(index, [&](WsConnectionRecord& r) { r.frames.push_back(std::move(f)); });
  }

  awaitable<void> wait_wake() {
    error_code ec;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  awaitable<void> read_loop() {
    auto self = this->shared_from_this();
    for (;;) {
      beast::flat_buffer buffer;
      error_code ec;
      co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == websocket::error::closed) {
          record_close();
        } else if (!(closing && ec == asio::error::operation_aborted)) {
          server->update(index, [&](WsConnectionRecord& r) { r.end_error = ec.message(); });
        }
        break;
      }
      const bool text = ws.got_text();
      std::string data = beast::buffers_to_string(buffer.data());
      server->update(index, [&](WsConnectionRecord& r) {
        r.frames.push_back(
            {text ? WsFrameRecord::Kind::Text : WsFrameRecord::Kind::Binary, data, std::nullopt});
      });
      ++received;
      if (echo) actions.push_back(text ? WsStep::text(std::move(data)) : WsStep::binary(std::move(data)));
      wake.cancel();
    }
    read_done = true;
    wake.cancel();
    server->update(index, [](WsConnectionRecord& r) { r.ended = true; });
  }

  awaitable<void> write_loop() {
    auto self = this->shared_from_this();
    for (;;) {
      while (actions.empty()) {
        if (read_done) co_return;
        co_await wait_wake();
      }
      WsStep step = std::move(actions.front());
      actions.pop_front();
      error_code ec;
      auto token = asio::redirect_error(asio::use_awaitable, ec);
      switch (step.kind) {
        case WsStep::Kind::Text:
        case WsStep::Kind::Binary:
          ws.text(step.kind == WsStep::Kind::Text);
          co_await ws.async_write(asio::buffer(step.data), token);
          break;
        case WsStep::Kind::Delay: {
          asio::steady_timer t(ws.get_executor(), step.delay);
          co_await t.async_wait(token);
          break;
        }
        case WsStep::Kind::AwaitFrames:
          while (received < step.frames && !read_done) co_await wait_wake();
          break;
        case WsStep::Kind::Ping:
          co_await ws.async_ping(websocket::ping_data(step.data.c_str()), token);
          break;
        case WsStep::Kind::Close: {
          closing = true;
          websocket::close_reason reason;
          if (step.code)
            reason = websocket::close_reason(static_cast<websocket::close_code>(*step.code), step.data);
          co_await ws.async_close(reason, token);
          if (!ec) record_close();
          co_return;
        }
        case WsStep::Kind::Drop:
          beast::get_lowest_layer(ws).socket().close(ec);
          co_return;
      }
      if (ec) co_return;
    }
  }
};

template <typename Next>
void close_transport(Next& next) {
  error_code ec;
  beast::get_lowest_layer(next).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(next).socket().close(ec);
}

}  // namespace

awaitable<void> FakeWsServer::Impl::accept_loop() {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      continue;
    }
    asio::co_spawn(*io, serve(std::move(socket)), asio::detached);
  }
}

awaitable<void> FakeWsServer::Impl::serve(tcp::socket socket) {
  beast::tcp_stream tcp_stream(std::move(socket));
  if (!tls) {
    co_await run(std::move(tcp_stream));
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), *tls);
  error_code ec;
  co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;  // the client refused our certificate
  co_await run(std::move(stream));
}

template <typename Next>
awaitable<void> FakeWsServer::Impl::run(Next next) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  error_code ec;
  co_await http::async_read(next, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;

  WsConnectionRecord record;
  record.request.target = std::string(req.target());
  const auto q = record.request.target.find('?');
  record.request.path = record.request.target.substr(0, q);
  if (q != std::string::npos) record.request.query = record.request.target.substr(q + 1);
  for (const auto& field : req)
    record.request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  const WsRequestRecord request = record.request;
  const std::size_t index = add(std::move(record));

  const WsScript script = scripter(request);
  if (script.handshake_delay.count() > 0) {
    asio::steady_timer t(*io, script.handshake_delay);
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  if (script.reject_status != 0 || !websocket::is_upgrade(req)) {
    http::response<http::string_body> res{
        static_cast<http::status>(script.reject_status ? script.reject_status : 400), req.version()};
    for (const auto& [k, v] : script.reject_headers) res.insert(k, v);
    res.body() = script.reject_body;
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(next, res, asio::redirect_error(asio::use_awaitable, ec));
    close_transport(next);
    update(index, [](WsConnectionRecord& r) { r.ended = true; });
    co_return;
  }

  auto session = std::make_shared<Session<Next>>(std::move(next), this, index, script.echo, script.steps);
  session->ws.read_message_max(64 * 1024 * 1024);
  session->ws.control_callback([this, index](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) return;  // recorded with the close reason
    const auto recorded =
        kind == websocket::frame_type::ping ? WsFrameRecord::Kind::Ping : WsFrameRecord::Kind::Pong;
    update(index, [&](WsConnectionRecord& r) {
      r.frames.push_back({recorded, std::string(payload), std::nullopt});
    });
  });
  co_await session->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    update(index, [&](WsConnectionRecord& r) {
      r.end_error = ec.message();
      r.ended = true;
    });
    co_return;
  }
  if (script.read) asio::co_spawn(*io, session->read_loop(), asio::detached);
  asio::co_spawn(*io, session->write_loop(), asio::detached);
}

FakeWsServer::FakeWsServer(WsScript script, WsServerOptions options)
    : FakeWsServer([script](const WsRequestRecord&) { return script; }, options) {}

FakeWsServer::FakeWsServer(Scripter scripter, WsServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->scripter = std::move(scripter);
  if (options.tls) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(options.tls->cert_pem));
    impl_->tls->use_private_key(asio::buffer(options.tls->key_pem), ssl::context::pem);
  }
  impl_->acceptor.emplace(*impl_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  impl_->port = impl_->acceptor->local_endpoint().port();
  asio::co_spawn(*impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io->run(); });
}

FakeWsServer::~FakeWsServer() {
  impl_->io->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->acceptor.reset();
  // Destroys the unfinished connection tasks while everything they point at still exists.
  impl_->io.reset();
}

std::uint16_t FakeWsServer::port() const { return impl_->port; }

std::string FakeWsServer::url(std::string_view target) const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) +
         std::string(target);
}

std::vector<WsConnectionRecord> FakeWsServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

bool FakeWsServer::wait_until(const std::function<bool(const std::vector<WsConnectionRecord>&)>& done,
                              std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return done(impl_->records); });
}

}  // namespace quorix_test
