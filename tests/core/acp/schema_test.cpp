// The protocol's records against their wire forms: what decodes, into what, and the exact
// error text of what does not; what the client sends, token for token.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/acp/schema.hpp"

namespace {

using namespace quorix_core::acp;
namespace serde = quorix_core::serde;

// "ok: " and the decoded record written back (keys sorted), or "error: " and the message.
template <class T>
std::string outcome(std::string_view text) {
  auto tree = serde::parse_json(text);
  if (!tree) return "bad test input: " + tree.error().message();
  auto r = from_tree<T>(*tree);
  if (!r) return "error: " + r.error();
  return "ok: " + serde::to_json_sorted(*r);
}

struct Case {
  const char* label;
  const char* input;
  const char* expected;
};

template <class T>
void run_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(outcome<T>(c.input), c.expected);
  }
}

TEST(AcpJsonRpc, RequestsDecodeByTheSharedRules) {
  run_table<JsonRpcRequest>({
      {"no params", R"({"jsonrpc":"2.0","id":0,"method":"m"})",
       R"(ok: {"id":0,"jsonrpc":"2.0","method":"m"})"},
      {"string id", R"({"jsonrpc":"2.0","id":"1","method":"m"})",
       R"(error: invalid type: string "1", expected u64)"},
      {"negative id", R"({"jsonrpc":"2.0","id":-1,"method":"m"})",
       "error: invalid value: integer `-1`, expected u64"},
      {"id written 1.0", R"({"jsonrpc":"2.0","id":1.0,"method":"m"})",
       "error: invalid type: floating point `1.0`, expected u64"},
      {"id and method missing: id named first", R"({"jsonrpc":"2.0"})", "error: missing field `id`"},
      {"params twice: the later wins", R"({"jsonrpc":"2.0","id":1,"method":"m","params":1,"params":2})",
       R"(ok: {"id":1,"jsonrpc":"2.0","method":"m","params":2})"},
      {"array by position", R"(["2.0", 7, "session/prompt"])",
       R"(ok: {"id":7,"jsonrpc":"2.0","method":"session/prompt"})"},
      {"array too short", R"(["2.0", 7])",
       "error: invalid length 2, expected struct JsonRpcRequest with 4 elements"},
      {"not an object", R"("x")", R"(error: invalid type: string "x", expected struct JsonRpcRequest)"},
  });
}

TEST(AcpJsonRpc, NotificationsAndResponsesDecodeByTheSharedRules) {
  run_table<JsonRpcNotification>({
      {"another version kept", R"({"jsonrpc":"1.0","method":"m"})", R"(ok: {"jsonrpc":"1.0","method":"m"})"},
      {"no jsonrpc", R"({"method":"m"})", "error: missing field `jsonrpc`"},
      {"metadata key ignored", R"({"jsonrpc":"2.0","method":"m","_meta":{"a":1}})",
       R"(ok: {"jsonrpc":"2.0","method":"m"})"},
  });
  run_table<JsonRpcResponse>({
      {"null result is no result", R"({"jsonrpc":"2.0","id":3,"result":null})",
       R"(ok: {"id":3,"jsonrpc":"2.0"})"},
      {"null id", R"({"jsonrpc":"2.0","id":null,"error":{"code":1,"message":"m"}})",
       "error: invalid type: null, expected u64"},
      {"ID is not id", R"({"jsonrpc":"2.0","ID":3})", "error: missing field `id`"},
      {"error without code", R"({"jsonrpc":"2.0","id":3,"error":{"message":"m"}})",
       "error: missing field `code`"},
      {"null error is no error", R"({"jsonrpc":"2.0","id":3,"error":null})",
       R"(ok: {"id":3,"jsonrpc":"2.0"})"},
      {"code at the i32 limit", R"({"jsonrpc":"2.0","id":3,"error":{"code":2147483647,"message":"m"}})",
       R"(ok: {"error":{"code":2147483647,"message":"m"},"id":3,"jsonrpc":"2.0"})"},
      {"code past the i32 limit", R"({"jsonrpc":"2.0","id":3,"error":{"code":2147483648,"message":"m"}})",
       "error: invalid value: integer `2147483648`, expected i32"},
      {"both kept", R"({"jsonrpc":"2.0","id":3,"result":1,"error":{"code":-1,"message":"m"}})",
       R"(ok: {"error":{"code":-1,"message":"m"},"id":3,"jsonrpc":"2.0","result":1})"},
      {"array with id only", R"(["2.0", 7])", R"(ok: {"id":7,"jsonrpc":"2.0"})"},
      {"array too short", R"(["2.0"])",
       "error: invalid length 1, expected struct JsonRpcResponse with 4 elements"},
      {"array too long", R"(["2.0", 7, 1, null, 5])",
       "error: invalid length 5, expected fewer elements in array"},
  });
}

TEST(AcpJsonRpc, FramesEncodeCompactInDeclaredOrder) {
  EXPECT_EQ(encode_frame(JsonRpcRequest{"2.0", 0, "m", std::nullopt}),
            R"({"jsonrpc":"2.0","id":0,"method":"m"})");
  EXPECT_EQ(
      encode_frame(JsonRpcResponse{"2.0", 4, std::nullopt, JsonRpcError{-32601, "nö \"x\"", std::nullopt}}),
      R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"nö \"x\""}})");
  EXPECT_EQ(encode_frame(JsonRpcResponse{"2.0", 4, Json{{"b", 1}, {"a", 2}}, std::nullopt}),
            R"({"jsonrpc":"2.0","id":4,"result":{"a":2,"b":1}})");
  EXPECT_EQ(encode_frame(JsonRpcNotification{"2.0", "session/cancel", Json{{"sessionId", "s"}}}),
            R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})");
}

TEST(AcpClientRequests, SentRecordsEncodeTokenForToken) {
  InitializeRequest init;
  init.clientInfo = Implementation{"quorix", "0.3.26"};
  EXPECT_EQ(to_tree(init).dump(),
            R"({"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},)"
            R"("clientInfo":{"name":"quorix","version":"0.3.26"},"protocolVersion":1})");
  EXPECT_EQ(to_tree(InitializeRequest{}).dump(),
            R"({"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},)"
            R"("protocolVersion":1})");
  EXPECT_EQ(to_tree(NewSessionRequest{{}, "/w"}).dump(), R"({"cwd":"/w","mcpServers":[]})");
  EXPECT_EQ(
      to_tree(NewSessionRequest{{McpServer{McpServerStdio{"m", "run", {}, {}}}}, "/w"}).dump(),
      R"({"cwd":"/w","mcpServers":[{"args":[],"command":"run","env":{},"name":"m","transport":"stdio"}]})");
  EXPECT_EQ(to_tree(PromptRequest{"s", {ContentBlock::text("hi")}, std::nullopt}).dump(),
            R"({"prompt":[{"text":"hi","type":"text"}],"sessionId":"s"})");
  EXPECT_EQ(to_tree(PromptRequest{"s", {}, Json{{"k", 1}}}).dump(),
            R"({"_meta":{"k":1},"prompt":[],"sessionId":"s"})");
}

TEST(AcpClientRequests, AnswersDecodeWithDefaultsAndExactErrors) {
  run_table<InitializeResponse>({
      {"only the version", R"({"protocolVersion":1})",
       R"(ok: {"agentCapabilities":{"loadSession":false,"promptCapabilities":{"audio":false,"embeddedContext":false,"image":false}},"authMethods":[],"protocolVersion":1})"},
      {"no version", R"({})", "error: missing field `protocolVersion`"},
      {"version 0", R"({"protocolVersion":0})",
       R"(ok: {"agentCapabilities":{"loadSession":false,"promptCapabilities":{"audio":false,"embeddedContext":false,"image":false}},"authMethods":[],"protocolVersion":0})"},
      {"version 65536", R"({"protocolVersion":65536})",
       "error: invalid value: integer `65536`, expected u16"},
      {"version -1", R"({"protocolVersion":-1})", "error: invalid value: integer `-1`, expected u16"},
      {"null auth methods", R"({"protocolVersion":1,"authMethods":null})",
       "error: invalid type: null, expected a sequence"},
      {"null capabilities", R"({"protocolVersion":1,"agentCapabilities":null})",
       "error: invalid type: null, expected struct AgentCapabilities"},
      {"null agent info", R"({"protocolVersion":1,"agentInfo":null})",
       R"(ok: {"agentCapabilities":{"loadSession":false,"promptCapabilities":{"audio":false,"embeddedContext":false,"image":false}},"authMethods":[],"protocolVersion":1})"},
      {"agent info without version", R"({"protocolVersion":1,"agentInfo":{"name":"a"}})",
       "error: missing field `version`"},
      {"unknown capabilities ignored, empty array is all defaults",
       R"({"protocolVersion":1,"agentCapabilities":[],"x":{"mcp":true}})",
       R"(ok: {"agentCapabilities":{"loadSession":false,"promptCapabilities":{"audio":false,"embeddedContext":false,"image":false}},"authMethods":[],"protocolVersion":1})"},
      {"capabilities read",
       R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,"sessionCapabilities":{}}})",
       R"(ok: {"agentCapabilities":{"loadSession":true,"promptCapabilities":{"audio":false,"embeddedContext":false,"image":false}},"authMethods":[],"protocolVersion":1})"},
  });
  run_table<NewSessionResponse>({
      {"extra members dropped", R"({"sessionId":"s1","modes":{}})", R"(ok: {"sessionId":"s1"})"},
      {"no session id", R"({})", "error: missing field `sessionId`"},
      {"array of one", R"(["s1"])", R"(ok: {"sessionId":"s1"})"},
      {"empty array", R"([])", "error: invalid length 0, expected struct NewSessionResponse with 1 element"},
  });
  run_table<PromptResponse>({
      {"end_turn", R"({"stopReason":"end_turn"})", R"(ok: {"stopReason":"end_turn"})"},
      {"unknown reason", R"({"stopReason":"paused"})",
       "error: unknown variant `paused`, expected one of `end_turn`, `max_tokens`, `max_turn_requests`, "
       "`refusal`, `cancelled`"},
      {"one-key map", R"({"stopReason":{"cancelled":null}})", R"(ok: {"stopReason":"cancelled"})"},
      {"display name is not a wire text", R"({"stopReason":"EndTurn"})",
       "error: unknown variant `EndTurn`, expected one of `end_turn`, `max_tokens`, `max_turn_requests`, "
       "`refusal`, `cancelled`"},
      {"number", R"({"stopReason":1})", "error: invalid type: integer `1`, expected string or map"},
  });
  EXPECT_EQ(display_name(StopReason::MaxTurnRequests), "MaxTurnRequests");
}

TEST(AcpContentBlocks, DecodeAndEncodeBack) {
  run_table<ContentBlock>({
      {"text", R"({"type":"text","text":"hi"})", R"(ok: {"text":"hi","type":"text"})"},
      {"annotations kept", R"({"text":"hi","annotations":{"b":1,"a":[2]},"type":"text"})",
       R"(ok: {"annotations":{"a":[2],"b":1},"text":"hi","type":"text"})"},
      {"null annotations not given", R"({"type":"text","text":"hi","annotations":null})",
       R"(ok: {"text":"hi","type":"text"})"},
      {"image drops uri", R"({"type":"image","data":"AA==","mimeType":"image/png","uri":"u"})",
       R"(ok: {"data":"AA==","mimeType":"image/png","type":"image"})"},
      {"unknown type", R"({"type":"video","data":"x"})",
       "error: unknown variant `video`, expected one of `text`, `image`, `audio`, `resource_link`, "
       "`resource`"},
      {"capitalised type", R"({"type":"Text","text":"x"})",
       "error: unknown variant `Text`, expected one of `text`, `image`, `audio`, `resource_link`, "
       "`resource`"},
      {"no type", R"({"text":"hi"})", "error: missing field `type`"},
      {"link without name", R"({"type":"resource_link","uri":"u"})", "error: missing field `name`"},
      {"link without uri and name names uri", R"({"type":"resource_link"})", "error: missing field `uri`"},
      {"link with uri and name", R"({"type":"resource_link","uri":"u","name":"n"})",
       R"(ok: {"name":"n","type":"resource_link","uri":"u"})"},
      {"resource null kept", R"({"type":"resource","resource":null})",
       R"(ok: {"resource":null,"type":"resource"})"},
      {"resource missing", R"({"type":"resource"})", "error: missing field `resource`"},
      {"audio data a number", R"({"type":"audio","data":5,"mimeType":"m"})",
       "error: invalid type: integer `5`, expected a string"},
      {"array text", R"(["text","hi"])", R"(ok: {"text":"hi","type":"text"})"},
      {"array image short", R"(["image","abc"])",
       "error: invalid length 1, expected struct variant ContentBlock::Image with 2 elements"},
      {"empty array", R"([])", "error: missing field `type`"},
      {"not an object", R"(3)",
       "error: invalid type: integer `3`, expected internally tagged enum ContentBlock"},
  });
}

TEST(AcpSessionUpdates, DecodeByKind) {
  run_table<SessionUpdate>({
      {"chunk, tag last", R"({"content":{"type":"text","text":"a"},"sessionUpdate":"agent_message_chunk"})",
       R"(ok: {"content":{"text":"a","type":"text"},"sessionUpdate":"agent_message_chunk"})"},
      {"no tag", R"({"content":{"type":"text","text":"a"}})", "error: missing field `sessionUpdate`"},
      {"empty object", R"({})", "error: missing field `sessionUpdate`"},
      {"tag in another case", R"({"sessionUpdate":"Plan","entries":[]})",
       "error: unknown variant `Plan`, expected one of `user_message_chunk`, `agent_message_chunk`, "
       "`agent_thought_chunk`, `tool_call`, `tool_call_update`, `plan`, `session_info_update`, "
       "`current_mode_update`, `available_commands_update`, `usage_update`, `config_option_update`"},
      {"numeric tag", R"({"sessionUpdate":3})",
       "error: invalid type: integer `3`, expected variant identifier"},
      {"mode under another key", R"({"sessionUpdate":"current_mode_update","modeId":"m"})",
       "error: missing field `currentMode`"},
      {"usage lacking both names size", R"({"sessionUpdate":"usage_update"})", "error: missing field `size`"},
      {"usage extremes", R"({"sessionUpdate":"usage_update","size":0,"used":18446744073709551615})",
       R"(ok: {"sessionUpdate":"usage_update","size":0,"used":18446744073709551615})"},
      {"usage null cost", R"({"sessionUpdate":"usage_update","size":1,"used":1,"cost":null})",
       R"(ok: {"sessionUpdate":"usage_update","size":1,"used":1})"},
      {"usage empty cost", R"({"sessionUpdate":"usage_update","size":1,"used":1,"cost":{}})",
       R"(ok: {"cost":{},"sessionUpdate":"usage_update","size":1,"used":1})"},
      {"usage -1", R"({"sessionUpdate":"usage_update","size":1,"used":-1})",
       "error: invalid value: integer `-1`, expected u64"},
      {"usage 1.5", R"({"sessionUpdate":"usage_update","size":1,"used":1.5})",
       "error: invalid type: floating point `1.5`, expected u64"},
      {"usage 1e3", R"({"sessionUpdate":"usage_update","size":1,"used":1e3})",
       "error: invalid type: floating point `1000.0`, expected u64"},
      {"usage strings fail on size", R"({"sessionUpdate":"usage_update","used":"a","size":"b"})",
       R"(error: invalid type: string "b", expected u64)"},
      {"info without members", R"({"sessionUpdate":"session_info_update"})",
       R"(ok: {"sessionUpdate":"session_info_update"})"},
      {"info odd time kept", R"({"sessionUpdate":"session_info_update","updatedAt":"yesterday"})",
       R"(ok: {"sessionUpdate":"session_info_update","updatedAt":"yesterday"})"},
      {"options of every type", R"({"sessionUpdate":"config_option_update","configOptions":[{},"a",1,null]})",
       R"(ok: {"configOptions":[{},"a",1,null],"sessionUpdate":"config_option_update"})"},
      {"options missing", R"({"sessionUpdate":"config_option_update"})",
       "error: missing field `configOptions`"},
      {"empty plan, meta skipped", R"({"sessionUpdate":"plan","entries":[],"_meta":{}})",
       R"(ok: {"entries":[],"sessionUpdate":"plan"})"},
      {"nested bad block", R"({"sessionUpdate":"user_message_chunk","content":{"type":"video"}})",
       "error: unknown variant `video`, expected one of `text`, `image`, `audio`, `resource_link`, "
       "`resource`"},
      {"array plan", R"(["plan", []])", R"(ok: {"entries":[],"sessionUpdate":"plan"})"},
      {"array plan alone", R"(["plan"])",
       "error: invalid length 0, expected struct variant SessionUpdate::Plan with 1 element"},
      {"array plan surplus", R"(["plan", [], 1])", "error: invalid length 2, expected 1 element in sequence"},
      {"array usage without cost", R"(["usage_update", 5, 6])",
       R"(ok: {"sessionUpdate":"usage_update","size":5,"used":6})"},
      {"array usage short", R"(["usage_update", 5])",
       "error: invalid length 1, expected struct variant SessionUpdate::UsageUpdate with 3 elements"},
      {"array usage surplus", R"(["usage_update", 5, 6, null, 1])",
       "error: invalid length 4, expected 3 elements in sequence"},
      {"array info alone", R"(["session_info_update"])", R"(ok: {"sessionUpdate":"session_info_update"})"},
      {"array info surplus", R"(["session_info_update", "t", "u", "v"])",
       "error: invalid length 3, expected 2 elements in sequence"},
      {"array empty", R"([])", "error: missing field `sessionUpdate`"},
      {"null", R"(null)", "error: invalid type: null, expected internally tagged enum SessionUpdate"},
  });
  run_table<SessionNotification>({
      {"extra members", R"({"sessionId":"s","update":{"sessionUpdate":"plan","entries":[]},"x":1})",
       R"(ok: {"sessionId":"s","update":{"entries":[],"sessionUpdate":"plan"}})"},
      {"both missing names sessionId", R"({})", "error: missing field `sessionId`"},
      {"null params", R"(null)", "error: invalid type: null, expected struct SessionNotification"},
      {"array id not a string", R"([1, ["plan", []]])",
       "error: invalid type: integer `1`, expected a string"},
      {"array of one", R"(["s"])",
       "error: invalid length 1, expected struct SessionNotification with 2 elements"},
      {"array of three", R"(["s", ["plan", []], 1])",
       "error: invalid length 3, expected fewer elements in array"},
  });
}

TEST(AcpToolCalls, DecodeWithDefaultsAndExactErrors) {
  run_table<ToolCall>({
      {"id and title only", R"({"toolCallId":"t","title":"T"})",
       R"(ok: {"content":[],"locations":[],"status":"pending","title":"T","toolCallId":"t"})"},
      {"null status", R"({"toolCallId":"t","title":"T","status":null})",
       "error: invalid type: null, expected string or map"},
      {"null kind", R"({"toolCallId":"t","title":"T","kind":null})",
       R"(ok: {"content":[],"locations":[],"status":"pending","title":"T","toolCallId":"t"})"},
      {"unknown kind is not other", R"({"toolCallId":"t","title":"T","kind":"browse"})",
       "error: unknown variant `browse`, expected one of `read`, `edit`, `delete`, `move`, `search`, "
       "`execute`, "
       "`think`, `fetch`, `switch_mode`, `other`"},
      {"no title", R"({"toolCallId":"t"})", "error: missing field `title`"},
      {"id in another case", R"({"toolcallid":"t","title":"T"})", "error: missing field `toolCallId`"},
      {"raw input empty object kept, null not given",
       R"({"toolCallId":"t","title":"T","rawInput":{},"rawOutput":null})",
       R"(ok: {"content":[],"locations":[],"rawInput":{},"status":"pending","title":"T","toolCallId":"t"})"},
      {"title twice: later wins", R"({"toolCallId":"t","title":"A","title":"B"})",
       R"(ok: {"content":[],"locations":[],"status":"pending","title":"B","toolCallId":"t"})"},
      {"bad kind and status: kind decides", R"({"toolCallId":"t","title":"T","kind":"x","status":"y"})",
       "error: unknown variant `x`, expected one of `read`, `edit`, `delete`, `move`, `search`, `execute`, "
       "`think`, `fetch`, `switch_mode`, `other`"},
      {"diff without old text",
       R"({"toolCallId":"t","title":"T","content":[{"type":"diff","path":"p","new_text":"n"}]})",
       R"(ok: {"content":[{"new_text":"n","old_text":null,"path":"p","type":"diff"}],"locations":[],"status":"pending","title":"T","toolCallId":"t"})"},
      {"diff in camel case",
       R"({"toolCallId":"t","title":"T","content":[{"type":"diff","path":"p","newText":"n"}]})",
       "error: missing field `new_text`"},
      {"terminal in camel case",
       R"({"toolCallId":"t","title":"T","content":[{"type":"terminal","terminalId":"x"}]})",
       "error: missing field `terminal_id`"},
      {"content without type", R"({"toolCallId":"t","title":"T","content":[{"path":"p","new_text":"n"}]})",
       "error: missing field `type`"},
      {"line limits",
       R"({"toolCallId":"t","title":"T","locations":[{"path":"a","line":0},{"path":"b","line":4294967295}]})",
       R"(ok: {"content":[],"locations":[{"line":0,"path":"a"},{"line":4294967295,"path":"b"}],"status":"pending","title":"T","toolCallId":"t"})"},
      {"line -1", R"({"toolCallId":"t","title":"T","locations":[{"path":"a","line":-1}]})",
       "error: invalid value: integer `-1`, expected u32"},
      {"line too large", R"({"toolCallId":"t","title":"T","locations":[{"path":"a","line":4294967296}]})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {"line 2.5", R"({"toolCallId":"t","title":"T","locations":[{"path":"a","line":2.5}]})",
       "error: invalid type: floating point `2.5`, expected u32"},
      {"array too short", R"(["t"])", "error: invalid length 1, expected struct ToolCall with 8 elements"},
  });
  run_table<ToolCallUpdate>({
      {"id only", R"({"toolCallId":"t"})", R"(ok: {"toolCallId":"t"})"},
      {"empty content given", R"({"toolCallId":"t","content":[]})", R"(ok: {"content":[],"toolCallId":"t"})"},
  });
  EXPECT_EQ(outcome<ToolCallContent>(R"(["diff", "p", "n"])"),
            "error: invalid length 2, expected struct variant ToolCallContent::Diff with 3 elements");
  EXPECT_EQ(display_name(ToolKind::SwitchMode), "SwitchMode");
  EXPECT_EQ(display_name(ToolCallStatus::InProgress), "InProgress");
}

TEST(AcpPlansAndCommands, DecodeWithExactErrors) {
  run_table<PlanEntry>({
      {"no priority", R"({"content":"c","status":"pending"})", "error: missing field `priority`"},
      {"no content nor status", R"({"priority":"high"})", "error: missing field `content`"},
      {"failed is no plan status", R"({"content":"c","priority":"high","status":"failed"})",
       "error: unknown variant `failed`, expected one of `pending`, `in_progress`, `completed`"},
      {"capital priority", R"({"content":"c","priority":"High","status":"pending"})",
       "error: unknown variant `High`, expected one of `high`, `medium`, `low`"},
      {"both bad: priority decides", R"({"content":"c","priority":"x","status":"y"})",
       "error: unknown variant `x`, expected one of `high`, `medium`, `low`"},
      {"metadata ignored", R"({"content":"c","priority":"low","status":"completed","_meta":1})",
       R"(ok: {"content":"c","priority":"low","status":"completed"})"},
      {"array short", R"(["c","low"])", "error: invalid length 2, expected struct PlanEntry with 3 elements"},
  });
  run_table<AvailableCommand>({
      {"no input", R"({"name":"n","description":"d"})", R"(ok: {"description":"d","name":"n"})"},
      {"null input", R"({"name":"n","description":"d","input":null})",
       R"(ok: {"description":"d","name":"n"})"},
      {"input kept", R"({"name":"n","description":"d","input":{"hint":["a"]}})",
       R"(ok: {"description":"d","input":{"hint":["a"]},"name":"n"})"},
      {"neither name nor description", R"({})", "error: missing field `name`"},
      {"name twice", R"({"name":"a","name":"b","description":"d"})", R"(ok: {"description":"d","name":"b"})"},
      {"array without input", R"(["n","d"])", R"(ok: {"description":"d","name":"n"})"},
      {"array short", R"(["n"])",
       "error: invalid length 1, expected struct AvailableCommand with 3 elements"},
  });
  EXPECT_EQ(display_name(PlanEntryStatus::InProgress), "InProgress");
  EXPECT_EQ(display_name(PlanEntryPriority::Low), "Low");
}

TEST(AcpAgentRequests, PermissionRecords) {
  run_table<RequestPermissionRequest>({
      {"kind allow is none of the four",
       R"({"sessionId":"s","toolCall":{"toolCallId":"t","title":"T"},"options":[{"optionId":"o","name":"n","kind":"allow"}]})",
       "error: unknown variant `allow`, expected one of `allow_once`, `allow_always`, `reject_once`, "
       "`reject_always`"},
      {"tool call without title", R"({"sessionId":"s","toolCall":{"toolCallId":"t"},"options":[]})",
       "error: missing field `title`"},
  });
  EXPECT_EQ(to_tree(RequestPermissionResponse{{PermissionSelected{"x"}}}).dump(),
            R"({"outcome":{"optionId":"x","outcome":"selected"}})");
  EXPECT_EQ(to_tree(RequestPermissionResponse{{PermissionCancelled{}}}).dump(),
            R"({"outcome":{"outcome":"cancelled"}})");
  EXPECT_EQ(to_tree(TerminalOutputResponse{"o", false, TerminalExitStatus{}}).dump(),
            R"({"exitStatus":{"exitCode":null,"signal":null},"output":"o","truncated":false})");
  EXPECT_EQ(display_name(PermissionOptionKind::RejectAlways), "RejectAlways");
}

}  // namespace
