#include "app/commands/pelion/questions.hpp"

#include <atomic>

#include <fmt/format.h>

#include "app/commands/pelion/active_session.hpp"
#include "app/commands/pelion/settings.hpp"
#include "app/commands/pelion/subagent_task.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/timer.hpp"
#include "core/text/unicode.hpp"

namespace quorix_app::commands::pelion::runtime {

namespace acp = quorix_core::acp;
namespace log = quorix_core::runtime::log;
namespace oneshot = quorix_core::runtime::oneshot;

namespace {

constexpr std::string_view kQuestionsLog = "quorix_app::commands::pelion::runtime";

std::atomic<std::uint64_t>& question_id_counter() {
  static std::atomic<std::uint64_t> counter{1};
  return counter;
}

acp::RequestPermissionResponse cancelled() { return {{acp::PermissionCancelled{}}}; }

// Tool calls that change nothing are let through unasked, and only once each. A standing grant
// adds file edits and commands, and only for a run nobody watches: the grant is the user's
// answer given in advance for the task, not for whatever is typed later. Deletes, moves,
// fetches and calls of no known kind are always asked.
bool allowed_without_asking(const std::optional<acp::ToolKind>& kind, RunPermissions permissions) {
  if (kind == acp::ToolKind::Read || kind == acp::ToolKind::Search || kind == acp::ToolKind::Think)
    return true;
  const bool granted = permissions.unattended && permissions.standing_grant;
  return granted && (kind == acp::ToolKind::Edit || kind == acp::ToolKind::Execute);
}

boost::asio::awaitable<void> question_timeout(AppHandle app, std::string session_id,
                                              std::uint64_t question_id, std::chrono::milliseconds limit,
                                              std::optional<std::string> unattended_failure) {
  co_await quorix_core::runtime::sleep_for(limit);
  auto taken = take_pending(session_id, question_id);
  if (!taken) co_return;
  // Nobody is there to answer an unattended run: it stops here rather than go on without the
  // step, and ends failed with the reason. The cancel goes out before the answer so that the
  // agent is already stopping when it learns that the step was refused.
  if (unattended_failure && fail_active_run(session_id, *unattended_failure)) {
    log::warn(kQuestionsLog, "[pelion] unattended run stopped: session={} {}", session_id,
              *unattended_failure);
    if (auto cancelled = cancel_task(session_id); !cancelled)
      log::warn(kQuestionsLog, "[pelion] unattended run not stopped: {}", cancelled.error());
  }
  taken->answer_cancelled();
  app.emit_event(kQuestionTimeoutEvent,
                 nlohmann::json{{"question_id", question_id}, {"session_id", session_id}});
}

std::string mismatch(const std::string& req, const std::string& active) {
  return "session mismatch: req=" + req + " active=" + active;
}

}  // namespace

std::optional<std::string> option_without_asking(const acp::RequestPermissionRequest& request,
                                                 RunPermissions permissions) {
  if (!allowed_without_asking(request.toolCall.kind, permissions)) return std::nullopt;
  for (const auto& o : request.options)
    if (o.kind == acp::PermissionOptionKind::AllowOnce) return o.optionId;
  return std::nullopt;
}

std::string tool_label(const acp::ToolCall& call) {
  if (!quorix_core::text::trim(call.title).empty()) return call.title;
  if (call.kind) return std::string(acp::display_name(*call.kind));
  return "tool";
}

std::string question_voice_prompt(const acp::RequestPermissionRequest& request) {
  std::string options;
  for (std::size_t i = 0; i < request.options.size(); ++i) {
    if (i > 0) options += "，";
    options += "`" + request.options[i].optionId + "`=" + request.options[i].name;
  }
  return "[sub_agent_question] " + request.toolCall.title + "\n" + "可选项：" + options + "\n" +
         "请用你自己的口吻向用户说明这个问题，听到用户答复后调用 answer_local_agent_question(option_id) "
         "把答案告诉 sub-agent。若用户表示放弃，调 cancel_local_agent。";
}

nlohmann::json question_payload(const acp::RequestPermissionRequest& request, std::uint64_t question_id) {
  nlohmann::json options = nlohmann::json::array();
  for (const auto& o : request.options)
    options.push_back(
        {{"option_id", o.optionId}, {"name", o.name}, {"kind", std::string(acp::display_name(o.kind))}});
  const auto& call = request.toolCall;
  return {{"session_id", request.sessionId},
          {"question_id", question_id},
          {"question", call.title},
          {"tool_call",
           {{"tool_call_id", call.toolCallId},
            {"title", call.title},
            {"kind", call.kind ? nlohmann::json(std::string(acp::display_name(*call.kind)))
                               : nlohmann::json(nullptr)}}},
          {"options", std::move(options)},
          {"timeout_ms", pelion_timings().question.count()}};
}

boost::asio::awaitable<acp::ReverseResult<acp::RequestPermissionResponse>>
PelionReverseHandler::request_permission(acp::RequestPermissionRequest request) {
  auto active = active_id_and_dialog();
  // Only the session the request belongs to lends it its permissions.
  const RunPermissions permissions =
      active && active->first == request.sessionId ? active->second.permissions : RunPermissions{};
  if (auto option = option_without_asking(request, permissions)) {
    log::info(kQuestionsLog, "[pelion] auto-allow tool permission (plan A): tool={} option={}",
              request.toolCall.title, *option);
    co_return acp::RequestPermissionResponse{{acp::PermissionSelected{*option}}};
  }
  if (!active)
    co_return std::unexpected(acp::ReverseError::internal("request_permission with no active session"));
  if (active->first != request.sessionId)
    co_return std::unexpected(acp::ReverseError::internal(mismatch(request.sessionId, active->first)));
  auto dialog = std::move(active->second.dialog);

  auto state = std::make_shared<oneshot::State<acp::RequestPermissionResponse>>();
  auto responder = std::make_shared<oneshot::Sender<acp::RequestPermissionResponse>>(state);
  oneshot::Receiver<acp::RequestPermissionResponse> answer(state);
  const std::uint64_t question_id = question_id_counter().fetch_add(1);
  std::optional<std::string> unattended_failure;
  if (permissions.unattended)
    unattended_failure = std::string(kPermissionNeeded) + tool_label(request.toolCall);
  TaskHandle timeout =
      spawn_abortable(question_timeout(app_, request.sessionId, question_id, pelion_timings().question,
                                       std::move(unattended_failure)),
                      "question-timeout");
  std::optional<PendingQuestion> question(
      PendingQuestion{request.options, timeout, question_id, std::move(responder)});
  std::string active_id;
  const auto registered = register_pending(request.sessionId, question, active_id);
  if (registered != RegisterResult::Ok) {
    const std::string reason = registered == RegisterResult::NoSession ? std::string("no active session")
                               : registered == RegisterResult::Mismatch
                                   ? mismatch(request.sessionId, active_id)
                                   : std::string("already has pending question");
    timeout.abort();
    question.reset();
    log::warn(kQuestionsLog, "[pelion] register_pending failed: {}", reason);
    co_return cancelled();
  }
  app_.emit_event(kQuestionEvent, question_payload(request, question_id));
  if (dialog) dialog->inject_context(question_voice_prompt(request), "system", true, false, true);
  auto wait = answer.recv();
  auto got = co_await std::move(wait);
  if (!got) co_return cancelled();
  co_return std::move(*got);
}

std::expected<void, std::string> answer_question_inner(const std::string& session_id,
                                                       const std::string& option_id) {
  auto question = take_pending(session_id, std::nullopt);
  if (!question) return std::unexpected(std::string("no pending question"));
  question->timeout_task.abort();
  bool offered = false;
  for (const auto& o : question->options) offered = offered || o.optionId == option_id;
  if (!offered) {
    question->answer_cancelled();
    return std::unexpected("invalid option_id: " + option_id);
  }
  if (!question->responder ||
      !question->responder->send(acp::RequestPermissionResponse{{acp::PermissionSelected{option_id}}}))
    return std::unexpected(std::string("responder dropped"));
  return {};
}

std::expected<void, std::string> answer_question(const std::string& session_id,
                                                 const std::string& option_id) {
  auto dialog = current_active_dialog();
  auto result = answer_question_inner(session_id, option_id);
  if (result && dialog)
    dialog->inject_context("[sub_agent_question_answered_via_ui] option=" + option_id, "system", false, false,
                           false);
  return result;
}

}  // namespace quorix_app::commands::pelion::runtime
