#include "app/plugins/desktop_mcp/desktop_mcp.hpp"

#include <exception>
#include <optional>

#include "app/bridge/security.hpp"
#include "app/commands/pelion/active_session.hpp"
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

Json success(const Json& id, Json result) {
  Json reply;
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["result"] = std::move(result);
  return reply;
}

Json failure(const Json& id, int code, std::string message) {
  Json reply;
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["error"] = Json{{"code", code}, {"message", std::move(message)}};
  return reply;
}

Json tool_result(std::string text, bool is_error) {
  Json result;
  result["content"] = Json::array({Json{{"type", "text"}, {"text", std::move(text)}}});
  result["isError"] = is_error;
  return result;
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

awaitable<Json> handle_tools_call(const RouterState& state, const Json& id, const Json& request) {
  const auto params = request.find("params");
  if (params == request.end()) co_return failure(id, -32602, "missing params");
  std::string name;
  Json arguments;
  if (params->is_object()) {
    if (auto n = params->find("name"); n != params->end() && n->is_string()) name = n->get<std::string>();
    if (auto a = params->find("arguments"); a != params->end()) arguments = *a;
  }
  if (name != kToolName) co_return success(id, tool_result("unknown tool: " + name, true));

  const Json* text = nullptr;
  if (arguments.is_object()) {
    if (auto t = arguments.find("text"); t != arguments.end() && t->is_string()) text = &*t;
  }
  if (!text) co_return success(id, tool_result("missing 'text'", true));
  std::string value = text->get<std::string>();
  if (value.empty()) co_return success(id, tool_result("'text' is empty", true));

  // Capture and insertion block: they run on the pool, never on the connection's strand.
  auto* pool = state.blocking ? state.blocking : &quorix_core::runtime::blocking_pool();
  auto run =
      pool->run([writer = state.writer, value = std::move(value)] { return write_to_focus(*writer, value); });
  const auto written = co_await std::move(run);
  co_return success(id, dispatch_tool(written));
}

awaitable<void> handle_post(const RouterState& state, net::HttpExchange& exchange) {
  auto parsed = quorix_core::serde::parse_ordered_json_tree(exchange.request().body);
  if (!parsed) {
    co_await answer_json(exchange, failure(nullptr, -32700, "parse error: " + parsed.error()));
    co_return;
  }
  const Json& request = *parsed;
  // Without an id (a notification, or no object at all, a batch included) nothing is answered.
  const auto id_field = request.is_object() ? request.find("id") : request.end();
  if (!request.is_object() || id_field == request.end()) {
    co_await answer_empty(exchange, 202);
    co_return;
  }
  const Json& id = *id_field;
  std::string method;
  if (auto m = request.find("method"); m != request.end() && m->is_string()) method = m->get<std::string>();

  Json reply;
  if (method == "initialize") {
    std::string version(kDefaultProtocolVersion);
    if (auto p = request.find("params"); p != request.end() && p->is_object()) {
      if (auto v = p->find("protocolVersion"); v != p->end() && v->is_string())
        version = v->get<std::string>();
    }
    Json result;
    result["protocolVersion"] = version;
    result["capabilities"] = Json{{"tools", Json::object()}};
    result["serverInfo"] = Json{{"name", kServerName}, {"version", context::kIdentity.version}};
    reply = success(id, std::move(result));
  } else if (method == "ping") {
    reply = success(id, Json::object());
  } else if (method == "tools/list") {
    reply = success(id, Json{{"tools", tool_definitions()}});
  } else if (method == "tools/call") {
    auto call = handle_tools_call(state, id, request);
    reply = co_await std::move(call);
  } else {
    reply = failure(id, -32601, "method not found: " + method);
  }
  co_await answer_json(exchange, reply);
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
  const auto session_id = commands::pelion::runtime::current_session_id();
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

Json tool_definitions() {
  Json text;
  text["type"] = "string";
  text["description"] = "要写入的纯文本。";
  Json schema;
  schema["type"] = "object";
  schema["properties"] = Json{{"text", std::move(text)}};
  schema["required"] = Json::array({"text"});
  Json tool;
  tool["name"] = kToolName;
  tool["description"] =
      "把文本写入当前焦点位置：有选中文本则替换选中，无选中则在光标处插入。自动兼容浏览器 / Electron"
      "（走剪贴板粘贴）与原生输入框（AX 直写）。用于改写/翻译后替换选中、或向窗口写入新生成的内容。";
  tool["inputSchema"] = std::move(schema);
  return Json::array({std::move(tool)});
}

awaitable<void> handle_request(const RouterState& state, net::HttpExchange& exchange) {
  const net::ServerRequest& request = exchange.request();
  if (auto refusal = check_caller(state, request)) {
    log::warn(kLogTarget, "[desktop_mcp] {} refused: {}", request.method, refusal->reason);
    co_await answer_empty(exchange, refusal->status);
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
