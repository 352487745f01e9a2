#include "app/commands/pelion/subagent_records.hpp"

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "core/bram_history/bram_history.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"

namespace quorix_app::commands::pelion::runtime {

namespace log = quorix_core::runtime::log;
namespace bh = quorix_core::bram_history;

namespace {

constexpr std::string_view kSubagentRecordsLog = "quorix_app::commands::pelion::runtime";

// Every write of a sub-agent record goes through this lock, together with the choice of its
// state, so a snapshot can never land between a turn's final write and the state it keeps.
struct Settled {
  std::mutex mutex;
  std::string session_id;  // the session whose last turn has ended, if any
  std::string state;       // the state that turn wrote
};
Settled& settled() {
  static auto* s = new Settled;  // never destroyed: late tasks may still write at exit
  return *s;
}

// Snapshots waiting for the writer, which runs as one blocking job at a time.
struct SnapshotQueue {
  std::mutex mutex;
  std::condition_variable idle;
  std::vector<std::string> pending;
  bool scheduled = false;
};
SnapshotQueue& snapshot_queue() {
  static auto* q = new SnapshotQueue;  // never destroyed: the writer may still run at exit
  return *q;
}

void drain_snapshots() {
  auto& q = snapshot_queue();
  for (;;) {
    std::vector<std::string> batch;
    {
      std::lock_guard lock(q.mutex);
      if (q.pending.empty()) {
        q.scheduled = false;
        q.idle.notify_all();
        return;
      }
      batch.swap(q.pending);
    }
    for (const auto& session_id : batch) persist_streaming_snapshot(session_id);
  }
}

std::string_view placeholder_for(std::string_view state) {
  if (state == "streaming") return "（正在执行…）";
  if (state == "cancelled") return "（已取消）";
  if (state == "failed") return "（任务失败，无输出）";
  return "（无文本输出）";
}

std::int64_t now_millis() {
  const auto since = quorix_core::runtime::clock().wall_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace

void persist_subagent_record(const std::string& owner, const std::string& session_id, const PartsList& parts,
                             std::string_view state) {
  if (owner.empty()) return;
  std::vector<nlohmann::json> copy;
  if (parts) {
    std::lock_guard lock(parts->mutex);
    copy = parts->value;
  }
  if (copy.empty())
    copy.push_back({{"type", "text"}, {"id", "text-0"}, {"text", placeholder_for(state)}, {"state", "done"}});
  std::string text;
  for (const auto& part : copy) {
    if (!part.is_object()) continue;
    auto type = part.find("type");
    auto body = part.find("text");
    if (type != part.end() && *type == "text" && body != part.end() && body->is_string())
      text += body->get_ref<const std::string&>();
  }
  bh::BramMessageRecord record;
  record.id = 0;
  record.session_id = owner;
  record.msg_id = "sub-" + session_id;
  record.role = "assistant";
  record.created_at = now_millis();
  record.state = std::string(state);
  record.text = std::move(text);
  record.payload = {{"id", record.msg_id},
                    {"role", "assistant"},
                    {"parts", std::move(copy)},
                    {"state", record.state},
                    {"createdAt", record.created_at}};
  if (auto written = bh::upsert(record); !written)
    log::warn(kSubagentRecordsLog, "[pelion] persist subagent record failed: {}", written.error().message());
}

void persist_streaming_snapshot(const std::string& session_id) {
  auto& s = settled();
  std::lock_guard lock(s.mutex);
  auto found = current_parts_and_owner(session_id);
  if (!found || found->second.empty()) return;
  const std::string_view state = s.session_id == session_id ? std::string_view(s.state) : "streaming";
  persist_subagent_record(found->second, session_id, found->first, state);
}

void request_streaming_snapshot(const std::string& session_id) {
  auto& q = snapshot_queue();
  {
    std::lock_guard lock(q.mutex);
    if (std::find(q.pending.begin(), q.pending.end(), session_id) == q.pending.end())
      q.pending.push_back(session_id);
    if (q.scheduled) return;
    q.scheduled = true;
  }
  quorix_core::runtime::blocking_pool().spawn(drain_snapshots, "subagent-snapshot");
}

bool wait_for_snapshots(std::chrono::steady_clock::duration limit) {
  auto& q = snapshot_queue();
  std::unique_lock lock(q.mutex);
  return q.idle.wait_for(lock, limit, [&] { return !q.scheduled && q.pending.empty(); });
}

void persist_exit_failed(const std::string& session_id) {
  auto& s = settled();
  std::lock_guard lock(s.mutex);
  auto found = current_parts_and_owner(session_id);
  if (!found) return;
  s.session_id = session_id;
  s.state = "failed";
  persist_subagent_record(found->second, session_id, found->first, "failed");
}

void begin_turn_record(const std::string& session_id) {
  auto& s = settled();
  std::lock_guard lock(s.mutex);
  if (s.session_id == session_id) s.session_id.clear();
}

void end_turn_record(const std::string& owner, const std::string& session_id, const PartsList& parts,
                     std::string_view state) {
  auto& s = settled();
  std::lock_guard lock(s.mutex);
  s.session_id = session_id;
  s.state = std::string(state);
  persist_subagent_record(owner, session_id, parts, state);
}

void recover_stuck_subagents() {
  auto marked = bh::mark_streaming_interrupted();
  if (!marked) {
    log::warn(kSubagentRecordsLog, "[pelion] recover stuck sub-agents failed: {}", marked.error().message());
    return;
  }
  if (*marked > 0)
    log::info(kSubagentRecordsLog, "[pelion] recovered {} interrupted sub-agent record(s) on startup",
              *marked);
}

}  // namespace quorix_app::commands::pelion::runtime
