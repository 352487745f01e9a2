// Tasks the voice assistant creates from a spoken request: its schedule arrives as a kind and
// a few plain values, and the cron expression is written here.
#include <array>
#include <limits>

#include <fmt/format.h>

#include "core/bram_tasks/store.hpp"
#include "core/text/unicode.hpp"

namespace quorix_core::bram_tasks {

namespace {

constexpr std::array<std::string_view, 7> kDayNames = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// An optional "+" and one or more ASCII digits, within 32 bits.
std::optional<std::uint64_t> read_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return value;
}

// Every expression written here must parse, or the task would silently never run.
TaskResult<TaskTrigger> recurring(std::string cron) {
  TaskTrigger trigger = TaskTrigger::recurring(std::move(cron));
  if (auto ok = validate_trigger(trigger); !ok) return std::unexpected(ok.error());
  return trigger;
}

}  // namespace

TaskResult<std::pair<int, int>> parse_hhmm(std::string_view s) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::unexpected(fmt::format("time 必须是 HH:MM: {}", s));
  auto hour = read_unsigned(s.substr(0, colon));
  if (!hour) return std::unexpected(fmt::format("time 小时非法: {}", s));
  auto minute = read_unsigned(s.substr(colon + 1));
  if (!minute) return std::unexpected(fmt::format("time 分钟非法: {}", s));
  if (*hour > 23 || *minute > 59) return std::unexpected(fmt::format("time 越界: {}", s));
  return std::pair<int, int>(static_cast<int>(*hour), static_cast<int>(*minute));
}

TaskResult<std::string> weekdays_to_cron(const std::vector<std::uint8_t>& days) {
  if (days.empty()) return std::string("*");
  std::string out;
  for (auto d : days) {
    if (d < 1 || d > 7) return std::unexpected(std::string("weekday 范围 1..=7"));
    if (!out.empty()) out += ',';
    out += kDayNames[d - 1];
  }
  return out;
}

TaskResult<TaskTrigger> agent_trigger_from_args(const AgentCreateArgs& args) {
  const std::string& kind = args.schedule_kind;
  if (kind == "manual") return TaskTrigger::manual();
  if (kind == "once") {
    if (!args.once_at) return std::unexpected(std::string("once 模式需要 once_at"));
    if (!(*args.once_at > utc_now())) return std::unexpected(std::string("预约时间必须在未来"));
    return TaskTrigger::once(*args.once_at);
  }
  if (kind == "daily" || kind == "weekly") {
    if (!args.time) return std::unexpected(fmt::format("{} 需要 time HH:MM", kind));
    auto hm = parse_hhmm(*args.time);
    if (!hm) return std::unexpected(hm.error());
    if (kind == "daily") return recurring(fmt::format("0 {} {} * * * *", hm->second, hm->first));
    auto days = weekdays_to_cron(args.weekdays);
    if (!days) return std::unexpected(days.error());
    return recurring(fmt::format("0 {} {} * * {} *", hm->second, hm->first, *days));
  }
  if (kind == "interval") {
    if (!args.interval_minutes) return std::unexpected(std::string("interval 需要 interval_minutes"));
    const std::uint32_t n = *args.interval_minutes;
    if (n < 1 || n > 1440) return std::unexpected(std::string("interval_minutes 必须在 1..=1440"));
    if (n < 60) return recurring(fmt::format("0 */{} * * * * *", n));
    // A minute step cannot reach past the hour: whole hours step the hour field instead.
    if (n % 60 != 0) return std::unexpected(std::string("interval_minutes 超过 59 时必须是 60 的倍数"));
    return recurring(fmt::format("0 0 */{} * * * *", n / 60));
  }
  return std::unexpected(fmt::format("未知 schedule_kind: {}", kind));
}

TaskResult<BramTask> create_from_agent(const AgentCreateArgs& args) {
  if (text::trim(args.name).empty()) return std::unexpected(std::string("name 不能为空"));
  if (text::trim(args.instruction).empty()) return std::unexpected(std::string("instruction 不能为空"));
  auto trigger = agent_trigger_from_args(args);
  if (!trigger) return std::unexpected(trigger.error());
  std::vector<std::string> skills;
  if (args.skill && !text::trim(*args.skill).empty()) skills.push_back(*args.skill);
  return create_new_task(args.name, args.instruction, std::move(skills), std::move(*trigger));
}

}  // namespace quorix_core::bram_tasks
