#pragma once
// What a JSON-RPC request to the desktop tool server asks, read from its body alone, and the
// replies that need no desktop work. The server checks the caller first; this reads whatever
// bytes that caller sent, so nothing here throws or trusts the shape of the body.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorix_app::plugins::desktop_mcp {

inline constexpr std::string_view kServerName = "quorix-desktop";
inline constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";
inline constexpr std::string_view kToolName = "write_to_focus";

struct McpRequest {
  enum class Kind {
    ParseError,    // not JSON (or nested too deep): answered with -32700 and the id when
                   // it can still be read, else null
    Notification,  // no id, or not an object at all (a batch included): nothing is answered
    Initialize,    // detail: the protocol version to answer with
    Ping,
    ToolsList,
    WriteToFocus,   // detail: the text to type, never empty
    ToolError,      // a tools/call the tool refuses; detail: the tool's error text
    MissingParams,  // a tools/call without params
    UnknownMethod,  // detail: the method as sent ("" when absent or not a string)
  };
  Kind kind = Kind::ParseError;
  nlohmann::ordered_json id;  // as the request sent it; null when unreadable
  std::string detail;
};

McpRequest read_mcp_request(std::string_view body);

// The whole reply to every kind but Notification and WriteToFocus.
nlohmann::ordered_json reply_without_desktop(const McpRequest& request);

// The JSON-RPC envelopes and the tool's result form.
nlohmann::ordered_json rpc_success(const nlohmann::ordered_json& id, nlohmann::ordered_json result);
nlohmann::ordered_json rpc_failure(const nlohmann::ordered_json& id, int code, std::string message);
nlohmann::ordered_json tool_result(std::string text, bool is_error);

// The tool list: exactly write_to_focus.
nlohmann::ordered_json tool_definitions();

}  // namespace quorix_app::plugins::desktop_mcp
