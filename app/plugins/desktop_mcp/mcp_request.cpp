#include "app/plugins/desktop_mcp/mcp_request.hpp"

#include "app/context/window_table.hpp"
#include "core/serde/json_tree.hpp"

namespace quorix_app::plugins::desktop_mcp {

using Json = nlohmann::ordered_json;

namespace {

// A tools/call: the one tool and its non-empty text, or what the tool says instead.
McpRequest read_tools_call(const Json& request, McpRequest out) {
  const auto params = request.find("params");
  if (params == request.end()) {
    out.kind = McpRequest::Kind::MissingParams;
    return out;
  }
  std::string name;
  const Json* arguments = nullptr;
  if (params->is_object()) {
    if (auto n = params->find("name"); n != params->end() && n->is_string()) name = n->get<std::string>();
    if (auto a = params->find("arguments"); a != params->end()) arguments = &*a;
  }
  out.kind = McpRequest::Kind::ToolError;
  if (name != kToolName) {
    out.detail = "unknown tool: " + name;
    return out;
  }
  const Json* text = nullptr;
  if (arguments && arguments->is_object()) {
    if (auto t = arguments->find("text"); t != arguments->end() && t->is_string()) text = &*t;
  }
  if (!text) {
    out.detail = "missing 'text'";
    return out;
  }
  out.detail = text->get<std::string>();
  if (out.detail.empty()) {
    out.detail = "'text' is empty";
    return out;
  }
  out.kind = McpRequest::Kind::WriteToFocus;
  return out;
}

}  // namespace

McpRequest read_mcp_request(std::string_view body) {
  McpRequest out;
  auto parsed = quorix_core::serde::parse_ordered_json_tree(body);
  if (!parsed) {
    out.kind = McpRequest::Kind::ParseError;
    out.detail = "parse error: " + parsed.error();
    // A reply with a null id reaches no waiting call; the caller's id, when it can still be
    // read, lets the caller see the error instead of waiting for its time limit.
    if (auto top = quorix_core::serde::json_top_level_scalars(body)) {
      if (auto id = top->find("id"); id != top->end()) out.id = *id;
    }
    return out;
  }
  const Json& request = *parsed;
  // Without an id (a notification, or no object at all, a batch included) nothing is answered.
  const auto id_field = request.is_object() ? request.find("id") : request.end();
  if (!request.is_object() || id_field == request.end()) {
    out.kind = McpRequest::Kind::Notification;
    return out;
  }
  out.id = *id_field;
  std::string method;
  if (auto m = request.find("method"); m != request.end() && m->is_string()) method = m->get<std::string>();
  if (method == "initialize") {
    out.kind = McpRequest::Kind::Initialize;
    out.detail = kDefaultProtocolVersion;
    if (auto p = request.find("params"); p != request.end() && p->is_object()) {
      if (auto v = p->find("protocolVersion"); v != p->end() && v->is_string())
        out.detail = v->get<std::string>();
    }
  } else if (method == "ping") {
    out.kind = McpRequest::Kind::Ping;
  } else if (method == "tools/list") {
    out.kind = McpRequest::Kind::ToolsList;
  } else if (method == "tools/call") {
    return read_tools_call(request, std::move(out));
  } else {
    out.kind = McpRequest::Kind::UnknownMethod;
    out.detail = std::move(method);
  }
  return out;
}

Json reply_without_desktop(const McpRequest& request) {
  using Kind = McpRequest::Kind;
  switch (request.kind) {
    case Kind::ParseError:
      return rpc_failure(request.id, -32700, request.detail);
    case Kind::Initialize: {
      Json result;
      result["protocolVersion"] = request.detail;
      result["capabilities"] = Json{{"tools", Json::object()}};
      result["serverInfo"] = Json{{"name", kServerName}, {"version", context::kIdentity.version}};
      return rpc_success(request.id, std::move(result));
    }
    case Kind::Ping:
      return rpc_success(request.id, Json::object());
    case Kind::ToolsList:
      return rpc_success(request.id, Json{{"tools", tool_definitions()}});
    case Kind::ToolError:
      return rpc_success(request.id, tool_result(request.detail, true));
    case Kind::MissingParams:
      return rpc_failure(request.id, -32602, "missing params");
    case Kind::UnknownMethod:
      return rpc_failure(request.id, -32601, "method not found: " + request.detail);
    case Kind::Notification:
    case Kind::WriteToFocus:
      break;
  }
  return rpc_failure(request.id, -32603, "internal error");
}

Json rpc_success(const Json& id, Json result) {
  Json reply;
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["result"] = std::move(result);
  return reply;
}

Json rpc_failure(const Json& id, int code, std::string message) {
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

}  // namespace quorix_app::plugins::desktop_mcp
