#include "app/commands/pelion/subagent_task.hpp"

#include <chrono>

#include <fmt/format.h>

#include "app/commands/pelion/dispatcher.hpp"
#include "app/commands/pelion/runtime.hpp"
#include "app/commands/pelion/subagent_records.hpp"
#include "app/plugins/system/context_capture.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/text/unicode.hpp"
#include "core/text/utf8.hpp"

namespace quorix_app::commands::pelion::runtime {

namespace acp = quorix_core::acp;
namespace log = quorix_core::runtime::log;
namespace rt = quorix_core::runtime;
using quorix_core::dialog::DialogHandle;
using OJson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kSubagentTaskLog = "quorix_app::commands::pelion::runtime";
constexpr std::size_t kTraceLimit = 800;
// How long a turn end waits for its dispatcher to apply the updates sent before the answer.
constexpr std::chrono::seconds kCatchUpLimit{2};
// How long a turn whose agent died waits for the exit report (the client reaps the process and
// drains its error stream first, within 3 s).
constexpr std::chrono::seconds kExitReportLimit{5};

std::mutex& focus_reader_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
FocusReader& focus_reader() {
  static auto* reader = new FocusReader;
  return *reader;
}

std::optional<quorix_core::context::AppContext> read_focus() {
  FocusReader reader;
  {
    std::lock_guard lock(focus_reader_mutex());
    reader = focus_reader();
  }
  if (reader) return reader();
  return plugins::system::capture_context();
}

void emit(const AppHandle& app, std::string_view event, const OJson& payload) {
  try {
    app.emit_event(event, payload);
  } catch (const std::exception&) {
    // A window that cannot be reached changes nothing for the task.
  }
}

void inject(const std::optional<DialogHandle>& dialog, std::string text) {
  if (dialog) dialog->inject_context(std::move(text), "system", true, false, true);
}

// The dialog that hears a turn's end: the one bound to the active session while that session is
// this turn's own, else the dialog the turn was started with.
std::optional<DialogHandle> dialog_for_turn(const std::string& session_id,
                                            const std::optional<DialogHandle>& own) {
  if (auto active = active_id_and_dialog(); active && active->first == session_id && active->second.dialog)
    return active->second.dialog;
  return own;
}

boost::asio::awaitable<void> turn_task(AppHandle app, std::shared_ptr<acp::AcpClient> client,
                                       std::string session_id, std::string prompt,
                                       std::optional<DialogHandle> own_dialog) {
  auto found = current_parts_and_owner(session_id);
  log::info(kSubagentTaskLog, "[pelion-diag] prompt START session={}", session_id);
  const auto started = std::chrono::steady_clock::now();
  std::vector<acp::ContentBlock> blocks;
  blocks.push_back(acp::ContentBlock::text(std::move(prompt)));
  auto op = client->prompt(session_id, std::move(blocks));
  auto answer = co_await std::move(op);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();
  log::info(kSubagentTaskLog, "[pelion-diag] prompt RESOLVED session={} elapsed_ms={} ok={}", session_id,
            elapsed, answer.has_value());

  // The answer and the updates before it reach different tasks: read the trace and the parts
  // only once the dispatcher has applied everything broadcast before the answer.
  if (auto progress = dispatcher::progress_of(session_id)) {
    // A prompt that failed because the agent died is answered before the exit is announced:
    // let the dispatcher report the exit before the slot (and with it the dispatcher) is cleared.
    const bool agent_gone = !answer && answer.error().kind == acp::AcpClientError::Kind::AgentExited;
    const std::uint64_t position = agent_gone ? UINT64_MAX : client->events_sent();
    auto wait = progress->wait_for(position, agent_gone ? kExitReportLimit : kCatchUpLimit);
    if (!co_await std::move(wait))
      log::warn(kSubagentTaskLog, "[pelion-diag] dispatcher did not catch up session={}", session_id);
  }

  const auto dialog = dialog_for_turn(session_id, own_dialog);
  // A run that had to stop for a permission nobody gave has failed, however the agent ended it.
  std::optional<std::string> error = take_run_failure(session_id);
  if (!error && !answer) error = "prompt failed: " + answer.error().display();
  if (!error) {
    std::string trace;
    if (auto buf = current_summary_buf(session_id)) {
      std::lock_guard lock((*buf)->mutex);
      trace = (*buf)->value;
    }
    std::optional<std::string> last;
    if (found) last = last_text_part(found->first);
    const std::string summary =
        compose_done_summary(trace, last ? std::optional<std::string_view>(*last) : std::nullopt);
    const std::string stop_name(acp::display_name(*answer));
    if (*answer != acp::StopReason::EndTurn) {
      const std::string_view final_state = *answer == acp::StopReason::Cancelled ? "cancelled" : "done";
      if (found) end_turn_record(found->second, session_id, found->first, final_state);
      clear_active(session_id);
      log::info(kSubagentTaskLog, "[pelion-diag] emit subagent:done session={} stop_reason={} final_state={}",
                session_id, stop_name, final_state);
      OJson payload;
      payload["session_id"] = session_id;
      payload["ok"] = true;
      payload["stop_reason"] = stop_name;
      payload["summary"] = summary;
      emit(app, kDoneEvent, payload);
      inject(dialog, summary.empty() ? "[sub_agent_done] stop_reason=" + stop_name + "（无文本输出）"
                                     : "[sub_agent_done] " + summary);
    } else {
      if (found) end_turn_record(found->second, session_id, found->first, "done");
      const bool awaiting = enter_reply_window(app, session_id);
      log::info(kSubagentTaskLog,
                "[pelion-diag] emit subagent:turn-ended session={} stop_reason={} still_active={}",
                session_id, stop_name, awaiting);
      OJson payload;
      payload["session_id"] = session_id;
      payload["stop_reason"] = stop_name;
      payload["summary"] = summary;
      payload["awaiting_reply"] = awaiting;
      emit(app, kTurnEndedEvent, payload);
      if (awaiting)
        inject(dialog, summary.empty() ? std::string("[sub_agent_reply]（无文本输出）")
                                       : "[sub_agent_reply] " + summary);
    }
    co_return;
  }

  if (found) end_turn_record(found->second, session_id, found->first, "failed");
  clear_active(session_id);
  log::info(kSubagentTaskLog, "[pelion-diag] emit subagent:done(err) session={} err={}", session_id, *error);
  OJson payload;
  payload["session_id"] = session_id;
  payload["ok"] = false;
  payload["error"] = *error;
  emit(app, kDoneEvent, payload);
  inject(dialog, "[sub_agent_failed] " + *error);
}

}  // namespace

void set_focus_reader_for_testing(FocusReader reader) {
  std::lock_guard lock(focus_reader_mutex());
  focus_reader() = std::move(reader);
}

quorix_core::conversation::UserContextBundle capture_focus_bundle() {
  quorix_core::conversation::UserContextBundle bundle;
  auto context = read_focus();
  if (!context) return bundle;
  quorix_core::conversation::FocusContext focus;
  if (!context->active_app.app_name.empty()) focus.app = context->active_app.app_name;
  if (!context->active_app.window_title.empty()) focus.window = context->active_app.window_title;
  if (const auto& point = context->text_insertion_point;
      point && point->cursor_state.has_text_selected &&
      !quorix_core::text::trim(point->cursor_state.selected_text).empty())
    focus.selected_text = point->cursor_state.selected_text;
  if (focus.app || focus.window || focus.selected_text) bundle.focus = std::move(focus);
  return bundle;
}

std::string compose_done_summary(std::string_view trace, std::optional<std::string_view> last) {
  std::string cut(quorix_core::text::trim(trace));
  if (quorix_core::text::count_code_points(cut) > kTraceLimit)
    cut = quorix_core::text::truncate_code_points(cut, kTraceLimit, "…(截断)");
  const std::string_view final_text = last ? quorix_core::text::trim(*last) : std::string_view();
  if (!final_text.empty()) {
    if (cut.empty()) return std::string(final_text);
    return "【sub-agent 最终结论（以此为准）】\n" + std::string(final_text) +
           "\n\n——— 执行轨迹（过程可能有反复/重试，不代表任务失败）———\n" + cut;
  }
  return cut;
}

std::optional<std::string> last_text_part(const PartsList& parts) {
  if (!parts) return std::nullopt;
  std::lock_guard lock(parts->mutex);
  for (auto it = parts->value.rbegin(); it != parts->value.rend(); ++it) {
    if (!it->is_object()) continue;
    auto type = it->find("type");
    if (type == it->end() || *type != "text") continue;
    auto text = it->find("text");
    if (text == it->end() || !text->is_string()) return std::nullopt;
    std::string trimmed(quorix_core::text::trim(text->get_ref<const std::string&>()));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  }
  return std::nullopt;
}

void spawn_turn(AppHandle app, std::shared_ptr<acp::AcpClient> client, std::string session_id,
                std::string prompt, std::optional<DialogHandle> dialog) {
  if (auto buf = current_summary_buf(session_id)) {
    std::lock_guard lock((*buf)->mutex);
    (*buf)->value.clear();
  }
  if (auto plan = current_plan_snapshot(session_id); plan && *plan) {
    std::lock_guard lock((*plan)->mutex);
    (*plan)->value.reset();
  }
  begin_turn_record(session_id);
  auto task = turn_task(std::move(app), std::move(client), std::move(session_id), std::move(prompt),
                        std::move(dialog));
  rt::app_runtime().spawn(std::move(task), "pelion-turn");
}

boost::asio::awaitable<StartResult> start_task_with_dialog(AppHandle app, std::string task, std::string owner,
                                                           std::optional<DialogHandle> dialog,
                                                           RunPermissions permissions) {
  if (auto busy = peek_busy()) co_return std::unexpected("busy:" + busy->session_id);

  auto capture = rt::blocking_pool().run([] { return capture_focus_bundle().render(); });
  const std::string context = co_await std::move(capture);

  auto ensure = ensure_started(app);
  auto manager = co_await std::move(ensure);
  if (!manager) co_return std::unexpected(manager.error());
  auto client = (*manager)->client();
  if (!client) co_return std::unexpected(std::string("pelion client not ready"));

  auto open = client->new_session(acp::NewSessionRequest{{}, pelion_cwd()});
  auto opened = co_await std::move(open);
  if (!opened) co_return std::unexpected("new_session failed: " + opened.error().display());
  const std::string session_id = *opened;

  auto summary = std::make_shared<Shared<std::string>>();
  auto plan = std::make_shared<Shared<std::optional<std::string>>>();
  auto parts = std::make_shared<Shared<std::vector<nlohmann::json>>>();
  if (auto busy = try_acquire_active(session_id, owner, task, dialog, summary, plan, parts, permissions))
    co_return std::unexpected("busy:" + busy->session_id);

  persist_streaming_snapshot(session_id);

  auto started = dispatcher::start(app, session_id, client->subscribe(), summary, plan, parts, dialog);
  set_dispatcher_handle(session_id, started.handle);

  std::string prompt = context.empty() ? task : context + "\n\n---\n\nTask: " + task;
  spawn_turn(app, client, session_id, std::move(prompt), dialog);
  co_return session_id;
}

boost::asio::awaitable<StartResult> start_task(AppHandle app, std::string task, RunPermissions permissions) {
  auto op = start_task_with_dialog(std::move(app), std::move(task), std::string(), std::nullopt, permissions);
  co_return co_await std::move(op);
}

std::expected<void, std::string> cancel_task(const std::string& session_id) {
  auto manager = held_manager();
  if (!manager) return std::unexpected(std::string("pelion not started"));
  auto client = manager->client();
  if (!client) return std::unexpected(std::string("pelion client not ready"));
  if (auto sent = client->cancel(session_id); !sent)
    return std::unexpected("cancel failed: " + sent.error().display());
  return {};
}

}  // namespace quorix_app::commands::pelion::runtime
