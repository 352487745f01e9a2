#include "app/bridge/bridge.hpp"

#include <cmath>
#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>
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
#include "app/bridge/io_thread.hpp"
#include "app/bridge/login_code.hpp"
#include "app/bridge/message.hpp"
#include "app/bridge/renewal.hpp"
#include "app/bridge/security.hpp"
#include "app/framework/window_host.hpp"
#include "app/framework/call.hpp"
#include "app/context/embedded_files.hpp"
#include "app/context/permissions.hpp"
#include "app/context/window_table.hpp"
#include "core/net/http_server.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serde/json_write.hpp"

namespace quorix_app::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = quorix_core::net;
namespace log = quorix_core::runtime::log;
namespace serde = quorix_core::serde;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr std::string_view kBridgeLog = "quorix_app::bridge";
// One read appends at most this much, so an oversize text message is noticed early.
constexpr std::size_t kReadPiece = 256 * 1024;

// Pages never get compression, so the stream is built without permessage-deflate.
using WsStream = websocket::stream<asio::ip::tcp::socket, false>;

struct Outgoing {
  bool binary = false;
  std::string data;
};

// `{"event": "<name>", "payload": ...}`; text that is not UTF-8 travels as U+FFFD.
template <typename Json>
std::string event_text(std::string_view event, const Json& payload) {
  std::string out = "{\"event\":";
  serde::append_json_string(out, event);
  out += ",\"payload\":";
  out += serde::dump_json(payload);
  out += '}';
  return out;
}

// `{"id": n, "ok": ...}` or `{"id": n, "err": "..."}`, written straight into one text.
std::string answer_text(std::int64_t id, const ipc::Outcome& outcome) {
  std::string out = fmt::format("{{\"id\":{},", id);
  if (outcome) {
    out += "\"ok\":";
    out += serde::dump_json(std::get<nlohmann::ordered_json>(*outcome));
  } else {
    out += "\"err\":";
    serde::append_json_string(out, outcome.error());
  }
  out += '}';
  return out;
}

net::ServerResponse plain(int status, std::string body) {
  net::ServerResponse r;
  r.status = status;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

// A caller refused for who it is gets no further use of its connection.
net::ServerResponse refused(int status, std::string body) {
  auto r = plain(status, std::move(body));
  r.close = true;
  return r;
}

// One page's IPC socket and what waits to be written to it.
//
// The socket lives on the page's own I/O thread. Answers come from any thread (sync commands
// on that thread, async ones from their tasks, events from anywhere); each is queued and, when
// no write is running, written at once when the sender is the page's thread, else handed to it.
// One write runs at a time; its completion takes the next message. A page that stops reading
// fills its queue and is closed: its memory stays bounded and the other pages go on.
//
// Nothing is handed to the thread once the connection is closed, and the session closes it
// before it lets the thread end: work handed over is always run.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(std::string l, std::shared_ptr<IoThread> t, std::shared_ptr<WsStream> s, const BridgeOptions& o)
      : label(std::move(l)),
        thread(std::move(t)),
        ws(std::move(s)),
        max_messages(o.max_queued_messages),
        max_bytes(o.max_queued_bytes) {}

  const std::string label;
  const std::shared_ptr<IoThread> thread;
  std::shared_ptr<WsStream> ws;  // used on the thread only; gone once the session is over
  const std::size_t max_messages;
  const std::size_t max_bytes;

  std::mutex mutex;
  std::deque<Outgoing> queue;  // the front is being written while `writing`
  std::size_t queued_bytes = 0;
  bool writing = false;
  bool closed = false;
  bool shut = false;  // the socket's shutdown was handed to the thread

  void send(Outgoing message) {
    bool write_here = false;
    bool overflow = false;
    std::size_t waiting = 0;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      // The budget is for what waits behind the message being written: one answer larger than
      // the budget (a recording read back whole) still goes out to a page that reads.
      const std::size_t in_flight = writing && !queue.empty() ? queue.front().data.size() : 0;
      const std::size_t behind = queued_bytes - in_flight;
      if (queue.size() >= max_messages || (behind > 0 && behind + message.data.size() > max_bytes)) {
        closed = true;
        overflow = true;
        waiting = queue.size();
      } else {
        queued_bytes += message.data.size();
        queue.push_back(std::move(message));
        if (!std::exchange(writing, true)) {
          if (thread->running_in_this_thread())
            write_here = true;
          else
            asio::post(thread->executor(), [self = shared_from_this()] { self->write_front(); });
        }
      }
    }
    if (overflow) {
      log::warn(kBridgeLog, "window {} does not read its messages ({} waiting); closing its connection",
                label, waiting);
      close();
    } else if (write_here) {
      write_front();
    }
  }

  // Ends the socket on its thread; the read and any write then fail and end. Idempotent.
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    if (std::exchange(shut, true)) return;
    asio::post(thread->executor(), [self = shared_from_this()] {
      if (!self->ws) return;
      beast::error_code ignored;
      self->ws->next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      self->ws->next_layer().close(ignored);
    });
  }

  // On the thread, once the session is over and the connection closed. The stream's idle timer
  // would otherwise keep the thread for minutes, and a connection may be held much longer by
  // an async command that has yet to answer.
  void release_stream() { ws.reset(); }

 private:
  // On the connection's thread.
  void write_front() {
    const Outgoing* next = nullptr;
    {
      std::lock_guard lock(mutex);
      if (closed) {
        drop_queue();
        return;
      }
      next = &queue.front();  // a deque keeps its elements in place while others are added
    }
    ws->text(!next->binary);
    // The completion runs on the thread, never inside async_write itself.
    ws->async_write(asio::buffer(next->data), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      {
        std::lock_guard lock(self->mutex);
        self->queued_bytes -= self->queue.front().data.size();
        self->queue.pop_front();
        if (ec) self->closed = true;
        if (self->closed || self->queue.empty()) {
          if (self->closed) self->drop_queue();
          self->writing = false;
          return;
        }
      }
      self->write_front();
    });
  }

  // With the mutex held.
  void drop_queue() {
    queue.clear();
    queued_bytes = 0;
    writing = false;
  }
};

}  // namespace

struct Bridge::Impl : std::enable_shared_from_this<Impl> {
  quorix_core::runtime::Runtime& runtime;
  ipc::CallHandler& dispatcher;
  WindowHost& windows;
  BridgeOptions options;
  std::string token;
  LoginCodes login_codes;
  RenewalChallenges challenges;
  RenewalKeys renewal;  // complete once the server listens
  std::shared_ptr<net::HttpServer> server;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  std::vector<std::shared_ptr<Connection>> connections;  // past their handshake: events reach them
  std::vector<std::shared_ptr<Connection>> sessions;     // every page socket, handshakes included
  // The thread of every page socket, including sessions that are over but still ending.
  std::vector<std::weak_ptr<IoThread>> threads;
  bool stopped = false;

  Impl(quorix_core::runtime::Runtime& rt, ipc::CallHandler& d, WindowHost& w, BridgeOptions o)
      : runtime(rt), dispatcher(d), windows(w), options(std::move(o)), token(generate_token()) {}

  void send(std::string_view label, const std::string& text, bool to_all) {
    std::vector<std::shared_ptr<Connection>> targets;
    {
      std::lock_guard lock(mutex);
      for (auto& c : connections)
        if (to_all || c->label == label) targets.push_back(c);
    }
    for (auto& c : targets) c->send(Outgoing{false, text});
  }

  awaitable<void> handle(net::HttpExchange& ex) {
    const auto& req = ex.request();
    auto host = req.headers.get("Host");
    if (!host || !host_allowed(*host, port)) {
      auto answer = refused(403, "forbidden host");
      co_await ex.respond(std::move(answer));
      co_return;
    }
    if (auto renewed = answer_renewal(challenges, renewal, req)) {
      auto answer = std::move(*renewed);
      co_await ex.respond(std::move(answer));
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
      auto answer = plain(405, "method not allowed");
      co_await ex.respond(std::move(answer));
      co_return;
    }
    auto asset = context::resolve_frontend_path(context::embedded_frontend(), req.target);
    if (!asset) {
      auto answer = plain(404, "not found");
      co_await ex.respond(std::move(answer));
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
      auto answer = refused(400, "expected a WebSocket upgrade");
      co_await ex.respond(std::move(answer));
      co_return;
    }
    if (!refusal.empty()) {
      log::warn(kBridgeLog, "refused IPC connection: {}", refusal);
      auto answer = refused(403, refusal);
      co_await ex.respond(std::move(answer));
      co_return;
    }
    auto taken = ex.take_connection();
    if (!taken) co_return;
    if (!taken->buffered.empty()) co_return;  // a client may not send before the handshake answer
    // The page's socket moves to a thread of its own.
    auto thread = IoThread::start(fmt::format("bridge connection of {}", label));
    boost::system::error_code ec;
    const auto native = taken->socket.release(ec);
    asio::ip::tcp::socket socket(thread->context());
    if (!ec) socket.assign(asio::ip::tcp::v4(), native, ec);
    if (ec) {
      log::warn(kBridgeLog, "IPC connection of {} could not be handed over: {}", label, ec.message());
      thread->finish();
      co_return;
    }
    auto connection =
        std::make_shared<Connection>(label, thread, std::make_shared<WsStream>(std::move(socket)), options);
    {
      std::lock_guard lock(mutex);
      if (stopped) {
        connection->close();
        thread->finish();
        co_return;
      }
      sessions.push_back(connection);
      std::erase_if(threads, [](const std::weak_ptr<IoThread>& t) { return t.expired(); });
      threads.push_back(thread);
    }
    asio::co_spawn(thread->executor(), session(connection, std::move(taken->request)),
                   [thread, label](std::exception_ptr error) {
                     if (error)
                       quorix_core::runtime::report_task_failure("bridge session of " + label, error);
                     thread->finish();
                   });
  }

  awaitable<void> session(std::shared_ptr<Connection> connection, net::ServerRequest request) {
    auto self = shared_from_this();
    auto& ws = *connection->ws;
    http::request<http::empty_body> handshake{http::verb::get, request.target, 11};
    for (const auto& [name, value] : request.headers) handshake.insert(name, value);
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(std::max(options.max_text_message, options.max_binary_message));
    bool accepted = false;
    try {
      co_await ws.async_accept(handshake, use_awaitable);
      accepted = true;
    } catch (const std::exception& e) {
      log::warn(kBridgeLog, "IPC handshake with {} failed: {}", connection->label, e.what());
    }
    if (accepted) {
      {
        std::lock_guard lock(mutex);
        if (!stopped) connections.push_back(connection);
        accepted = !stopped;
      }
    }
    if (accepted) {
      log::info(kBridgeLog, "window {} connected", connection->label);
      if (auto record = windows.get(connection->label))
        connection->send(Outgoing{false, event_text("window:state", to_json(*record))});
      co_await read_loop(ws, connection);
    }

    {
      std::lock_guard lock(mutex);
      std::erase(connections, connection);
      std::erase(sessions, connection);
    }
    connection->close();
    connection->release_stream();
    if (accepted) log::info(kBridgeLog, "window {} disconnected", connection->label);
  }

  awaitable<void> read_loop(WsStream& ws, std::shared_ptr<Connection> connection) {
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      // The first piece shows whether this is a text message (small) or a raw body (large).
      std::size_t limit = 0;
      for (;;) {
        auto [ec, n] = co_await ws.async_read_some(buffer, kReadPiece, asio::as_tuple(use_awaitable));
        if (ec) co_return;
        if (limit == 0) limit = ws.got_text() ? options.max_text_message : options.max_binary_message;
        if (buffer.size() > limit) {
          log::warn(kBridgeLog, "window {} sent a {} message over {} bytes; closing its connection",
                    connection->label, ws.got_text() ? "text" : "binary", limit);
          co_return;
        }
        if (ws.is_message_done()) break;
      }
      const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (ws.got_text()) {
        on_text(connection, data);
      } else {
        on_binary(connection, buffer);
      }
      // A large raw body should not keep its buffer for the rest of the page's life.
      if (buffer.capacity() > kReadPiece) buffer.shrink_to_fit();
    }
  }

  // The answer to one call reaches its page whatever happens; the text itself cannot fail.
  static ipc::Responder responder(const std::shared_ptr<Connection>& connection, std::int64_t id) {
    return [connection, id](ipc::Outcome outcome) {
      if (outcome) {
        if (auto* bytes = std::get_if<ipc::Bytes>(&*outcome)) {
          connection->send(Outgoing{true, encode_binary_frame({{"id", id}}, *bytes)});
          return;
        }
      }
      connection->send(Outgoing{false, answer_text(id, outcome)});
    };
  }

  void on_text(const std::shared_ptr<Connection>& connection, std::string_view data) {
    act_on(connection, read_text_message(data));
  }

  void on_binary(const std::shared_ptr<Connection>& connection, beast::flat_buffer& buffer) {
    const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    auto message = read_binary_message(data);
    // The body was copied out: its read buffer goes before the command starts on another thread.
    buffer.clear();
    buffer.shrink_to_fit();
    act_on(connection, std::move(message));
  }

  void act_on(const std::shared_ptr<Connection>& connection, PageMessage message) {
    if (auto* call = std::get_if<Invoke>(&message)) {
      invoke(connection, call->id, std::move(call->cmd), std::move(call->payload));
    } else if (auto* emit = std::get_if<Emit>(&message)) {
      send({}, event_text(emit->event, emit->payload), /*to_all=*/true);
    } else {
      auto& refusal = std::get<Refusal>(message);
      if (refusal.id) {
        responder(connection, *refusal.id)(std::unexpected(std::move(refusal.reason)));
      } else {
        log::warn(kBridgeLog, "ignored a message from {}: {}", connection->label, refusal.reason);
      }
    }
  }

  void invoke(const std::shared_ptr<Connection>& connection, std::int64_t id, std::string cmd,
              ipc::Payload payload) {
    auto respond = responder(connection, id);
    try {
      auto decision = context::authorize(context::command_permissions(), cmd,
                                         context::CallSite::local(connection->label));
      if (!decision.allowed) {
        respond(std::unexpected(decision.error));
        return;
      }
      if (!decision.own_command) {
        // Host operations carry small arguments: the copy keeps them for the window host.
        if (options.host_operations &&
            options.host_operations->dispatch_command(ipc::Call{cmd, payload, respond}))
          return;
        respond(window_operation(connection->label, cmd, payload));
        return;
      }
      if (!dispatcher.dispatch_command(ipc::Call{cmd, std::move(payload), respond}))
        respond(std::unexpected(ipc::command_not_found(cmd)));
    } catch (const std::exception& e) {
      // The dispatcher answers what its commands throw; this is only what fails around them.
      respond(std::unexpected(fmt::format("{} failed: {}", cmd, e.what())));
    }
  }

  // The window operations a page may ask of the host for its own window.
  ipc::Outcome window_operation(const std::string& label, std::string_view op, const ipc::Payload& payload) {
    const nlohmann::json* args = payload.json();
    auto flag = [&](const char* key) {
      if (!args || !args->is_object()) return false;
      auto it = args->find(key);
      return it != args->end() && it->is_boolean() && it->get<bool>();
    };
    // The framework's own argument shapes: {"value": {"Logical"|"Physical": {x, y}}} or flat.
    auto pair = [&](const char* a, const char* b) {
      const nlohmann::json* from = args && args->is_object() ? args : nullptr;
      if (from) {
        if (auto v = from->find("value"); v != from->end() && v->is_object()) {
          from = &*v;
          for (const char* unit : {"Logical", "Physical"})
            if (auto u = from->find(unit); u != from->end() && u->is_object()) from = &*u;
        }
      }
      auto read = [&](const char* key) {
        if (!from) return 0.0;
        auto it = from->find(key);
        return it != from->end() && it->is_number() ? it->get<double>() : 0.0;
      };
      return std::pair{read(a), read(b)};
    };
    auto record = windows.get(label);
    if (!record) return std::unexpected(fmt::format("window not found: {}", label));
    const double scale = windows.scale_factor(label);
    if (op == "plugin:window|show") {
      windows.show(label);
    } else if (op == "plugin:window|hide") {
      windows.hide(label);
    } else if (op == "plugin:window|close") {
      windows.request_close(label);
    } else if (op == "plugin:window|set_focus") {
      windows.focus(label);
    } else if (op == "plugin:window|unminimize") {
      windows.unminimize(label);
    } else if (op == "plugin:window|center") {
      windows.center(label);
    } else if (op == "plugin:window|start_dragging") {
      windows.start_dragging(label);
    } else if (op == "plugin:window|set_position") {
      auto [x, y] = pair("x", "y");
      windows.set_position(label, x, y);
    } else if (op == "plugin:window|set_size") {
      auto [w, h] = pair("width", "height");
      windows.set_size(label, w, h);
    } else if (op == "plugin:window|set_always_on_top") {
      windows.set_always_on_top(label, flag("value"));
    } else if (op == "plugin:window|set_ignore_cursor_events") {
      windows.set_ignore_cursor_events(label, flag("value"));
    } else if (op == "plugin:window|set_title") {
      std::string title;
      if (args && args->is_object())
        if (auto it = args->find("value"); it != args->end() && it->is_string())
          title = it->get<std::string>();
      windows.set_title(label, std::move(title));
    } else if (op == "plugin:window|title") {
      return ipc::json_answer(record->title);
    } else if (op == "plugin:window|scale_factor") {
      return ipc::json_answer(scale);
    } else if (op == "plugin:window|outer_position" || op == "plugin:window|inner_position") {
      // Physical pixels, as the framework answers them.
      return ipc::json_answer(nlohmann::ordered_json{{"x", std::lround(record->x.value_or(0) * scale)},
                                                     {"y", std::lround(record->y.value_or(0) * scale)}});
    } else if (op == "plugin:window|outer_size" || op == "plugin:window|inner_size") {
      return ipc::json_answer(nlohmann::ordered_json{{"width", std::lround(record->width * scale)},
                                                     {"height", std::lround(record->height * scale)}});
    } else if (op == "plugin:window|is_visible") {
      return ipc::json_answer(record->visible);
    } else if (op == "plugin:window|is_focused") {
      return ipc::json_answer(record->focused);
    } else if (op == "plugin:window|is_always_on_top") {
      return ipc::json_answer(record->always_on_top);
    } else if (op == "plugin:window|is_decorated") {
      return ipc::json_answer(record->decorations);
    } else if (op == "plugin:window|is_resizable") {
      return ipc::json_answer(record->resizable);
    } else {
      return std::unexpected(fmt::format("{} is not available on this platform", op));
    }
    return ipc::json_answer();
  }

  void stop() {
    std::vector<std::shared_ptr<Connection>> open;
    std::vector<std::weak_ptr<IoThread>> running;
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      stopped = true;
      open.swap(sessions);
      running.swap(threads);
      connections.clear();
    }
    const auto deadline = std::chrono::steady_clock::now() + options.stop_limit;
    // Let go here, while its runtime surely lives: a page's thread that is let go below may hold
    // this object past the runtime's end.
    if (auto listening = std::exchange(server, nullptr);
        listening && !listening->stop_blocking(options.stop_limit / 4, options.stop_limit / 4))
      log::warn(kBridgeLog, "the server's tasks did not end within {} ms; stopping without them",
                options.stop_limit.count());
    for (auto& c : open) c->close();
    // Each page's thread ends once its socket is closed and its last command has returned; one
    // still busy is let go (the page is stopping the bridge from its own thread, or a command
    // blocks).
    open.clear();
    std::size_t busy = 0;
    for (auto& weak : running) {
      auto thread = weak.lock();
      if (!thread || thread->running_in_this_thread()) continue;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (!thread->wait_ended(std::max(left, std::chrono::milliseconds(0)))) ++busy;
    }
    if (busy > 0)
      log::warn(kBridgeLog, "{} page connection(s) did not end within {} ms; stopping without them", busy,
                options.stop_limit.count());
    if (!options.data_dir.empty()) remove_discovery(options.data_dir);
  }
};

std::expected<std::shared_ptr<Bridge>, std::string> Bridge::start(quorix_core::runtime::Runtime& runtime,
                                                                  ipc::CallHandler& dispatcher,
                                                                  WindowHost& windows,
                                                                  BridgeOptions options) {
  auto impl = std::make_shared<Impl>(runtime, dispatcher, windows, std::move(options));
  const auto& data_dir = impl->options.data_dir;
  if (!data_dir.empty()) impl->renewal.previous = read_renewal_record(data_dir);
  impl->renewal.token = impl->token;
  impl->renewal.key = generate_token();
  net::HttpServerOptions server_options;
  server_options.port = impl->options.port;
  server_options.body_limit = 64 * 1024;  // pages are only fetched; IPC bodies travel on the socket
  server_options.log_target = std::string(kBridgeLog);
  std::weak_ptr<Impl> weak = impl;
  auto listen = [&](std::uint16_t port) {
    server_options.port = port;
    // Each page gets a strand of its own over the whole pool.
    return net::HttpServer::start(
        runtime.context().get_executor(),
        [weak](net::HttpExchange& ex) -> awaitable<void> {
          if (auto self = weak.lock()) co_await self->handle(ex);
        },
        server_options);
  };
  // The previous run's port first, where the pages that outlived it look for the bridge; when
  // another program holds it, any free port.
  const auto& previous = impl->renewal.previous;
  const bool prefer_previous = impl->options.port == 0 && previous;
  auto server = listen(prefer_previous ? previous->port : impl->options.port);
  if (!server && prefer_previous) {
    log::info(kBridgeLog, "the previous port {} is taken; pages opened before must be opened again",
              previous->port);
    server = listen(0);
  }
  if (!server) return std::unexpected(fmt::format("bridge: listen on 127.0.0.1: {}", server.error().message));
  impl->server = *server;
  impl->port = impl->server->port();
  impl->renewal.port = impl->port;
  if (!data_dir.empty()) {
    if (auto kept = write_renewal_record(data_dir, {impl->port, impl->renewal.key}); !kept)
      log::warn(kBridgeLog, "pages will not reconnect after a restart: {}", kept.error());
  }
  windows.on_change([weak](const WindowRecord& w) {
    if (auto self = weak.lock()) self->send(w.label, event_text("window:state", to_json(w)), false);
  });
  if (!impl->options.data_dir.empty()) {
    auto written = write_discovery(impl->options.data_dir, impl->port, impl->token);
    if (!written) {
      impl->stop();
      return std::unexpected(written.error());
    }
  }
  log::info(kBridgeLog, "listening on http://127.0.0.1:{}", impl->port);
  return std::shared_ptr<Bridge>(new Bridge(std::move(impl)));
}

Bridge::~Bridge() { stop(); }

std::uint16_t Bridge::port() const { return impl_->port; }
const std::string& Bridge::token() const { return impl_->token; }

std::string Bridge::page_url(std::string_view label) const {
  return fmt::format("http://127.0.0.1:{}/?label={}&token={}", impl_->port, label, impl_->token);
}

std::string Bridge::login_url(std::string_view label) {
  return fmt::format("http://127.0.0.1:{}/?label={}&code={}", impl_->port, label,
                     impl_->login_codes.issue(label));
}

void Bridge::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  impl_->send({}, event_text(event, payload), true);
}

void Bridge::emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) {
  impl_->send(label, event_text(event, payload), false);
}

std::size_t Bridge::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

void Bridge::stop() { impl_->stop(); }

}  // namespace quorix_app::bridge
