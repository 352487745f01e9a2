#pragma once
// The runtime's permission requests. Read-only kinds of tool call (read, search, think) are
// allowed once without asking when the runtime offers that option, and so are edits and commands
// of an unattended run whose task holds a standing grant; everything else becomes a question to
// the user: the event "subagent:question", a voice prompt when a dialog is bound, an answer
// through "subagent_answer_question" or the assistant's tool, and a time limit after which the
// request is cancelled and "subagent:question-timeout" announced. An unattended run whose
// question expires is stopped and ends failed with "permission needed: " and the tool.
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/commands/agent_runtime_control.hpp"
#include "app/framework/app_handle.hpp"
#include "core/acp/handlers.hpp"

namespace quorix_app::commands::pelion::runtime {

inline constexpr std::string_view kQuestionEvent = "subagent:question";
inline constexpr std::string_view kQuestionTimeoutEvent = "subagent:question-timeout";

class PelionReverseHandler final : public quorix_core::acp::ReverseHandler {
 public:
  explicit PelionReverseHandler(AppHandle app) : app_(std::move(app)) {}
  boost::asio::awaitable<quorix_core::acp::ReverseResult<quorix_core::acp::RequestPermissionResponse>>
  request_permission(quorix_core::acp::RequestPermissionRequest request) override;

 private:
  AppHandle app_;
};

// The option that answers `request` without asking the user, or none when the user is asked.
std::optional<std::string> option_without_asking(const quorix_core::acp::RequestPermissionRequest& request,
                                                 RunPermissions permissions);
// The tool as a failed run names it: the tool call's title, else its kind, else "tool".
std::string tool_label(const quorix_core::acp::ToolCall& call);

// The voice prompt for a question (three lines, no final line feed).
std::string question_voice_prompt(const quorix_core::acp::RequestPermissionRequest& request);
// The event payload of a question.
nlohmann::json question_payload(const quorix_core::acp::RequestPermissionRequest& request,
                                std::uint64_t question_id);

// Errors: "no pending question", "invalid option_id: {}", "responder dropped".
std::expected<void, std::string> answer_question_inner(const std::string& session_id,
                                                       const std::string& option_id);
// The same, then tells a bound voice dialog that the question was settled in the front-end.
std::expected<void, std::string> answer_question(const std::string& session_id, const std::string& option_id);

}  // namespace quorix_app::commands::pelion::runtime
