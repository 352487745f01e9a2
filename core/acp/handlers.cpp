// g++ 12 reports Asio's own frame allocator as a mismatched new/delete once a coroutine frame
// holds a large record; Asio allocates and frees the frames with the matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/acp/handlers.hpp"

#include "core/runtime/logging.hpp"
#include "core/text/log_text.hpp"

namespace quorix_core::acp {

namespace log = runtime::log;
using boost::asio::awaitable;

namespace {
constexpr std::string_view kHandlersLog = "quorix_core::acp::client";
}

std::string ReverseError::display() const {
  switch (kind) {
    case Kind::NotSupported:
      return "not supported: " + text;
    case Kind::Io:
      return "io error: " + text;
    case Kind::PermissionDenied:
      return "permission denied: " + text;
    case Kind::InvalidPath:
      return "invalid path: " + text;
    case Kind::Internal:
      return "internal: " + text;
  }
  return text;
}

std::int32_t ReverseError::code() const {
  switch (kind) {
    case Kind::NotSupported:
      return -32601;
    case Kind::InvalidPath:
      return -32602;
    default:
      return -32603;
  }
}

awaitable<ReverseResult<ReadTextFileResponse>> ReverseHandler::read_text_file(ReadTextFileRequest) {
  co_return std::unexpected(ReverseError::not_supported("fs/read_text_file"));
}
awaitable<ReverseResult<void>> ReverseHandler::write_text_file(WriteTextFileRequest) {
  co_return std::unexpected(ReverseError::not_supported("fs/write_text_file"));
}
awaitable<ReverseResult<CreateTerminalResponse>> ReverseHandler::create_terminal(CreateTerminalRequest) {
  co_return std::unexpected(ReverseError::not_supported("terminal/create"));
}
awaitable<ReverseResult<TerminalOutputResponse>> ReverseHandler::terminal_output(TerminalOutputRequest) {
  co_return std::unexpected(ReverseError::not_supported("terminal/output"));
}
awaitable<ReverseResult<void>> ReverseHandler::release_terminal(std::string, std::string) {
  co_return std::unexpected(ReverseError::not_supported("terminal/release"));
}

namespace {

// The params as the method's record; a decoding failure is the handler's Internal error.
template <class T>
ReverseResult<T> decode_params(const Json& params) {
  auto r = from_tree<T>(params);
  if (!r) return std::unexpected(ReverseError::internal(r.error()));
  return std::move(*r);
}

template <class T>
ReverseResult<Json> as_tree(ReverseResult<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return to_tree(*r);
}

}  // namespace

awaitable<ReverseResult<Json>> exec_reverse(std::string method, Json params,
                                            std::shared_ptr<ReverseHandler> handler) {
  if (method == "fs/read_text_file") {
    auto req = decode_params<ReadTextFileRequest>(params);
    if (!req) co_return std::unexpected(std::move(req.error()));
    auto r = co_await handler->read_text_file(std::move(*req));
    co_return as_tree(std::move(r));
  }
  if (method == "fs/write_text_file") {
    auto req = decode_params<WriteTextFileRequest>(params);
    if (!req) co_return std::unexpected(std::move(req.error()));
    auto r = co_await handler->write_text_file(std::move(*req));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return Json::object();
  }
  if (method == "terminal/create") {
    auto req = decode_params<CreateTerminalRequest>(params);
    if (!req) co_return std::unexpected(std::move(req.error()));
    auto r = co_await handler->create_terminal(std::move(*req));
    co_return as_tree(std::move(r));
  }
  if (method == "terminal/output") {
    auto req = decode_params<TerminalOutputRequest>(params);
    if (!req) co_return std::unexpected(std::move(req.error()));
    auto r = co_await handler->terminal_output(std::move(*req));
    co_return as_tree(std::move(r));
  }
  if (method == "terminal/release") {
    auto req = decode_params<ReleaseTerminalArgs>(params);
    if (!req) co_return std::unexpected(std::move(req.error()));
    auto r = co_await handler->release_terminal(std::move(req->sessionId), std::move(req->terminalId));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return Json(nullptr);
  }
  if (method == "session/request_permission") {
    auto req = decode_params<RequestPermissionRequest>(params);
    if (!req) co_return std::unexpected(std::move(req.error()));
    auto r = co_await handler->request_permission(std::move(*req));
    co_return as_tree(std::move(r));
  }
  log::warn(kHandlersLog, "[acp] reverse method not implemented: {}", text::escape_for_log(method));
  co_return std::unexpected(ReverseError::not_supported("unknown"));
}

awaitable<std::string> answer_reverse_request(JsonRpcRequest request,
                                              std::shared_ptr<ReverseHandler> handler) {
  Json params = request.params ? std::move(*request.params) : Json(nullptr);
  auto outcome = co_await exec_reverse(std::move(request.method), std::move(params), std::move(handler));
  JsonRpcResponse answer{.jsonrpc = "2.0", .id = request.id, .result = std::nullopt, .error = std::nullopt};
  if (outcome)
    answer.result = std::move(*outcome);
  else
    answer.error =
        JsonRpcError{.code = outcome.error().code(), .message = outcome.error().display(), .data = {}};
  co_return encode_frame(answer);
}

}  // namespace quorix_core::acp
