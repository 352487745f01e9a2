#pragma once
// Scheduled agent tasks and their runs, as held by the task store and written to
// `bram_tasks.json`. Every record reads from an object (keys in any order, unknown keys
// skipped) or from an array of its values in field order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bram_tasks/utc_time.hpp"
#include "core/serde/codec.hpp"
#include "core/serde/record.hpp"

namespace quorix_core::bram_tasks {

struct TaskTrigger {
  enum class Kind { Manual, Once, Recurring };
  Kind kind = Kind::Manual;
  UtcTime at{};      // Once
  std::string cron;  // Recurring

  static TaskTrigger manual() { return {}; }
  static TaskTrigger once(UtcTime at) { return {Kind::Once, at, {}}; }
  static TaskTrigger recurring(std::string cron) { return {Kind::Recurring, {}, std::move(cron)}; }
  bool operator==(const TaskTrigger&) const = default;
};

enum class RunStatus { Running, Success, Failed, Cancelled };
QUORIX_ENUM(RunStatus, "running", "success", "failed", "cancelled")

inline constexpr serde::RecordOptions kPositional{.array_form = true};

struct RunRecord {
  std::string session_id;
  UtcTime started_at{};
  std::optional<UtcTime> ended_at;
  RunStatus status = RunStatus::Running;
  std::string summary;
  std::optional<std::string> error;
  bool operator==(const RunRecord&) const = default;
};
constexpr auto serde_record(serde::tag<RunRecord>) {
  using serde::field;
  using R = RunRecord;
  return serde::record<R>("RunRecord", kPositional, field("session_id", &R::session_id),
                          field("started_at", &R::started_at), field("ended_at", &R::ended_at),
                          field("status", &R::status), field("summary", &R::summary).or_default(),
                          field("error", &R::error));
}

struct BramTask {
  std::string id;
  std::string name;
  std::string instruction;
  std::vector<std::string> skill_slugs;
  TaskTrigger trigger;
  bool enabled = true;
  UtcTime created_at{};
  UtcTime updated_at{};
  std::optional<UtcTime> next_run_at;
  std::optional<RunRecord> last_run;
  std::vector<RunRecord> runs;
  // The user let the task's unattended runs edit files and run commands without asking. Absent
  // in files written before the choice existed, which therefore load without it.
  bool standing_grant = false;
  bool operator==(const BramTask&) const = default;
};
constexpr auto serde_record(serde::tag<BramTask>) {
  using serde::field;
  using R = BramTask;
  return serde::record<R>("BramTask", kPositional, field("id", &R::id), field("name", &R::name),
                          field("instruction", &R::instruction),
                          field("skill_slugs", &R::skill_slugs).or_default(), field("trigger", &R::trigger),
                          field("enabled", &R::enabled).or_default(), field("created_at", &R::created_at),
                          field("updated_at", &R::updated_at), field("next_run_at", &R::next_run_at),
                          field("last_run", &R::last_run), field("runs", &R::runs).or_default(),
                          field("standing_grant", &R::standing_grant).or_default());
}

struct BramTasksFile {
  std::uint32_t version = 1;
  std::vector<BramTask> tasks;
  bool operator==(const BramTasksFile&) const = default;
};
constexpr auto serde_record(serde::tag<BramTasksFile>) {
  using serde::field;
  using R = BramTasksFile;
  return serde::record<R>("BramTasksFile", serde::RecordOptions{.all_default = true, .array_form = true},
                          field("version", &R::version), field("tasks", &R::tasks));
}

struct CreateTaskArgs {
  std::string name;
  std::string instruction;
  std::vector<std::string> skill_slugs;
  TaskTrigger trigger;
  bool standing_grant = false;
};
constexpr auto serde_record(serde::tag<CreateTaskArgs>) {
  using serde::field;
  using R = CreateTaskArgs;
  return serde::record<R>("CreateTaskArgs", kPositional, field("name", &R::name),
                          field("instruction", &R::instruction),
                          field("skill_slugs", &R::skill_slugs).or_default(), field("trigger", &R::trigger),
                          field("standing_grant", &R::standing_grant).or_default());
}

// A full replacement of the editable fields: an omitted optional key clears its field.
struct UpdateTaskArgs {
  std::string id;
  std::string name;
  std::string instruction;
  std::vector<std::string> skill_slugs;
  TaskTrigger trigger;
  bool standing_grant = false;
};
constexpr auto serde_record(serde::tag<UpdateTaskArgs>) {
  using serde::field;
  using R = UpdateTaskArgs;
  return serde::record<R>("UpdateTaskArgs", kPositional, field("id", &R::id), field("name", &R::name),
                          field("instruction", &R::instruction),
                          field("skill_slugs", &R::skill_slugs).or_default(), field("trigger", &R::trigger),
                          field("standing_grant", &R::standing_grant).or_default());
}

// What the voice assistant's task tool sends.
struct AgentCreateArgs {
  std::string name;
  std::string instruction;
  std::optional<std::string> skill;
  std::string schedule_kind;
  std::optional<std::string> time;
  std::vector<std::uint8_t> weekdays;
  std::optional<UtcTime> once_at;
  std::optional<std::uint32_t> interval_minutes;
};
constexpr auto serde_record(serde::tag<AgentCreateArgs>) {
  using serde::field;
  using R = AgentCreateArgs;
  return serde::record<R>("AgentCreateArgs", kPositional, field("name", &R::name),
                          field("instruction", &R::instruction), field("skill", &R::skill),
                          field("schedule_kind", &R::schedule_kind), field("time", &R::time),
                          field("weekdays", &R::weekdays).or_default(), field("once_at", &R::once_at),
                          field("interval_minutes", &R::interval_minutes));
}

// The trigger's own fields, read from the trigger object once its "kind" is known.
struct OnceTriggerFields {
  UtcTime at{};
};
QUORIX_RECORD(OnceTriggerFields, at)
struct RecurringTriggerFields {
  std::string cron;
};
QUORIX_RECORD(RecurringTriggerFields, cron)

}  // namespace quorix_core::bram_tasks

template <>
struct quorix_core::serde::Codec<quorix_core::bram_tasks::TaskTrigger> {
  using T = quorix_core::bram_tasks::TaskTrigger;
  static constexpr std::string_view kNames[] = {"manual", "once", "recurring"};
  static std::string expecting() { return "internally tagged enum TaskTrigger"; }
  static void decode(const Node& n, T& out, Ctx& ctx) {
    out = T{};
    out.kind = static_cast<T::Kind>(decode_tag(n, "kind", kNames, expecting(), ctx));
    if (out.kind == T::Kind::Once) {
      quorix_core::bram_tasks::OnceTriggerFields f;
      Codec<quorix_core::bram_tasks::OnceTriggerFields>::decode(n, f, ctx);
      out.at = f.at;
    } else if (out.kind == T::Kind::Recurring) {
      quorix_core::bram_tasks::RecurringTriggerFields f;
      Codec<quorix_core::bram_tasks::RecurringTriggerFields>::decode(n, f, ctx);
      out.cron = std::move(f.cron);
    }
  }
  static void encode(const T& v, nlohmann::ordered_json& out) {
    out = nlohmann::ordered_json::object();
    out["kind"] = std::string(kNames[static_cast<int>(v.kind)]);
    if (v.kind == T::Kind::Once) out["at"] = quorix_core::bram_tasks::format_rfc3339(v.at);
    if (v.kind == T::Kind::Recurring) out["cron"] = v.cron;
  }
};
