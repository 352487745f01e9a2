#include "app/bridge/bridge.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "app/bridge/discovery.hpp"
#include "app/bridge/frame.hpp"
#include "app/bridge/login_code.hpp"
#include "app/bridge/security.hpp"
#include "app/bridge/window_host.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/context/embedded_files.hpp"
#include "app/context/permissions.hpp"
#include "app/context/window_table.hpp"
#include "core/net/http_server.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"

namespace quorix_app::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = quorix_core::net;
namespace log = quorix_core::runtime::log;
namespace mpsc = quorix_core::runtime::mpsc;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr std::string_view kTarget = "quorix_app::bridge";
// One page message; large enough for a meeting's audio sent as a raw body.
constexpr std::size_t kMaxMessage = 512u << 20;

struct Outgoing {
  bool binary = false;
  std::string data;
};

using WsStream = websocket::stream<beast::tcp_stream>;

// One page's IPC socket.
struct Connection {
  std::string label;
  mpsc::Sender<Outgoing> out;
  std::weak_ptr<WsStream> ws;  // for closing it from outside
};

std::string event_text(std::string_view event, const nlohmann::json& payload) {
  return nlohmann::json{{"event", event}, {"payload", payload}}.dump();
}

net::ServerResponse plain(int status, std::string body) {
  net::ServerResponse r;
  r.status = status;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

}  // namespace

struct Bridge::Impl : std::enable_shared_from_this<Impl> {
  quorix_core::runtime::Runtime& runtime;
  commands::Dispatcher& dispatcher;
  WindowHost& windows;
  BridgeOptions options;
  std::string token;
  LoginCodes login_codes;
  std::shared_ptr<net::HttpServer> server;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  std::vector<std::shared_ptr<Connection>> connections;
  bool stopped = false;

  Impl(quorix_core::runtime::Runtime& rt, commands::Dispatcher& d, WindowHost& w, BridgeOptions o)
      : runtime(rt), dispatcher(d), windows(w), options(std::move(o)), token(generate_token()) {}

  void send(std::string_view label, const Outgoing& message, bool to_all) {
    std::lock_guard lock(mutex);
    for (auto& c : connections) {
      if (to_all || c->label == label) c->out.try_send(message);
    }
  }

  awaitable<void> handle(net::HttpExchange& ex) {
    const auto& req = ex.request();
    auto host = req.headers.get("Host");
    if (!host || !host_allowed(*host, port)) {
      {
      auto answer = plain(403, "forbidden host");
      co_await ex.respond(std::move(answer));
    }
      co_return;
    }
    if (auto coded = answer_login_code(login_codes, req, token)) {
      auto answer = std::move(*coded);
      co_await ex.respond(std::move(answer));
      co_return;
    }
    if (req.path == "/ipc") {
      co_await upgrade(ex);
      co_return;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      {
      auto answer = plain(405, "method not allowed");
      co_await ex.respond(std::move(answer));
    }
      co_return;
    }
    auto asset = context::resolve_frontend_path(context::embedded_frontend(), req.target);
    if (!asset) {
      {
      auto answer = plain(404, "not found");
      co_await ex.respond(std::move(answer));
    }
      co_return;
    }
    net::ServerResponse r;
    r.headers.set("Content-Type", std::string(asset->content_type));
    r.headers.set("Cache-Control", "no-store");
    if (req.method == "GET")
      r.body.assign(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
    co_await ex.respond(std::move(r));
  }

  awaitable<void> upgrade(net::HttpExchange& ex) {
    const auto& req = ex.request();
    auto label = query_param(req.query, "label").value_or("");
    auto given = query_param(req.query, "token").value_or("");
    auto origin = req.headers.get("Origin");
    std::string refusal;
    if (!tokens_equal(token, given)) {
      refusal = "invalid token";
    } else if (origin && !origin_allowed(*origin, port)) {
      refusal = "foreign origin";
    } else if (!context::find_window(label)) {
      refusal = "unknown window";
    } else if (!req.is_websocket_upgrade()) {
      {
      auto answer = plain(400, "expected a WebSocket upgrade");
      co_await ex.respond(std::move(answer));
    }
      co_return;
    }
    if (!refusal.empty()) {
      log::warn(kTarget, "refused IPC connection: {}", refusal);
      {
      auto answer = plain(403, refusal);
      co_await ex.respond(std::move(answer));
    }
      co_return;
    }
    auto taken = ex.take_connection();
    if (!taken) co_return;
    if (!taken->buffered.empty()) co_return;  // a client may not send before the handshake answer
    auto executor = taken->socket.get_executor();
    asio::co_spawn(executor, session(std::move(*taken), label), asio::detached);
  }

  awaitable<void> session(net::UpgradedConnection conn, std::string label) {
    auto self = shared_from_this();
    auto ws = std::make_shared<WsStream>(std::move(conn.socket));
    http::request<http::empty_body> handshake{http::verb::get, conn.request.target, 11};
    for (const auto& [name, value] : conn.request.headers) handshake.insert(name, value);
    ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws->read_message_max(kMaxMessage);
    try {
      co_await ws->async_accept(handshake, use_awaitable);
    } catch (const std::exception& e) {
      log::warn(kTarget, "IPC handshake with {} failed: {}", label, e.what());
      co_return;
    }

    auto [tx, rx] = mpsc::unbounded_channel<Outgoing>();
    auto connection = std::make_shared<Connection>(Connection{label, tx, ws});
    {
      std::lock_guard lock(mutex);
      if (stopped) co_return;
      connections.push_back(connection);
    }
    log::info(kTarget, "window {} connected", label);
    if (auto record = windows.get(label)) tx.try_send(Outgoing{false, event_text("window:state", to_json(*record))});

    asio::co_spawn(ws->get_executor(), write_loop(ws, std::move(rx)), asio::detached);
    co_await read_loop(*ws, connection);

    {
      std::lock_guard lock(mutex);
      std::erase(connections, connection);
    }
    // Wakes the writer, which then ends: its queue has no registered sender left but answers
    // still in flight.
    tx.try_send(Outgoing{false, {}});
    log::info(kTarget, "window {} disconnected", label);
  }

  static awaitable<void> write_loop(std::shared_ptr<WsStream> ws, mpsc::Receiver<Outgoing> rx) {
    while (auto message = co_await rx.recv()) {
      if (message->data.empty()) break;
      ws->text(!message->binary);
      auto [ec, n] = co_await ws->async_write(asio::buffer(message->data), asio::as_tuple(use_awaitable));
      if (ec) break;
    }
    rx.close();
  }

  awaitable<void> read_loop(WsStream& ws, std::shared_ptr<Connection> connection) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(use_awaitable));
      if (ec) co_return;
      std::string data = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (ws.got_text()) {
        on_text(connection, data);
      } else {
        on_binary(connection, data);
      }
    }
  }

  commands::Responder responder(const std::shared_ptr<Connection>& connection, nlohmann::json id) {
    return [out = connection->out, id = std::move(id)](commands::Outcome outcome) mutable {
      if (!outcome) {
        out.try_send(Outgoing{false, nlohmann::json{{"id", id}, {"err", outcome.error()}}.dump()});
      } else if (auto* bytes = std::get_if<commands::Bytes>(&*outcome)) {
        out.try_send(Outgoing{true, encode_binary_frame({{"id", id}}, *bytes)});
      } else {
        nlohmann::ordered_json answer{{"id", id}, {"ok", std::get<nlohmann::ordered_json>(*outcome)}};
        out.try_send(Outgoing{false, answer.dump()});
      }
    };
  }

  void on_text(const std::shared_ptr<Connection>& connection, const std::string& data) {
    auto msg = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
    if (msg.is_discarded() || !msg.is_object()) {
      log::debug(kTarget, "ignored a malformed message from {}", connection->label);
      return;
    }
    if (auto emit_it = msg.find("emit"); emit_it != msg.end() && emit_it->is_string()) {
      auto payload = msg.value("payload", nlohmann::json());
      send({}, Outgoing{false, event_text(emit_it->get<std::string>(), payload)}, /*to_all=*/true);
      return;
    }
    auto id = msg.find("id");
    auto cmd = msg.find("cmd");
    if (id == msg.end() || !id->is_number_integer() || cmd == msg.end() || !cmd->is_string()) {
      log::debug(kTarget, "ignored a message without id and cmd from {}", connection->label);
      return;
    }
    commands::Payload payload;
    payload.body = msg.value("args", nlohmann::json::object());
    invoke(connection, *id, cmd->get<std::string>(), std::move(payload));
  }

  void on_binary(const std::shared_ptr<Connection>& connection, const std::string& data) {
    auto frame = decode_binary_frame(data);
    if (!frame) {
      log::debug(kTarget, "ignored a binary frame from {}: {}", connection->label, frame.error());
      return;
    }
    auto id = frame->header.find("id");
    auto cmd = frame->header.find("cmd");
    if (id == frame->header.end() || !id->is_number_integer() || cmd == frame->header.end() || !cmd->is_string())
      return;
    commands::Payload payload;
    payload.body = std::move(frame->body);
    if (auto headers = frame->header.find("headers"); headers != frame->header.end() && headers->is_object()) {
      for (auto& [name, value] : headers->items())
        if (value.is_string()) payload.headers.emplace_back(name, value.get<std::string>());
    }
    invoke(connection, *id, cmd->get<std::string>(), std::move(payload));
  }

  void invoke(const std::shared_ptr<Connection>& connection, nlohmann::json id, std::string cmd,
              commands::Payload payload) {
    auto respond = responder(connection, std::move(id));
    auto decision = context::authorize(context::command_permissions(), cmd,
                                       context::CallSite::local(connection->label));
    if (!decision.allowed) {
      respond(std::unexpected(decision.error));
      return;
    }
    if (!decision.own_command) {
      respond(window_operation(connection->label, cmd, payload));
      return;
    }
    auto on_unknown = respond;
    if (!dispatcher.dispatch_command(commands::Call{cmd, std::move(payload), std::move(respond)}))
      on_unknown(std::unexpected(commands::command_not_found(cmd)));
  }

  // The window operations a page may ask of the host for its own window.
  commands::Outcome window_operation(const std::string& label, std::string_view op, const commands::Payload& payload) {
    const nlohmann::json* args = payload.json();
    auto number = [&](const char* key) { return args && args->contains(key) && (*args)[key].is_number() ? (*args)[key].get<double>() : 0.0; };
    if (op == "plugin:window|show") {
      windows.show(label);
    } else if (op == "plugin:window|hide") {
      windows.hide(label);
    } else if (op == "plugin:window|close") {
      windows.request_close(label);
    } else if (op == "plugin:window|set_focus") {
      windows.focus(label);
    } else if (op == "plugin:window|set_position") {
      windows.set_position(label, number("x"), number("y"));
    } else if (op == "plugin:window|set_size") {
      windows.set_size(label, number("width"), number("height"));
    } else {
      return std::unexpected(fmt::format("{} is not available on this platform", op));
    }
    return commands::json_answer();
  }

  void stop() {
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      stopped = true;
      open.swap(connections);
    }
    if (server) server->stop_blocking(std::chrono::milliseconds(500));
    for (auto& c : open) {
      if (auto ws = c->ws.lock()) {
        asio::post(ws->get_executor(), [ws] {
          beast::error_code ignored;
          beast::get_lowest_layer(*ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        });
      }
    }
    if (!options.data_dir.empty()) remove_discovery(options.data_dir);
  }
};

std::expected<std::shared_ptr<Bridge>, std::string> Bridge::start(quorix_core::runtime::Runtime& runtime,
                                                                  commands::Dispatcher& dispatcher,
                                                                  WindowHost& windows, BridgeOptions options) {
  auto impl = std::make_shared<Impl>(runtime, dispatcher, windows, std::move(options));
  net::HttpServerOptions server_options;
  server_options.port = impl->options.port;
  server_options.body_limit = 64 * 1024;  // pages are only fetched; IPC bodies travel on the socket
  server_options.log_target = std::string(kTarget);
  std::weak_ptr<Impl> weak = impl;
  auto server = net::HttpServer::start(
      runtime.executor(),
      [weak](net::HttpExchange& ex) -> awaitable<void> {
        if (auto self = weak.lock()) co_await self->handle(ex);
      },
      server_options);
  if (!server) return std::unexpected(fmt::format("bridge: listen on 127.0.0.1: {}", server.error().message));
  impl->server = *server;
  impl->port = impl->server->port();
  windows.on_change([weak](const WindowRecord& w) {
    if (auto self = weak.lock()) self->send(w.label, Outgoing{false, event_text("window:state", to_json(w))}, false);
  });
  if (!impl->options.data_dir.empty()) {
    auto written = write_discovery(impl->options.data_dir, impl->port, impl->token);
    if (!written) {
      impl->stop();
      return std::unexpected(written.error());
    }
  }
  log::info(kTarget, "listening on http://127.0.0.1:{}", impl->port);
  return std::shared_ptr<Bridge>(new Bridge(std::move(impl)));
}

Bridge::~Bridge() { stop(); }

std::uint16_t Bridge::port() const { return impl_->port; }
const std::string& Bridge::token() const { return impl_->token; }

std::string Bridge::page_url(std::string_view label) const {
  return fmt::format("http://127.0.0.1:{}/?label={}&token={}", impl_->port, label, impl_->token);
}

std::string Bridge::login_url(std::string_view label) {
  return fmt::format("http://127.0.0.1:{}/?label={}&code={}", impl_->port, label, impl_->login_codes.issue(label));
}

void Bridge::emit(std::string_view event, const nlohmann::json& payload) {
  impl_->send({}, Outgoing{false, event_text(event, payload)}, true);
}

void Bridge::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  impl_->send(label, Outgoing{false, event_text(event, payload)}, false);
}

std::size_t Bridge::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

void Bridge::stop() { impl_->stop(); }

}  // namespace quorix_app::bridge
