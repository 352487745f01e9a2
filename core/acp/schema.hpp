#pragma once
// The messages of the agent protocol: JSON-RPC frames, the client's requests and the agent's
// answers, content blocks, session updates, tool calls, plans, and the agent's own requests.
//
// Every record is read by the strict decoder over a parsed tree (nlohmann::json, whose objects
// keep their keys in byte order): exact keys, unknown keys skipped, members visited in key
// order so the smallest bad key decides the error, missing required keys reported in
// declaration order, null for an optional meaning "not given", and the array form read by
// position. Records the client sends are turned into sorted trees (to_tree) so they go out
// with their keys in byte order.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/serde/serde.hpp"

namespace quorix_core::acp {

using Json = nlohmann::json;

// ---- JSON-RPC frames ------------------------------------------------------------------------

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<Json> data;
};

struct JsonRpcRequest {
  std::string jsonrpc;
  std::uint64_t id = 0;
  std::string method;
  std::optional<Json> params;
};

struct JsonRpcNotification {
  std::string jsonrpc;
  std::string method;
  std::optional<Json> params;
};

// Neither result nor error, or both, are kept as they came: what they mean is the
// connection's concern.
struct JsonRpcResponse {
  std::string jsonrpc;
  std::uint64_t id = 0;
  std::optional<Json> result;
  std::optional<JsonRpcError> error;
};

// ---- content blocks -------------------------------------------------------------------------

struct TextContent {
  std::string text;
  std::optional<Json> annotations;
};
struct ImageContent {
  std::string data;
  std::string mimeType;
};
struct AudioContent {
  std::string data;
  std::string mimeType;
};
struct ResourceLink {
  std::string uri;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> mimeType;
};
struct EmbeddedResource {
  Json resource;  // any value, null included, held as it came
};

struct ContentBlock {
  std::variant<TextContent, ImageContent, AudioContent, ResourceLink, EmbeddedResource> value;

  static ContentBlock text(std::string t) { return {TextContent{std::move(t), std::nullopt}}; }
};

// ---- tool calls, plans, commands ------------------------------------------------------------

enum class ToolCallStatus { Pending, InProgress, Completed, Failed };
enum class ToolKind { Read, Edit, Delete, Move, Search, Execute, Think, Fetch, SwitchMode, Other };
enum class PlanEntryPriority { High, Medium, Low };
enum class PlanEntryStatus { Pending, InProgress, Completed };
enum class StopReason { EndTurn, MaxTokens, MaxTurnRequests, Refusal, Cancelled };
enum class PermissionOptionKind { AllowOnce, AllowAlways, RejectOnce, RejectAlways };

// The value's own name ("InProgress", "SwitchMode", "EndTurn"), which the agent runtime shows.
std::string_view display_name(ToolCallStatus v);
std::string_view display_name(ToolKind v);
std::string_view display_name(PlanEntryPriority v);
std::string_view display_name(PlanEntryStatus v);
std::string_view display_name(StopReason v);
std::string_view display_name(PermissionOptionKind v);

struct ToolContentItem {
  ContentBlock content;
};
struct ToolDiff {
  std::string path;
  std::optional<std::string> old_text;
  std::string new_text;
};
struct ToolTerminal {
  std::string terminal_id;
};
struct ToolCallContent {
  std::variant<ToolContentItem, ToolDiff, ToolTerminal> value;
};

struct ToolCallLocation {
  std::string path;
  std::optional<std::uint32_t> line;
};

struct ToolCall {
  std::string toolCallId;
  std::string title;
  std::optional<ToolKind> kind;
  ToolCallStatus status = ToolCallStatus::Pending;
  std::vector<ToolCallContent> content;
  std::vector<ToolCallLocation> locations;
  std::optional<Json> rawInput;
  std::optional<Json> rawOutput;
};

struct ToolCallUpdate {
  std::string toolCallId;
  std::optional<ToolCallStatus> status;
  std::optional<ToolKind> kind;
  std::optional<std::string> title;
  std::optional<std::vector<ToolCallContent>> content;
  std::optional<std::vector<ToolCallLocation>> locations;
  std::optional<Json> rawInput;
  std::optional<Json> rawOutput;
};

struct PlanEntry {
  std::string content;
  PlanEntryPriority priority = PlanEntryPriority::Medium;
  PlanEntryStatus status = PlanEntryStatus::Pending;
};

struct AvailableCommand {
  std::string name;
  std::string description;
  std::optional<Json> input;
};

// ---- session updates ------------------------------------------------------------------------

// The three chunk kinds share their shape; the index tells them apart (and names them in
// errors): 0 user message, 1 agent message, 2 agent thought.
template <int K>
struct ContentChunk {
  ContentBlock content;
};
using UserMessageChunk = ContentChunk<0>;
using AgentMessageChunk = ContentChunk<1>;
using AgentThoughtChunk = ContentChunk<2>;

struct Plan {
  std::vector<PlanEntry> entries;
};
struct SessionInfoUpdate {
  std::optional<std::string> title;
  std::optional<std::string> updatedAt;
};
struct CurrentModeUpdate {
  std::string currentMode;
};
struct AvailableCommandsUpdate {
  std::vector<AvailableCommand> availableCommands;
};
struct UsageUpdate {
  std::uint64_t size = 0;
  std::uint64_t used = 0;
  std::optional<Json> cost;
};
struct ConfigOptionUpdate {
  std::vector<Json> configOptions;
};

struct SessionUpdate {
  std::variant<UserMessageChunk, AgentMessageChunk, AgentThoughtChunk, ToolCall, ToolCallUpdate, Plan,
               SessionInfoUpdate, CurrentModeUpdate, AvailableCommandsUpdate, UsageUpdate, ConfigOptionUpdate>
      value;
};

struct SessionNotification {
  std::string sessionId;
  SessionUpdate update;
};

// ---- the client's requests and the agent's answers ------------------------------------------

struct FsCapabilities {
  bool readTextFile = false;
  bool writeTextFile = false;
};
struct ClientCapabilities {
  FsCapabilities fs;
  bool terminal = false;
  std::optional<Json> meta;
};
struct Implementation {
  std::string name;
  std::string version;
};
struct InitializeRequest {
  std::uint16_t protocolVersion = 1;
  ClientCapabilities clientCapabilities;
  std::optional<Implementation> clientInfo;
};

struct PromptCapabilities {
  bool image = false;
  bool audio = false;
  bool embeddedContext = false;
};
struct AgentCapabilities {
  PromptCapabilities promptCapabilities;
  bool loadSession = false;
  std::optional<Json> meta;
};
struct InitializeResponse {
  std::uint16_t protocolVersion = 0;
  AgentCapabilities agentCapabilities;
  std::optional<Implementation> agentInfo;
  std::vector<Json> authMethods;
};

struct McpServerStdio {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};
struct McpServerSse {
  std::string name;
  std::string url;
  std::map<std::string, std::string> headers;
};
struct McpServerHttp {
  std::string name;
  std::string url;
  std::map<std::string, std::string> headers;
};
struct McpServer {
  std::variant<McpServerStdio, McpServerSse, McpServerHttp> value;
};

struct NewSessionRequest {
  std::vector<McpServer> mcpServers;
  std::string cwd;
};
struct NewSessionResponse {
  std::string sessionId;
};

struct PromptRequest {
  std::string sessionId;
  std::vector<ContentBlock> prompt;
  std::optional<Json> meta;
};
struct PromptResponse {
  StopReason stopReason = StopReason::EndTurn;
};

// ---- the agent's requests to the client -----------------------------------------------------

struct ReadTextFileRequest {
  std::string sessionId;
  std::string path;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> limit;
};
struct ReadTextFileResponse {
  std::string content;
};
struct WriteTextFileRequest {
  std::string sessionId;
  std::string path;
  std::string content;
};
struct CreateTerminalRequest {
  std::string sessionId;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> outputByteLimit;
};
struct CreateTerminalResponse {
  std::string terminalId;
};
struct TerminalOutputRequest {
  std::string sessionId;
  std::string terminalId;
};
struct TerminalExitStatus {
  std::optional<std::int32_t> exitCode;
  std::optional<std::string> signal;
};
struct TerminalOutputResponse {
  std::string output;
  bool truncated = false;
  std::optional<TerminalExitStatus> exitStatus;
};
struct ReleaseTerminalArgs {
  std::string sessionId;
  std::string terminalId;
};

struct PermissionOption {
  std::string optionId;
  std::string name;
  PermissionOptionKind kind = PermissionOptionKind::AllowOnce;
};
struct RequestPermissionRequest {
  std::string sessionId;
  ToolCall toolCall;
  std::vector<PermissionOption> options;
};
struct PermissionCancelled {};
struct PermissionSelected {
  std::string optionId;
};
struct RequestPermissionOutcome {
  std::variant<PermissionCancelled, PermissionSelected> value;
};
struct RequestPermissionResponse {
  RequestPermissionOutcome outcome;
};

// ---- reading and writing --------------------------------------------------------------------

// A record decoded from a tree, or the decoder's message.
template <class T>
std::expected<T, std::string> from_tree(const Json& tree) {
  auto r = serde::from_json_value<T>(tree);
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

// A record as a tree whose objects keep their keys in byte order.
template <class T>
Json to_tree(const T& value) {
  return serde::to_json_sorted_value(value);
}

// One frame as it goes on the wire: compact JSON, no line feed.
std::string encode_frame(const JsonRpcRequest& r);
std::string encode_frame(const JsonRpcNotification& n);
std::string encode_frame(const JsonRpcResponse& r);

// ---- record descriptions --------------------------------------------------------------------

namespace schema_detail {
using serde::field;
using serde::record;
using serde::RecordOptions;
inline constexpr RecordOptions kArray{.array_form = true};
}  // namespace schema_detail

#define QUORIX_ACP_RECORD(Type, Name, ...)                        \
  constexpr auto serde_record(::quorix_core::serde::tag<Type>) {  \
    using namespace schema_detail;                                \
    return record<Type>(Name, kArray __VA_OPT__(, ) __VA_ARGS__); \
  }

QUORIX_ACP_RECORD(JsonRpcError, "JsonRpcError", field("code", &JsonRpcError::code),
                  field("message", &JsonRpcError::message), field("data", &JsonRpcError::data).skip_if_none())
QUORIX_ACP_RECORD(JsonRpcRequest, "JsonRpcRequest", field("jsonrpc", &JsonRpcRequest::jsonrpc),
                  field("id", &JsonRpcRequest::id), field("method", &JsonRpcRequest::method),
                  field("params", &JsonRpcRequest::params).skip_if_none())
QUORIX_ACP_RECORD(JsonRpcNotification, "JsonRpcNotification", field("jsonrpc", &JsonRpcNotification::jsonrpc),
                  field("method", &JsonRpcNotification::method),
                  field("params", &JsonRpcNotification::params).skip_if_none())
QUORIX_ACP_RECORD(JsonRpcResponse, "JsonRpcResponse", field("jsonrpc", &JsonRpcResponse::jsonrpc),
                  field("id", &JsonRpcResponse::id), field("result", &JsonRpcResponse::result).skip_if_none(),
                  field("error", &JsonRpcResponse::error).skip_if_none())

QUORIX_ACP_RECORD(TextContent, "variant ContentBlock::Text", field("text", &TextContent::text),
                  field("annotations", &TextContent::annotations).skip_if_none())
QUORIX_ACP_RECORD(ImageContent, "variant ContentBlock::Image", field("data", &ImageContent::data),
                  field("mimeType", &ImageContent::mimeType))
QUORIX_ACP_RECORD(AudioContent, "variant ContentBlock::Audio", field("data", &AudioContent::data),
                  field("mimeType", &AudioContent::mimeType))
QUORIX_ACP_RECORD(ResourceLink, "variant ContentBlock::ResourceLink", field("uri", &ResourceLink::uri),
                  field("name", &ResourceLink::name),
                  field("description", &ResourceLink::description).skip_if_none(),
                  field("mimeType", &ResourceLink::mimeType).skip_if_none())
QUORIX_ACP_RECORD(EmbeddedResource, "variant ContentBlock::Resource",
                  field("resource", &EmbeddedResource::resource))
constexpr auto serde_union(serde::tag<ContentBlock>) {
  return serde::union_desc("ContentBlock", "type", {"text", "image", "audio", "resource_link", "resource"});
}

QUORIX_ENUM(ToolCallStatus, "pending", "in_progress", "completed", "failed")
QUORIX_ENUM(ToolKind, "read", "edit", "delete", "move", "search", "execute", "think", "fetch", "switch_mode",
            "other")
QUORIX_ENUM(PlanEntryPriority, "high", "medium", "low")
QUORIX_ENUM(PlanEntryStatus, "pending", "in_progress", "completed")
QUORIX_ENUM(StopReason, "end_turn", "max_tokens", "max_turn_requests", "refusal", "cancelled")
QUORIX_ENUM(PermissionOptionKind, "allow_once", "allow_always", "reject_once", "reject_always")

QUORIX_ACP_RECORD(ToolContentItem, "variant ToolCallContent::Content",
                  field("content", &ToolContentItem::content))
// Every element of a diff is needed in the array form: the old text has no default there.
QUORIX_ACP_RECORD(ToolDiff, "variant ToolCallContent::Diff", field("path", &ToolDiff::path),
                  field("old_text", &ToolDiff::old_text), field("new_text", &ToolDiff::new_text))
QUORIX_ACP_RECORD(ToolTerminal, "variant ToolCallContent::Terminal",
                  field("terminal_id", &ToolTerminal::terminal_id))
constexpr auto serde_union(serde::tag<ToolCallContent>) {
  return serde::union_desc("ToolCallContent", "type", {"content", "diff", "terminal"});
}
QUORIX_ACP_RECORD(ToolCallLocation, "ToolCallLocation", field("path", &ToolCallLocation::path),
                  field("line", &ToolCallLocation::line).skip_if_none())
QUORIX_ACP_RECORD(ToolCall, "ToolCall", field("toolCallId", &ToolCall::toolCallId),
                  field("title", &ToolCall::title), field("kind", &ToolCall::kind).skip_if_none(),
                  field("status", &ToolCall::status).or_default(),
                  field("content", &ToolCall::content).or_default(),
                  field("locations", &ToolCall::locations).or_default(),
                  field("rawInput", &ToolCall::rawInput).skip_if_none(),
                  field("rawOutput", &ToolCall::rawOutput).skip_if_none())
QUORIX_ACP_RECORD(ToolCallUpdate, "ToolCallUpdate", field("toolCallId", &ToolCallUpdate::toolCallId),
                  field("status", &ToolCallUpdate::status).skip_if_none(),
                  field("kind", &ToolCallUpdate::kind).skip_if_none(),
                  field("title", &ToolCallUpdate::title).skip_if_none(),
                  field("content", &ToolCallUpdate::content).skip_if_none(),
                  field("locations", &ToolCallUpdate::locations).skip_if_none(),
                  field("rawInput", &ToolCallUpdate::rawInput).skip_if_none(),
                  field("rawOutput", &ToolCallUpdate::rawOutput).skip_if_none())
QUORIX_ACP_RECORD(PlanEntry, "PlanEntry", field("content", &PlanEntry::content),
                  field("priority", &PlanEntry::priority), field("status", &PlanEntry::status))
QUORIX_ACP_RECORD(AvailableCommand, "AvailableCommand", field("name", &AvailableCommand::name),
                  field("description", &AvailableCommand::description),
                  field("input", &AvailableCommand::input).skip_if_none())

inline constexpr std::string_view kChunkRecordNames[] = {"variant SessionUpdate::UserMessageChunk",
                                                         "variant SessionUpdate::AgentMessageChunk",
                                                         "variant SessionUpdate::AgentThoughtChunk"};
template <int K>
constexpr auto serde_record(serde::tag<ContentChunk<K>>) {
  using namespace schema_detail;
  return record<ContentChunk<K>>(kChunkRecordNames[K], kArray, field("content", &ContentChunk<K>::content));
}
QUORIX_ACP_RECORD(Plan, "variant SessionUpdate::Plan", field("entries", &Plan::entries))
QUORIX_ACP_RECORD(SessionInfoUpdate, "SessionInfoUpdate",
                  field("title", &SessionInfoUpdate::title).skip_if_none(),
                  field("updatedAt", &SessionInfoUpdate::updatedAt).skip_if_none())
QUORIX_ACP_RECORD(CurrentModeUpdate, "variant SessionUpdate::CurrentModeUpdate",
                  field("currentMode", &CurrentModeUpdate::currentMode))
QUORIX_ACP_RECORD(AvailableCommandsUpdate, "variant SessionUpdate::AvailableCommandsUpdate",
                  field("availableCommands", &AvailableCommandsUpdate::availableCommands))
QUORIX_ACP_RECORD(UsageUpdate, "variant SessionUpdate::UsageUpdate", field("size", &UsageUpdate::size),
                  field("used", &UsageUpdate::used), field("cost", &UsageUpdate::cost).skip_if_none())
QUORIX_ACP_RECORD(ConfigOptionUpdate, "variant SessionUpdate::ConfigOptionUpdate",
                  field("configOptions", &ConfigOptionUpdate::configOptions))
constexpr auto serde_union(serde::tag<SessionUpdate>) {
  return serde::union_desc("SessionUpdate", "sessionUpdate",
                           {"user_message_chunk", "agent_message_chunk", "agent_thought_chunk", "tool_call",
                            "tool_call_update", "plan", "session_info_update", "current_mode_update",
                            "available_commands_update", "usage_update", "config_option_update"});
}
QUORIX_ACP_RECORD(SessionNotification, "SessionNotification",
                  field("sessionId", &SessionNotification::sessionId),
                  field("update", &SessionNotification::update))

QUORIX_ACP_RECORD(FsCapabilities, "FsCapabilities", field("readTextFile", &FsCapabilities::readTextFile),
                  field("writeTextFile", &FsCapabilities::writeTextFile))
QUORIX_ACP_RECORD(ClientCapabilities, "ClientCapabilities", field("fs", &ClientCapabilities::fs),
                  field("terminal", &ClientCapabilities::terminal),
                  field("_meta", &ClientCapabilities::meta).skip_if_none())
QUORIX_ACP_RECORD(Implementation, "Implementation", field("name", &Implementation::name),
                  field("version", &Implementation::version))
QUORIX_ACP_RECORD(InitializeRequest, "InitializeRequest",
                  field("protocolVersion", &InitializeRequest::protocolVersion),
                  field("clientCapabilities", &InitializeRequest::clientCapabilities),
                  field("clientInfo", &InitializeRequest::clientInfo).skip_if_none())
QUORIX_ACP_RECORD(PromptCapabilities, "PromptCapabilities",
                  field("image", &PromptCapabilities::image).or_default(),
                  field("audio", &PromptCapabilities::audio).or_default(),
                  field("embeddedContext", &PromptCapabilities::embeddedContext).or_default())
QUORIX_ACP_RECORD(AgentCapabilities, "AgentCapabilities",
                  field("promptCapabilities", &AgentCapabilities::promptCapabilities).or_default(),
                  field("loadSession", &AgentCapabilities::loadSession).or_default(),
                  field("_meta", &AgentCapabilities::meta).skip_if_none())
QUORIX_ACP_RECORD(InitializeResponse, "InitializeResponse",
                  field("protocolVersion", &InitializeResponse::protocolVersion),
                  field("agentCapabilities", &InitializeResponse::agentCapabilities).or_default(),
                  field("agentInfo", &InitializeResponse::agentInfo).skip_if_none(),
                  field("authMethods", &InitializeResponse::authMethods).or_default())
QUORIX_ACP_RECORD(McpServerStdio, "variant McpServer::Stdio", field("name", &McpServerStdio::name),
                  field("command", &McpServerStdio::command), field("args", &McpServerStdio::args),
                  field("env", &McpServerStdio::env))
QUORIX_ACP_RECORD(McpServerSse, "variant McpServer::Sse", field("name", &McpServerSse::name),
                  field("url", &McpServerSse::url), field("headers", &McpServerSse::headers))
QUORIX_ACP_RECORD(McpServerHttp, "variant McpServer::Http", field("name", &McpServerHttp::name),
                  field("url", &McpServerHttp::url), field("headers", &McpServerHttp::headers))
constexpr auto serde_union(serde::tag<McpServer>) {
  return serde::union_desc("McpServer", "transport", {"stdio", "sse", "streamable_http"});
}
QUORIX_ACP_RECORD(NewSessionRequest, "NewSessionRequest", field("mcpServers", &NewSessionRequest::mcpServers),
                  field("cwd", &NewSessionRequest::cwd))
QUORIX_ACP_RECORD(NewSessionResponse, "NewSessionResponse",
                  field("sessionId", &NewSessionResponse::sessionId))
QUORIX_ACP_RECORD(PromptRequest, "PromptRequest", field("sessionId", &PromptRequest::sessionId),
                  field("prompt", &PromptRequest::prompt),
                  field("_meta", &PromptRequest::meta).skip_if_none())
QUORIX_ACP_RECORD(PromptResponse, "PromptResponse", field("stopReason", &PromptResponse::stopReason))

QUORIX_ACP_RECORD(ReadTextFileRequest, "ReadTextFileRequest",
                  field("sessionId", &ReadTextFileRequest::sessionId),
                  field("path", &ReadTextFileRequest::path),
                  field("line", &ReadTextFileRequest::line).skip_if_none(),
                  field("limit", &ReadTextFileRequest::limit).skip_if_none())
QUORIX_ACP_RECORD(ReadTextFileResponse, "ReadTextFileResponse",
                  field("content", &ReadTextFileResponse::content))
QUORIX_ACP_RECORD(WriteTextFileRequest, "WriteTextFileRequest",
                  field("sessionId", &WriteTextFileRequest::sessionId),
                  field("path", &WriteTextFileRequest::path),
                  field("content", &WriteTextFileRequest::content))
QUORIX_ACP_RECORD(CreateTerminalRequest, "CreateTerminalRequest",
                  field("sessionId", &CreateTerminalRequest::sessionId),
                  field("command", &CreateTerminalRequest::command),
                  field("args", &CreateTerminalRequest::args).or_default(),
                  field("env", &CreateTerminalRequest::env).or_default(),
                  field("cwd", &CreateTerminalRequest::cwd).skip_if_none(),
                  field("outputByteLimit", &CreateTerminalRequest::outputByteLimit).skip_if_none())
QUORIX_ACP_RECORD(CreateTerminalResponse, "CreateTerminalResponse",
                  field("terminalId", &CreateTerminalResponse::terminalId))
QUORIX_ACP_RECORD(TerminalOutputRequest, "TerminalOutputRequest",
                  field("sessionId", &TerminalOutputRequest::sessionId),
                  field("terminalId", &TerminalOutputRequest::terminalId))
// Both members are always written, null when absent.
QUORIX_ACP_RECORD(TerminalExitStatus, "TerminalExitStatus", field("exitCode", &TerminalExitStatus::exitCode),
                  field("signal", &TerminalExitStatus::signal))
QUORIX_ACP_RECORD(TerminalOutputResponse, "TerminalOutputResponse",
                  field("output", &TerminalOutputResponse::output),
                  field("truncated", &TerminalOutputResponse::truncated),
                  field("exitStatus", &TerminalOutputResponse::exitStatus).skip_if_none())
QUORIX_ACP_RECORD(ReleaseTerminalArgs, "Args", field("sessionId", &ReleaseTerminalArgs::sessionId),
                  field("terminalId", &ReleaseTerminalArgs::terminalId))
QUORIX_ACP_RECORD(PermissionOption, "PermissionOption", field("optionId", &PermissionOption::optionId),
                  field("name", &PermissionOption::name), field("kind", &PermissionOption::kind))
QUORIX_ACP_RECORD(RequestPermissionRequest, "RequestPermissionRequest",
                  field("sessionId", &RequestPermissionRequest::sessionId),
                  field("toolCall", &RequestPermissionRequest::toolCall),
                  field("options", &RequestPermissionRequest::options))
QUORIX_ACP_RECORD(PermissionCancelled, "variant RequestPermissionOutcome::Cancelled")
QUORIX_ACP_RECORD(PermissionSelected, "variant RequestPermissionOutcome::Selected",
                  field("optionId", &PermissionSelected::optionId))
constexpr auto serde_union(serde::tag<RequestPermissionOutcome>) {
  return serde::union_desc("RequestPermissionOutcome", "outcome", {"cancelled", "selected"});
}
QUORIX_ACP_RECORD(RequestPermissionResponse, "RequestPermissionResponse",
                  field("outcome", &RequestPermissionResponse::outcome))

#undef QUORIX_ACP_RECORD

}  // namespace quorix_core::acp
