#include "app/commands/pelion/dispatcher.hpp"

#include <chrono>
#include <map>
#include <type_traits>

#include <fmt/format.h>

#include "app/commands/pelion/subagent_records.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/timer.hpp"
#include "core/runtime/wait.hpp"
#include "core/text/unicode.hpp"

namespace quorix_app::commands::pelion::runtime::dispatcher {

namespace acp = quorix_core::acp;
namespace log = quorix_core::runtime::log;
namespace rt = quorix_core::runtime;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kDispatcherLog = "quorix_app::commands::pelion::runtime::dispatcher";
constexpr std::uint32_t kSnapshotEvery = 7;  // a write once the count exceeds this
constexpr std::chrono::milliseconds kSnapshotInterval{500};

// Never destroyed: a dispatcher may still be ending on a runtime thread while the process exits.
std::mutex& registry_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<std::string, std::weak_ptr<Progress>>& registry() {
  static auto* r = new std::map<std::string, std::weak_ptr<Progress>>;
  return *r;
}

// Marks the dispatcher ended however its task stops: returned, or aborted at a suspension.
struct EndGuard {
  std::string session_id;
  std::shared_ptr<Progress> progress;
  ~EndGuard() {
    progress->end();
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(session_id);
    if (it != registry().end() && it->second.lock() == progress) registry().erase(it);
  }
};

std::string_view part_state(acp::ToolCallStatus s) {
  switch (s) {
    case acp::ToolCallStatus::Pending:
      return "input-streaming";
    case acp::ToolCallStatus::InProgress:
      return "input-available";
    case acp::ToolCallStatus::Completed:
      return "output-available";
    case acp::ToolCallStatus::Failed:
      return "output-error";
  }
  return "input-streaming";
}

std::string_view payload_status(acp::ToolCallStatus s) {
  switch (s) {
    case acp::ToolCallStatus::Pending:
      return "pending";
    case acp::ToolCallStatus::InProgress:
      return "in_progress";
    case acp::ToolCallStatus::Completed:
      return "completed";
    case acp::ToolCallStatus::Failed:
      return "failed";
  }
  return "pending";
}

// The entry's text trimmed, with every line feed as a blank.
std::string entry_text(const std::string& content) {
  std::string out(quorix_core::text::trim(content));
  for (char& c : out)
    if (c == '\n') c = ' ';
  return out;
}

std::string plan_lines(const acp::Plan& plan, std::string_view indent) {
  std::string out;
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    if (i > 0) out += '\n';
    out += fmt::format("{}- [{}] {}", indent, acp::display_name(plan.entries[i].status),
                       entry_text(plan.entries[i].content));
  }
  return out;
}

Json kind_or_null(const std::optional<acp::ToolKind>& kind) {
  return kind ? Json(std::string(acp::display_name(*kind))) : Json(nullptr);
}

std::int64_t now_millis() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(rt::clock().wall_now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::optional<quorix_core::dialog::DialogHandle> dialog_for(
    const std::string& session_id, const std::optional<quorix_core::dialog::DialogHandle>& own) {
  if (auto active = active_id_and_dialog(); active && active->first == session_id)
    return active->second.dialog;
  return own;
}

}  // namespace

// ---- progress ---------------------------------------------------------------------------

std::uint64_t Progress::handled() const {
  std::lock_guard lock(mutex_);
  return handled_;
}

bool Progress::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void Progress::set_handled(std::uint64_t position) {
  {
    std::lock_guard lock(mutex_);
    handled_ = position;
  }
  changed_->notify_all();
}

void Progress::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_->notify_all();
}

boost::asio::awaitable<bool> Progress::wait_for(std::uint64_t position,
                                                std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::uint64_t seen = changed_->version();
    {
      std::lock_guard lock(mutex_);
      if (ended_ || handled_ >= position) co_return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    auto op = rt::wait_for_change_until(changed_, seen, deadline);
    co_await std::move(op);
  }
}

std::shared_ptr<Progress> progress_of(const std::string& session_id) {
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(session_id);
  return it == registry().end() ? nullptr : it->second.lock();
}

// ---- pure steps ---------------------------------------------------------------------------

std::string text_of(const acp::ContentBlock& content) {
  return std::visit(
      [](const auto& block) -> std::string {
        using T = std::decay_t<decltype(block)>;
        if constexpr (std::is_same_v<T, acp::TextContent>) return block.text;
        if constexpr (std::is_same_v<T, acp::ImageContent>) return "[image]";
        if constexpr (std::is_same_v<T, acp::AudioContent>) return "[audio]";
        if constexpr (std::is_same_v<T, acp::ResourceLink>) return "[resource_link " + block.uri + "]";
        if constexpr (std::is_same_v<T, acp::EmbeddedResource>) return "[resource]";
      },
      content.value);
}

std::optional<std::string> trace_line_for(const acp::SessionUpdate& update) {
  if (auto* chunk = std::get_if<acp::AgentMessageChunk>(&update.value)) {
    if (auto* text = std::get_if<acp::TextContent>(&chunk->content.value)) return text->text;
    return std::nullopt;
  }
  if (auto* call = std::get_if<acp::ToolCall>(&update.value))
    return fmt::format("\n[tool {}] {}\n", quorix_core::text::trim(call->title),
                       acp::display_name(call->status));
  if (auto* change = std::get_if<acp::ToolCallUpdate>(&update.value)) {
    const std::string title =
        change->title ? std::string(quorix_core::text::trim(*change->title)) : change->toolCallId;
    const std::string_view word =
        change->status ? acp::display_name(*change->status) : std::string_view("Update");
    return fmt::format("\n[tool {}] {}\n", title, word);
  }
  if (auto* plan = std::get_if<acp::Plan>(&update.value); plan && !plan->entries.empty())
    return "\n[plan]\n" + plan_lines(*plan, "  ") + "\n";
  return std::nullopt;
}

std::optional<std::string> plan_snapshot_for(const acp::SessionUpdate& update) {
  if (auto* plan = std::get_if<acp::Plan>(&update.value); plan && !plan->entries.empty())
    return plan_lines(*plan, "");
  return std::nullopt;
}

void upsert_tool_part(std::vector<Json>& parts, const std::string& tool_call_id,
                      const std::optional<std::string>& title, const std::optional<std::string>& state,
                      const std::optional<Json>& raw_input, const std::optional<Json>& raw_output) {
  for (auto& part : parts) {
    if (!part.is_object() || part.value("type", Json()) != "tool" ||
        part.value("toolCallId", Json()) != tool_call_id)
      continue;
    if (title) part["name"] = *title;
    if (state) part["state"] = *state;
    if (raw_input) part["input"] = *raw_input;
    if (raw_output) part["output"] = *raw_output;
    return;
  }
  parts.push_back({{"type", "tool"},
                   {"id", "tool-" + tool_call_id},
                   {"toolCallId", tool_call_id},
                   {"name", title.value_or("调用工具")},
                   {"state", state.value_or("input-streaming")},
                   {"input", raw_input.value_or(nullptr)},
                   {"output", raw_output.value_or(nullptr)},
                   {"startedAt", now_millis()}});
}

void accumulate_part(std::vector<Json>& parts, const acp::SessionUpdate& update) {
  if (auto* chunk = std::get_if<acp::AgentMessageChunk>(&update.value)) {
    auto* text = std::get_if<acp::TextContent>(&chunk->content.value);
    if (!text || text->text.empty()) return;
    if (!parts.empty() && parts.back().is_object() && parts.back().value("type", Json()) == "text") {
      auto& last = parts.back();
      auto it = last.find("text");
      if (it == last.end() || !it->is_string()) {
        last["text"] = text->text;
      } else {
        it->get_ref<std::string&>() += text->text;
      }
      return;
    }
    parts.push_back({{"type", "text"},
                     {"id", "text-" + std::to_string(parts.size())},
                     {"text", text->text},
                     {"state", "done"}});
    return;
  }
  if (auto* call = std::get_if<acp::ToolCall>(&update.value)) {
    upsert_tool_part(parts, call->toolCallId, call->title, std::string(part_state(call->status)),
                     call->rawInput, call->rawOutput);
    return;
  }
  if (auto* change = std::get_if<acp::ToolCallUpdate>(&update.value)) {
    std::optional<std::string> state;
    if (change->status) state = std::string(part_state(*change->status));
    upsert_tool_part(parts, change->toolCallId, change->title, state, change->rawInput, change->rawOutput);
  }
}

OJson build_update_payload(const std::string& session_id, const acp::SessionUpdate& update) {
  OJson out;
  out["session_id"] = session_id;
  std::visit(
      [&](const auto& u) {
        using T = std::decay_t<decltype(u)>;
        if constexpr (std::is_same_v<T, acp::UserMessageChunk>) {
          out["kind"] = "user_message_chunk";
          out["text"] = text_of(u.content);
        } else if constexpr (std::is_same_v<T, acp::AgentMessageChunk>) {
          out["kind"] = "agent_message_chunk";
          out["text"] = text_of(u.content);
        } else if constexpr (std::is_same_v<T, acp::AgentThoughtChunk>) {
          out["kind"] = "agent_thought_chunk";
          out["text"] = text_of(u.content);
        } else if constexpr (std::is_same_v<T, acp::ToolCall>) {
          out["kind"] = "tool_call";
          out["tool_call_id"] = u.toolCallId;
          out["title"] = u.title;
          out["status"] = payload_status(u.status);
          out["tool_kind"] = kind_or_null(u.kind);
          out["raw_input"] = u.rawInput.value_or(nullptr);
          out["raw_output"] = u.rawOutput.value_or(nullptr);
        } else if constexpr (std::is_same_v<T, acp::ToolCallUpdate>) {
          out["kind"] = "tool_call_update";
          out["tool_call_id"] = u.toolCallId;
          out["title"] = u.title ? OJson(*u.title) : OJson(nullptr);
          out["status"] = u.status ? OJson(std::string(payload_status(*u.status))) : OJson(nullptr);
          out["tool_kind"] = kind_or_null(u.kind);
          out["raw_input"] = u.rawInput.value_or(nullptr);
          out["raw_output"] = u.rawOutput.value_or(nullptr);
        } else if constexpr (std::is_same_v<T, acp::Plan>) {
          out["kind"] = "plan";
          OJson entries = OJson::array();
          for (const auto& e : u.entries) {
            OJson entry;
            entry["content"] = e.content;
            entry["status"] = acp::display_name(e.status);
            entry["priority"] = acp::display_name(e.priority);
            entries.push_back(std::move(entry));
          }
          out["entries"] = std::move(entries);
        } else if constexpr (std::is_same_v<T, acp::SessionInfoUpdate>) {
          out["kind"] = "session_info";
          out["title"] = u.title ? OJson(*u.title) : OJson(nullptr);
          out["updated_at"] = u.updatedAt ? OJson(*u.updatedAt) : OJson(nullptr);
        } else if constexpr (std::is_same_v<T, acp::CurrentModeUpdate>) {
          out["kind"] = "current_mode";
          out["mode"] = u.currentMode;
        } else if constexpr (std::is_same_v<T, acp::AvailableCommandsUpdate>) {
          out["kind"] = "available_commands";
          OJson commands = OJson::array();
          for (const auto& c : u.availableCommands) {
            OJson command;
            command["name"] = c.name;
            command["description"] = c.description;
            commands.push_back(std::move(command));
          }
          out["commands"] = std::move(commands);
        } else if constexpr (std::is_same_v<T, acp::UsageUpdate>) {
          out["kind"] = "usage";
          out["size"] = u.size;
          out["used"] = u.used;
        } else if constexpr (std::is_same_v<T, acp::ConfigOptionUpdate>) {
          out["kind"] = "config_option";
        }
      },
      update.value);
  return out;
}

std::string optional_form(const std::optional<std::int32_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// ---- the task ---------------------------------------------------------------------------

Started start(AppHandle app, std::string session_id, EventReceiver events, SummaryBuf summary,
              PlanSnapshot plan, PartsList parts,
              std::optional<quorix_core::dialog::DialogHandle> own_dialog) {
  auto progress = std::make_shared<Progress>();
  progress->set_handled(events.read_count());
  progress->started_at = rt::clock().mono_now();
  {
    std::lock_guard lock(registry_mutex());
    registry()[session_id] = progress;
  }
  auto body = run(std::move(app), std::move(session_id), std::move(events), std::move(summary),
                  std::move(plan), std::move(parts), progress, std::move(own_dialog));
  TaskHandle handle = spawn_abortable(std::move(body), "pelion-dispatcher");
  return Started{std::move(handle), std::move(progress)};
}

boost::asio::awaitable<void> run(AppHandle app, std::string session_id, EventReceiver events,
                                 SummaryBuf summary, PlanSnapshot plan, PartsList parts,
                                 std::shared_ptr<Progress> progress,
                                 std::optional<quorix_core::dialog::DialogHandle> own_dialog) {
  EndGuard guard{session_id, progress};
  auto last_snapshot = progress->started_at;
  std::uint32_t since_snapshot = 0;
  for (;;) {
    auto op = events.recv();
    auto item = co_await std::move(op);
    if (!item) {
      if (item.error().kind == rt::broadcast::RecvError::Kind::Lagged) {
        log::warn(kDispatcherLog, "[pelion:dispatcher] lagged {} events", item.error().skipped);
        progress->set_handled(events.read_count());
        continue;
      }
      log::trace(kDispatcherLog, "[pelion:dispatcher] event channel closed");
      co_return;
    }
    if (auto* line = std::get_if<acp::AcpEventStderr>(&*item)) {
      log::trace(kDispatcherLog, "[pelion:stderr] {}", line->line);
    } else if (auto* update = std::get_if<acp::AcpEventUpdate>(&*item)) {
      const auto& n = update->notification;
      if (n.sessionId == session_id) {
        if (auto trace = trace_line_for(n.update); trace && summary) {
          std::lock_guard lock(summary->mutex);
          summary->value += *trace;
        }
        if (auto snapshot = plan_snapshot_for(n.update); snapshot && plan) {
          std::lock_guard lock(plan->mutex);
          plan->value = std::move(*snapshot);
        }
        if (parts) {
          std::lock_guard lock(parts->mutex);
          accumulate_part(parts->value, n.update);
        }
        ++since_snapshot;
        const auto now = rt::clock().mono_now();
        if (since_snapshot > kSnapshotEvery || now - last_snapshot >= kSnapshotInterval) {
          request_streaming_snapshot(session_id);
          last_snapshot = now;
          since_snapshot = 0;
        }
        try {
          app.emit_event(kUpdateEvent, build_update_payload(session_id, n.update));
        } catch (const std::exception& e) {
          log::warn(kDispatcherLog, "[pelion:dispatcher] emit subagent:update failed: {}", e.what());
        }
      }
    } else if (auto* exited = std::get_if<acp::AcpEventExited>(&*item)) {
      const std::string signal_form = exited->signal ? fmt::format("Some(\"{}\")", *exited->signal) : "None";
      log::warn(kDispatcherLog, "[pelion:dispatcher] process exited code={} signal={}",
                optional_form(exited->code), signal_form);
      OJson payload;
      payload["session_id"] = session_id;
      payload["code"] = exited->code ? OJson(*exited->code) : OJson(nullptr);
      payload["signal"] = exited->signal ? OJson(*exited->signal) : OJson(nullptr);
      try {
        app.emit_event(kExitEvent, payload);
      } catch (const std::exception&) {}
      if (auto dialog = dialog_for(session_id, own_dialog))
        dialog->inject_context(
            fmt::format("[sub_agent_failed] pelion process exited (code={})", optional_form(exited->code)),
            "system", true, false, true);
      persist_exit_failed(session_id);
      progress->set_handled(events.read_count());
      co_return;
    }
    progress->set_handled(events.read_count());
  }
}

}  // namespace quorix_app::commands::pelion::runtime::dispatcher
