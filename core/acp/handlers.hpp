#pragma once
// Serving the agent's own requests: reading and writing files, terminals, and asking the
// user's permission for a tool call. The owner of a connection implements what it offers;
// everything else answers "not supported".
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "core/acp/schema.hpp"

namespace quorix_core::acp {

struct ReverseError {
  enum class Kind : std::uint8_t { NotSupported, Io, PermissionDenied, InvalidPath, Internal };
  Kind kind = Kind::Internal;
  std::string text;  // Io: the system error's text

  static ReverseError not_supported(std::string what) { return {Kind::NotSupported, std::move(what)}; }
  static ReverseError io(const std::error_code& e) { return {Kind::Io, e.message()}; }
  static ReverseError permission_denied(std::string t) { return {Kind::PermissionDenied, std::move(t)}; }
  static ReverseError invalid_path(std::string t) { return {Kind::InvalidPath, std::move(t)}; }
  static ReverseError internal(std::string t) { return {Kind::Internal, std::move(t)}; }

  // "not supported: …", "io error: …", "permission denied: …", "invalid path: …", "internal: …".
  std::string display() const;
  // The JSON-RPC error code the agent receives.
  std::int32_t code() const;
};

template <class T>
using ReverseResult = std::expected<T, ReverseError>;

// Used from several tasks at once: an implementation must allow concurrent calls.
class ReverseHandler {
 public:
  virtual ~ReverseHandler() = default;

  virtual boost::asio::awaitable<ReverseResult<ReadTextFileResponse>> read_text_file(
      ReadTextFileRequest request);
  virtual boost::asio::awaitable<ReverseResult<void>> write_text_file(WriteTextFileRequest request);
  virtual boost::asio::awaitable<ReverseResult<CreateTerminalResponse>> create_terminal(
      CreateTerminalRequest request);
  virtual boost::asio::awaitable<ReverseResult<TerminalOutputResponse>> terminal_output(
      TerminalOutputRequest request);
  virtual boost::asio::awaitable<ReverseResult<void>> release_terminal(std::string session_id,
                                                                       std::string terminal_id);
  virtual boost::asio::awaitable<ReverseResult<RequestPermissionResponse>> request_permission(
      RequestPermissionRequest request) = 0;
};

// Decodes the params for `method`, calls the handler and returns the success value as a tree.
boost::asio::awaitable<ReverseResult<Json>> exec_reverse(std::string method, Json params,
                                                         std::shared_ptr<ReverseHandler> handler);

// The answer frame to one agent request (without the line feed).
boost::asio::awaitable<std::string> answer_reverse_request(JsonRpcRequest request,
                                                           std::shared_ptr<ReverseHandler> handler);

}  // namespace quorix_core::acp
