#include "app/plugins/llm_proxy.hpp"

#include <algorithm>
#include <string_view>
#include <thread>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/bridge/security.hpp"
#include "core/net/http_types.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/text/bytes.hpp"
#include "core/text/percent.hpp"

namespace quorix_app::plugins::llm_proxy {

namespace net = quorix_core::net;
namespace log = quorix_core::runtime::log;
namespace text = quorix_core::text;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kLogTarget = "quorix_app::plugins::llm_proxy";

bool name_in(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view n) { return net::header_name_equal(name, n); });
}

// Hop-by-hop fields belong to one connection and never travel through a proxy.
bool hop_by_hop(std::string_view name) {
  return name_in(name, {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "te", "trailer",
                        "upgrade", "proxy-authorization", "expect"});
}

// True when `name` is listed in one of the Connection fields (also hop-by-hop).
bool named_by_connection(std::string_view name, const net::Headers& headers) {
  for (std::string_view value : headers.get_all("connection")) {
    while (!value.empty()) {
      const auto comma = value.find(',');
      std::string_view token = value.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (!token.empty() && net::header_name_equal(token, name)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// A target the relay can only read as a path under its own base: it starts with "/", has no
// "." or ".." segment (also percent-encoded) and no encoded or backward slash.
bool target_allowed(std::string_view target) {
  if (!target.starts_with('/')) return false;
  const std::string_view path = target.substr(0, target.find('?'));
  const std::string lowered = text::to_ascii_lower_bytes(path);
  if (lowered.find('\\') != std::string::npos || lowered.find("%2f") != std::string::npos ||
      lowered.find("%5c") != std::string::npos) {
    return false;
  }
  std::string_view rest = path.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    const std::string decoded = text::percent_decode_bytes(segment, text::PlusSign::Literal);
    if (decoded == "." || decoded == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

// The key from "Authorization: Bearer <key>", empty when there is none.
std::string_view presented_key(const net::Headers& headers) {
  auto value = headers.get("authorization");
  if (!value) return {};
  std::string_view v = *value;
  constexpr std::string_view kScheme = "bearer ";
  if (v.size() < kScheme.size() || !net::header_name_equal(v.substr(0, kScheme.size()), kScheme)) {
    return {};
  }
  v.remove_prefix(kScheme.size());
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  return v;
}

struct Refusal {
  int status;
  std::string_view reason;
};

std::optional<Refusal> check_caller(const ProxyState& state, const net::ServerRequest& request) {
  auto host = request.headers.get("host");
  if (!host || !bridge::host_allowed(*host, state.port.load())) return Refusal{403, "foreign Host"};
  if (request.headers.contains("origin")) return Refusal{403, "browser Origin"};
  if (!bridge::tokens_equal(state.access_key, presented_key(request.headers))) {
    return Refusal{401, "missing or wrong proxy key"};
  }
  if (!target_allowed(request.target)) return Refusal{400, "path not allowed"};
  return std::nullopt;
}

awaitable<void> answer_empty(net::HttpExchange& exchange, int status) {
  net::ServerResponse response;
  response.status = status;
  co_await exchange.respond(std::move(response));
}

net::HttpRequest upstream_request(const ProxyState& state, const net::ServerRequest& in, std::string url,
                                  const std::string& token) {
  net::HttpRequest out;
  out.method = in.method;
  out.url = std::move(url);
  for (const auto& [name, value] : in.headers) {
    if (name_in(name, {"host", "content-length", "authorization", "x-session-id"}) || hop_by_hop(name) ||
        named_by_connection(name, in.headers)) {
      continue;
    }
    out.headers.add(name, value);
  }
  out.headers.add("Authorization", "Bearer " + token);
  out.headers.add("X-Session-Id", state.session_id);
  out.body = in.body;
  // No total limit: a stream lasts as long as the relay keeps it going.
  out.timeout = std::chrono::milliseconds(0);
  return out;
}

net::Headers answer_headers(const net::Headers& upstream) {
  net::Headers out;
  for (const auto& [name, value] : upstream) {
    if (net::header_name_equal(name, "content-length") || hop_by_hop(name)) continue;
    out.add(name, value);
  }
  return out;
}

// The client of the lane whose executor runs the caller's connection: the relay's answer is
// then read on the thread that writes it to the caller.
const net::HttpClient& lane_client(const ProxyState& state, const boost::asio::any_io_executor& current) {
  auto& context = boost::asio::query(current, boost::asio::execution::context);
  for (const auto& lane : state.lanes) {
    if (&boost::asio::query(lane.executor, boost::asio::execution::context) == &context) return lane.client;
  }
  return state.lanes.front().client;
}

}  // namespace

namespace {

// Passes the relay's answer on: error statuses whole, everything else as it arrives.
awaitable<void> pass_answer(net::HttpExchange& exchange, net::HttpStream& upstream,
                            const std::string& method) {
  const int status = upstream.status();
  net::Headers headers = answer_headers(upstream.headers());

  if (status >= 400 && status <= 599) {
    auto body = co_await upstream.read_all();
    net::ServerResponse response;
    response.status = status;
    response.headers = std::move(headers);
    if (body) response.body = std::move(*body);
    // The body may quote the request; only its size goes to the log.
    log::warn(kLogTarget, "[llm_proxy] {} body: {} B", net::status_text(status), response.body.size());
    co_await exchange.respond(std::move(response));
    co_return;
  }

  // Answers that carry no body go out whole: a chunked frame would be wrong on them.
  if (method == "HEAD" || status == 204 || status == 304 || status < 200) {
    if (method == "HEAD") {
      if (auto length = upstream.headers().get("content-length")) {
        headers.add("Content-Length", std::string(*length));
      }
    }
    net::ServerResponse response;
    response.status = status;
    response.headers = std::move(headers);
    co_await exchange.respond(std::move(response));
    co_return;
  }

  auto started = co_await exchange.start_chunked(status, std::move(headers));
  if (!started) co_return;
  // Each piece goes out to the caller from the read that brought it, while this task waits: no
  // resumption of the task, no frame and no buffer of its own for a piece. Only a caller whose
  // socket is full (or gone) wakes the task.
  bool caller_gone = false;
  net::HttpStream::PieceSink pass_on = [&](std::string_view piece) {
    auto sent = exchange.try_write_chunk(piece);
    if (!sent) caller_gone = true;
    return sent.value_or(false);
  };
  for (;;) {
    auto forwarded = co_await upstream.forward(pass_on);
    if (!forwarded) {
      // The status is out already; an unfinished chunked body tells the client the truth.
      log::warn(kLogTarget, "[llm_proxy] upstream body broke off: {}", forwarded.error().message);
      co_return;
    }
    if (caller_gone) co_return;  // the client left; dropping the upstream stream ends it too
    if (*forwarded) break;
    // The caller reads slower than the relay sends: the rest of the piece goes out first, and
    // the relay's stream waits meanwhile (the client pauses it once its buffer is full).
    if (!co_await exchange.flush()) co_return;
  }
  co_await exchange.finish();
}

}  // namespace

awaitable<void> proxy_handler(const ProxyState& state, net::HttpExchange& exchange) {
  const net::ServerRequest& request = exchange.request();
  const std::string& method = request.method;

  if (auto refusal = check_caller(state, request)) {
    log::warn(kLogTarget, "[llm_proxy] {} refused: {}", method, refusal->reason);
    // A caller without the key gets no further use of its connection.
    net::ServerResponse response;
    response.status = refusal->status;
    response.close = true;
    co_await exchange.respond(std::move(response));
    co_return;
  }

  auto token = co_await state.token_provider->get_token();
  if (!token) {
    log::warn(kLogTarget, "[llm_proxy] {} get_token failed: {}", method, token.error());
    co_await answer_empty(exchange, 401);
    co_return;
  }

  const std::string& path = request.target;
  const std::string_view forwarded =
      path.starts_with("/v1/") ? std::string_view(path).substr(3) : std::string_view(path);
  const std::string url = state.relay_base + std::string(forwarded);
  log::info(kLogTarget, "[llm_proxy] → {} {} → upstream {} ({} B body) session={}", method, path, url,
            request.body.size(), state.session_id);

  net::HttpRequest outgoing = upstream_request(state, request, url, *token);
  const auto executor = co_await boost::asio::this_coro::executor;
  net::HttpClient client = lane_client(state, executor);
  auto opened = co_await client.open(std::move(outgoing));
  if (!opened) {
    log::warn(kLogTarget, "[llm_proxy] upstream request failed: {}", opened.error().message);
    co_await answer_empty(exchange, 502);
    co_return;
  }
  log::info(kLogTarget, "[llm_proxy] ← {} from {}", net::status_text(opened->status()), url);
  co_await pass_answer(exchange, *opened, method);
}

struct LlmProxy::OwnLoops {
  ~OwnLoops() {
    // The last copy going stops the proxy as stop() would: a stream still open is cut on both
    // sides while the loops still run, and its task ends there. A task left waiting on a stopped
    // loop would hold its connection, its upstream transfer and the client for ever.
    if (server) server->stop_blocking(std::chrono::milliseconds(0), std::chrono::seconds(5));
    server.reset();
    // A task that did not end in time may hold the last reference to the state, and with it the
    // clients of every loop, whose sockets and timers belong to those loops. So every loop stops
    // first, the state lets go of its clients while every loop still exists, and only then does
    // any loop (with what it still holds) go.
    for (auto& loop : loops) loop->shutdown();
    if (state) state->lanes.clear();
    state.reset();
    // The first loop goes last: the server's accepting strand belongs to it, and a connection's
    // task another loop still holds may keep the server's state, with that strand, until its
    // own loop goes.
    while (!loops.empty()) loops.pop_back();
  }

  std::vector<std::unique_ptr<quorix_core::runtime::Runtime>> loops;
  std::shared_ptr<ProxyState> state;
  std::shared_ptr<net::HttpServer> server;
};

awaitable<std::expected<LlmProxy, std::string>> LlmProxy::start(std::string relay_base,
                                                                std::shared_ptr<TokenProvider> token_provider,
                                                                std::string session_id,
                                                                ProxyOptions options) {
  std::shared_ptr<OwnLoops> own;
  if (options.executors.empty()) {
    own = std::make_shared<OwnLoops>();
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned count = options.loops > 0 ? options.loops : std::min(4u, cores);
    for (unsigned i = 0; i < count; ++i) {
      own->loops.push_back(std::make_unique<quorix_core::runtime::Runtime>("llm-proxy", 1));
      options.executors.push_back(own->loops.back()->context().get_executor());
    }
  }

  auto state = std::make_shared<ProxyState>();
  while (relay_base.ends_with('/')) relay_base.pop_back();
  state->relay_base = std::move(relay_base);
  state->session_id = std::move(session_id);
  // Each lane reaches the relay from its own executor, with its own pool of connections.
  for (const auto& executor : options.executors) {
    net::HttpClientOptions client_options;
    client_options.user_agent = "quorix-pelion-proxy";
    client_options.timeout = std::chrono::milliseconds(0);
    client_options.idle_timeout = options.upstream_idle_timeout;
    client_options.executor = executor;
    state->lanes.push_back(ProxyLane{executor, net::HttpClient(client_options)});
  }
  state->token_provider = std::move(token_provider);
  state->access_key = bridge::generate_token();
  if (own) own->state = state;

  net::HttpServerOptions server_options;
  server_options.port = 0;
  server_options.body_limit = options.body_limit;
  server_options.log_target = std::string(kLogTarget);
  server_options.connection_executors = options.executors;
  net::HttpHandler handler = [state](net::HttpExchange& exchange) { return proxy_handler(*state, exchange); };
  auto server = net::HttpServer::start(options.executors.front(), std::move(handler), server_options);
  if (!server) {
    const auto& e = server.error();
    co_return std::unexpected(
        (e.step == net::ListenError::Step::bind ? "bind 127.0.0.1:0: " : "local_addr: ") + e.message);
  }
  state->port.store((*server)->port());
  log::info(kLogTarget, "[llm_proxy] listening on 127.0.0.1:{}", (*server)->port());

  LlmProxy proxy;
  proxy.port = (*server)->port();
  proxy.key = state->access_key;
  if (own) own->server = *server;
  proxy.loops_ = std::move(own);
  proxy.server_ = std::move(*server);
  co_return proxy;
}

std::string LlmProxy::base_url() const { return "http://127.0.0.1:" + std::to_string(port); }

void LlmProxy::stop(std::chrono::milliseconds grace) {
  if (server_) server_->stop_blocking(grace);
}

}  // namespace quorix_app::plugins::llm_proxy
