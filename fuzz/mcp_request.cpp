// Requests to the desktop tool server (JSON-RPC over a loopback POST): any body reads without
// failing; every request with an id gets a reply that is JSON again and carries that same id;
// the tool is asked to type only a non-empty text; a method is called unknown only when it is.
#include "app/plugins/desktop_mcp/mcp_request.hpp"
#include "core/serde/json_tree.hpp"
#include "fuzz/support/check.hpp"

namespace mcp = quorix_app::plugins::desktop_mcp;
namespace serde = quorix_core::serde;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = quorix_fuzz::as_text(data, size);
  const mcp::McpRequest request = mcp::read_mcp_request(body);
  using Kind = mcp::McpRequest::Kind;
  if (request.kind == Kind::Notification) return 0;
  if (request.kind == Kind::ParseError) FUZZ_CHECK(request.detail.starts_with("parse error: "));
  if (request.kind == Kind::WriteToFocus) FUZZ_CHECK(!request.detail.empty());
  if (request.kind == Kind::UnknownMethod) {
    for (std::string_view known : {"initialize", "ping", "tools/list", "tools/call"})
      FUZZ_CHECK(request.detail != known);
  }
  const auto reply = request.kind == Kind::WriteToFocus
                         ? mcp::rpc_success(request.id, mcp::tool_result("written", false))
                         : mcp::reply_without_desktop(request);
  const std::string text = reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The envelope adds a level to an id that may already sit at the nesting limit.
  if (serde::check_json_depth(text)) return 0;
  auto reread = serde::parse_ordered_json_tree(text);
  FUZZ_CHECK(reread.has_value());
  FUZZ_CHECK(reread->is_object() && reread->value("jsonrpc", "") == "2.0");
  FUZZ_CHECK(reread->contains("result") != reread->contains("error"));
  FUZZ_CHECK((*reread)["id"] == request.id);
  return 0;
}
