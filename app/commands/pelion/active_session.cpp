#include "app/commands/pelion/active_session.hpp"

#include <atomic>

#include "app/commands/pelion/settings.hpp"
#include "core/runtime/timer.hpp"

namespace quorix_app::commands::pelion::runtime {

namespace acp = quorix_core::acp;

namespace {

std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}
std::optional<ActiveSession>& slot() {
  static std::optional<ActiveSession> s;
  return s;
}
std::atomic<std::uint64_t>& turn_id_counter() {
  static std::atomic<std::uint64_t> counter{1};
  return counter;
}

// Ends everything a session that left the slot still runs.
void release_session(ActiveSession& s) {
  if (s.pending_question) {
    s.pending_question->timeout_task.abort();
    s.pending_question->answer_cancelled();
    s.pending_question.reset();
  }
  if (s.reply_window) s.reply_window->timer.abort();
  if (s.dispatcher) s.dispatcher->abort();
}

boost::asio::awaitable<void> reply_window_timer(AppHandle app, std::string session_id,
                                                std::uint64_t window_id, std::chrono::milliseconds limit) {
  co_await quorix_core::runtime::sleep_for(limit);
  if (expire_reply_window(session_id, window_id))
    app.emit_event(kReplyWindowExpiredEvent, nlohmann::json{{"session_id", session_id}});
}

}  // namespace

void PendingQuestion::answer_cancelled() const {
  if (responder) (void)responder->send(acp::RequestPermissionResponse{{acp::PermissionCancelled{}}});
}

std::optional<BusySession> try_acquire_active(std::string session_id, std::string owner, std::string task,
                                              std::optional<quorix_core::dialog::DialogHandle> dialog,
                                              SummaryBuf summary_buf, PlanSnapshot plan_snapshot,
                                              PartsList parts, RunPermissions permissions) {
  std::optional<ActiveSession> evicted;
  {
    std::lock_guard lock(slot_mutex());
    auto& s = slot();
    if (s && !s->reply_window) return BusySession{s->session_id, s->task};
    if (s) evicted = std::exchange(s, std::nullopt);
    s = ActiveSession{std::move(session_id),
                      std::move(owner),
                      std::move(task),
                      std::nullopt,
                      std::move(summary_buf),
                      std::move(plan_snapshot),
                      std::move(parts),
                      std::move(dialog),
                      std::nullopt,
                      std::nullopt,
                      permissions,
                      std::nullopt};
  }
  if (evicted) release_session(*evicted);
  return std::nullopt;
}

void clear_active(const std::string& session_id) {
  std::optional<ActiveSession> taken;
  {
    std::lock_guard lock(slot_mutex());
    auto& s = slot();
    if (!s || s->session_id != session_id) return;
    taken = std::exchange(s, std::nullopt);
  }
  release_session(*taken);
}

bool enter_reply_window(const AppHandle& app, const std::string& session_id) {
  const std::uint64_t window_id = turn_id_counter().fetch_add(1);
  TaskHandle timer = spawn_abortable(
      reply_window_timer(app, session_id, window_id, pelion_timings().reply_window), "reply-window");
  std::optional<TaskHandle> old;
  {
    std::lock_guard lock(slot_mutex());
    auto& s = slot();
    if (!s || s->session_id != session_id) {
      timer.abort();
      return false;
    }
    if (s->reply_window) old = s->reply_window->timer;
    s->reply_window = ReplyWindow{timer, window_id};
  }
  if (old) old->abort();
  return true;
}

bool expire_reply_window(const std::string& session_id, std::uint64_t window_id) {
  std::optional<ActiveSession> taken;
  {
    std::lock_guard lock(slot_mutex());
    auto& s = slot();
    if (!s || s->session_id != session_id || !s->reply_window || s->reply_window->window_id != window_id)
      return false;
    taken = std::exchange(s, std::nullopt);
  }
  release_session(*taken);
  return true;
}

std::optional<std::pair<std::string, SummaryBuf>> take_awaiting_reply_session() {
  std::optional<ReplyWindow> window;
  std::optional<std::pair<std::string, SummaryBuf>> out;
  {
    std::lock_guard lock(slot_mutex());
    auto& s = slot();
    if (!s || !s->reply_window) return std::nullopt;
    window = std::exchange(s->reply_window, std::nullopt);
    out.emplace(s->session_id, s->summary_buf);
  }
  window->timer.abort();
  return out;
}

std::optional<BusySession> peek_busy() {
  std::lock_guard lock(slot_mutex());
  const auto& s = slot();
  if (!s || s->reply_window) return std::nullopt;
  return BusySession{s->session_id, s->task};
}

std::optional<std::string> current_session_id() {
  std::lock_guard lock(slot_mutex());
  if (!slot()) return std::nullopt;
  return slot()->session_id;
}

std::optional<std::string> current_active_sid() { return current_session_id(); }

std::optional<std::string> current_active_task() {
  std::lock_guard lock(slot_mutex());
  if (!slot()) return std::nullopt;
  return slot()->task;
}

std::optional<std::pair<std::string, bool>> current_active_owner() {
  std::lock_guard lock(slot_mutex());
  if (!slot()) return std::nullopt;
  return std::pair{slot()->owner, slot()->reply_window.has_value()};
}

std::optional<quorix_core::dialog::DialogHandle> current_active_dialog() {
  std::lock_guard lock(slot_mutex());
  if (!slot()) return std::nullopt;
  return slot()->dialog;
}

void rebind_active_dialog(quorix_core::dialog::DialogHandle handle) {
  std::lock_guard lock(slot_mutex());
  if (slot()) slot()->dialog = std::move(handle);
}

std::optional<ActiveProgress> query_active_progress() {
  std::lock_guard lock(slot_mutex());
  const auto& s = slot();
  if (!s) return std::nullopt;
  std::optional<std::string> plan;
  if (s->plan_snapshot) {
    std::lock_guard plan_lock(s->plan_snapshot->mutex);
    plan = s->plan_snapshot->value;
  }
  return ActiveProgress{s->session_id, s->task, std::move(plan), s->reply_window.has_value()};
}

std::optional<SummaryBuf> current_summary_buf(const std::string& session_id) {
  std::lock_guard lock(slot_mutex());
  if (!slot() || slot()->session_id != session_id) return std::nullopt;
  return slot()->summary_buf;
}

std::optional<std::pair<PartsList, std::string>> current_parts_and_owner(const std::string& session_id) {
  std::lock_guard lock(slot_mutex());
  if (!slot() || slot()->session_id != session_id) return std::nullopt;
  return std::pair{slot()->parts, slot()->owner};
}

std::optional<PlanSnapshot> current_plan_snapshot(const std::string& session_id) {
  std::lock_guard lock(slot_mutex());
  if (!slot() || slot()->session_id != session_id) return std::nullopt;
  return slot()->plan_snapshot;
}

void set_dispatcher_handle(const std::string& session_id, TaskHandle handle) {
  {
    std::lock_guard lock(slot_mutex());
    if (slot() && slot()->session_id == session_id) {
      slot()->dispatcher = std::move(handle);
      return;
    }
  }
  handle.abort();
}

std::optional<std::pair<std::string, SessionDialog>> active_id_and_dialog() {
  std::lock_guard lock(slot_mutex());
  if (!slot()) return std::nullopt;
  return std::pair{slot()->session_id, SessionDialog{slot()->dialog, slot()->permissions}};
}

RegisterResult register_pending(const std::string& session_id, std::optional<PendingQuestion>& question,
                                std::string& active_id) {
  std::lock_guard lock(slot_mutex());
  auto& s = slot();
  if (!s) return RegisterResult::NoSession;
  if (s->session_id != session_id) {
    active_id = s->session_id;
    return RegisterResult::Mismatch;
  }
  if (s->pending_question) return RegisterResult::AlreadyPending;
  s->pending_question = std::exchange(question, std::nullopt);
  return RegisterResult::Ok;
}

std::optional<PendingQuestion> take_pending(const std::string& session_id,
                                            std::optional<std::uint64_t> question_id) {
  std::lock_guard lock(slot_mutex());
  auto& s = slot();
  if (!s || s->session_id != session_id || !s->pending_question) return std::nullopt;
  if (question_id && s->pending_question->question_id != *question_id) return std::nullopt;
  return std::exchange(s->pending_question, std::nullopt);
}

bool fail_active_run(const std::string& session_id, std::string reason) {
  std::lock_guard lock(slot_mutex());
  auto& s = slot();
  if (!s || s->session_id != session_id) return false;
  if (!s->failure) s->failure = std::move(reason);
  return true;
}

std::optional<std::string> take_run_failure(const std::string& session_id) {
  std::lock_guard lock(slot_mutex());
  auto& s = slot();
  if (!s || s->session_id != session_id) return std::nullopt;
  return std::exchange(s->failure, std::nullopt);
}

void reset_active_session_for_testing() {
  std::optional<ActiveSession> taken;
  {
    std::lock_guard lock(slot_mutex());
    taken = std::exchange(slot(), std::nullopt);
  }
  if (taken) release_session(*taken);
}

}  // namespace quorix_app::commands::pelion::runtime
