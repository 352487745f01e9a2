#include "app/plugins/desktop_mcp/desktop_mcp.hpp"
#include "app/plugins/desktop_mcp/mcp_request.hpp"

#include <exception>
#include <optional>

#include "app/bridge/security.hpp"
#include "app/context/window_table.hpp"
#include "core/net/http_types.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serde/json_tree.hpp"
#include "core/text/utf8.hpp"

#include <fmt/format.h>

namespace quorix_app::plugins::desktop_mcp {

namespace net = quorix_core::net;
namespace log = quorix_core::runtime::log;
using boost::asio::awaitable;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kLogTarget = "quorix_app::plugins::desktop_mcp";
constexpr std::string_view kMcpPath = "/mcp";
constexpr std::string_view kHookPath = "/quorix-hook";

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

awaitable<void> answer_empty(net::HttpExchange& exchange, int status) {
  net::ServerResponse response;
  response.status = status;
  co_await exchange.respond(std::move(response));
}

awaitable<void> answer_json(net::HttpExchange& exchange, const Json& reply) {
  net::ServerResponse response;
  response.status = 200;
  response.headers.add("Content-Type", "application/json");
  response.body = compact(reply);
  co_await exchange.respond(std::move(response));
}

// "application/json", any case, with or without parameters.
bool json_content_type(const net::Headers& headers) {
  auto value = headers.get("content-type");
  if (!value) return false;
  std::string_view type = *value;
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return net::header_name_equal(type, "application/json");
}

struct Refusal {
  int status;
  std::string_view reason;
};

// The checks that keep the server to its one client, before any route runs.
std::optional<Refusal> check_caller(const RouterState& state, const net::ServerRequest& request) {
  auto host = request.headers.get("host");
  if (!host || !bridge::host_allowed(*host, state.port.load())) return Refusal{403, "foreign Host"};
  if (auto origin = request.headers.get("origin");
      origin && !bridge::origin_allowed(*origin, state.port.load())) {
    return Refusal{403, "foreign Origin"};
  }
  const auto token = bridge::query_param(request.query, "token");
  if (!token || !bridge::tokens_equal(state.token, *token)) return Refusal{401, "missing or wrong token"};
  return std::nullopt;
}

// What capture and insertion gave, as the tool's result.
Json dispatch_tool(const std::expected<InsertOutcome, InsertError>& written) {
  if (written) return tool_result(fmt::format("written ({})", input::to_string(*written)), false);
  return tool_result("write_to_focus failed: " + written.error().display(), true);
}

std::expected<InsertOutcome, InsertError> write_to_focus(FocusWriter& writer, const std::string& text) {
  std::optional<quorix_core::context::AppContext> context;
  try {
    context = writer.capture_context();
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "[desktop_mcp] capture_context failed: {}", e.what());
  }
  try {
    return writer.insert_text(text, context ? &*context : nullptr);
  } catch (const std::exception& e) {
    return std::unexpected(InsertError{e.what()});
  }
}

awaitable<void> handle_post(const RouterState& state, net::HttpExchange& exchange) {
  McpRequest request = read_mcp_request(exchange.request().body);
  if (request.kind == McpRequest::Kind::Notification) {
    co_await answer_empty(exchange, 202);
    co_return;
  }
  if (request.kind != McpRequest::Kind::WriteToFocus) {
    co_await answer_json(exchange, reply_without_desktop(request));
    co_return;
  }
  // Capture and insertion block: they run on the pool, never on the connection's strand.
  auto* pool = state.blocking ? state.blocking : &quorix_core::runtime::blocking_pool();
  auto run = pool->run(
      [writer = state.writer, value = std::move(request.detail)] { return write_to_focus(*writer, value); });
  const auto written = co_await std::move(run);
  co_await answer_json(exchange, rpc_success(request.id, dispatch_tool(written)));
}

awaitable<void> handle_quorix_hook(const RouterState& state, net::HttpExchange& exchange) {
  auto parsed = quorix_core::serde::parse_ordered_json_tree(exchange.request().body);
  if (!parsed) {
    co_await answer_empty(exchange, 400);
    co_return;
  }
  const Json& report = *parsed;
  const auto field = [&](std::string_view key) -> Json {
    if (!report.is_object()) return nullptr;
    auto it = report.find(key);
    return it == report.end() ? Json(nullptr) : *it;
  };
  const Json task_id = field("task_id");
  // Only nested agents' calls: the main agent's arrive as session updates already.
  if (!task_id.is_string() || !task_id.get_ref<const std::string&>().starts_with("sa-")) {
    co_await answer_empty(exchange, 202);
    co_return;
  }
  const auto session_id = state.active_session ? state.active_session() : std::nullopt;
  if (!session_id) {
    co_await answer_empty(exchange, 202);
    co_return;
  }
  const Json event = field("event");
  Json payload;
  payload["kind"] = "subagent_tool";
  payload["session_id"] = *session_id;
  payload["subagent_id"] = task_id;
  payload["phase"] = event.is_string() ? event : Json("");
  payload["tool_name"] = field("tool_name");
  payload["tool_call_id"] = field("tool_call_id");
  payload["duration_ms"] = field("duration_ms");
  try {
    state.app.emit_event(kSubagentUpdateEvent, payload);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "[desktop_mcp] emit subagent_tool failed: {}", e.what());
  }
  co_await answer_empty(exchange, 202);
}

}  // namespace

awaitable<void> handle_request(const RouterState& state, net::HttpExchange& exchange) {
  const net::ServerRequest& request = exchange.request();
  if (auto refusal = check_caller(state, request)) {
    log::warn(kLogTarget, "[desktop_mcp] {} refused: {}", request.method, refusal->reason);
    // A caller that is not the runtime gets no further use of its connection.
    net::ServerResponse response;
    response.status = refusal->status;
    response.close = true;
    co_await exchange.respond(std::move(response));
    co_return;
  }
  const bool mcp = request.path == kMcpPath;
  if (!mcp && request.path != kHookPath) {
    co_await answer_empty(exchange, 404);
    co_return;
  }
  if (request.method != "POST") {
    co_await answer_empty(exchange, 405);  // GET /mcp included: this server opens no event stream
    co_return;
  }
  if (!json_content_type(request.headers)) {
    co_await answer_empty(exchange, 415);
    co_return;
  }
  if (!quorix_core::text::is_valid_utf8(request.body)) {
    co_await answer_empty(exchange, 400);
    co_return;
  }
  if (mcp) {
    co_await handle_post(state, exchange);
  } else {
    co_await handle_quorix_hook(state, exchange);
  }
}

std::expected<std::shared_ptr<DesktopMcp>, std::string> DesktopMcp::start(AppHandle app,
                                                                          DesktopMcpOptions options) {
  auto state = std::make_shared<RouterState>();
  state->app = std::move(app);
  state->writer = options.writer ? std::move(options.writer) : desktop_focus_writer();
  state->blocking = options.blocking;
  state->active_session = std::move(options.active_session);
  state->token = bridge::generate_token();

  net::HttpServerOptions server_options;
  server_options.port = 0;
  server_options.body_limit = kBodyLimit;
  server_options.log_target = std::string(kLogTarget);
  auto executor =
      options.executor ? options.executor : quorix_core::runtime::app_runtime().context().get_executor();
  // Until the port is filled in every Host is refused; the address is handed out only after
  // this returns.
  net::HttpHandler handler = [state](net::HttpExchange& exchange) {
    return handle_request(*state, exchange);
  };
  auto server = net::HttpServer::start(executor, std::move(handler), server_options);
  if (!server) {
    const auto& e = server.error();
    return std::unexpected((e.step == net::ListenError::Step::bind ? "bind 127.0.0.1:0: " : "local_addr: ") +
                           e.message);
  }
  state->port.store((*server)->port());
  log::info(kLogTarget, "[desktop_mcp] listening on 127.0.0.1:{}/mcp + /quorix-hook", (*server)->port());

  auto mcp = std::make_shared<DesktopMcp>();
  mcp->port_ = (*server)->port();
  mcp->token_ = state->token;
  mcp->server_ = std::move(*server);
  return mcp;
}

std::string DesktopMcp::mcp_url() const {
  return fmt::format("http://127.0.0.1:{}/mcp?token={}", port_, token_);
}

void DesktopMcp::stop() {
  if (server_) server_->stop_blocking(std::chrono::milliseconds(0));
}

}  // namespace quorix_app::plugins::desktop_mcp
