#include "app/commands/dispatcher.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "app/plugins/input/suppressed.hpp"
#include "core/runtime/runtime.hpp"

namespace quorix_app::commands {

void CommandTable::add(CommandEntry entry) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), entry.name,
                             [](const CommandEntry& e, std::string_view n) { return e.name < n; });
  if (it != entries_.end() && it->name == entry.name)
    throw std::logic_error(fmt::format("command {} registered twice", entry.name));
  entries_.insert(it, std::move(entry));
}

void CommandTable::add_sync(std::string_view name, SyncHandler handler) {
  add(CommandEntry{name, RunKind::Sync, std::move(handler), {}});
}

void CommandTable::add_async(std::string_view name, AsyncHandler handler) {
  add(CommandEntry{name, RunKind::Async, {}, std::move(handler)});
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const CommandEntry& e, std::string_view n) { return e.name < n; });
  return it != entries_.end() && it->name == name ? &*it : nullptr;
}

std::vector<std::string_view> CommandTable::names() const {
  std::vector<std::string_view> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.name);
  return out;
}

namespace {

// The answer for whatever an operation threw (called from a catch block).
Outcome failure(std::string_view name) {
  try {
    throw;
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("{} failed: {}", name, e.what()));
  } catch (...) {
    return std::unexpected(fmt::format("{} failed: unknown exception", name));
  }
}

// Runs one async command and answers its call; a failure that escapes the operation still
// answers, so the page never waits for ever.
boost::asio::awaitable<void> run_async(const CommandEntry* entry, CommandContext context, Call call) {
  Outcome outcome;
  try {
    outcome = co_await entry->async(context, std::move(call.payload));
  } catch (...) {
    outcome = failure(entry->name);
  }
  call.respond(std::move(outcome));
}

}  // namespace

bool Dispatcher::dispatch_command(Call call) {
  const CommandEntry* entry = table_.find(call.name);
  if (!entry) return false;
  if (entry->kind == RunKind::Sync) {
    Outcome outcome;
    try {
      Args args(entry->name, call.payload);
      outcome = entry->sync(context_, args);
    } catch (...) {
      outcome = failure(entry->name);
    }
    call.respond(std::move(outcome));
    return true;
  }
  runtime_.spawn(run_async(entry, context_, std::move(call)), entry->name);
  return true;
}

void register_dispatcher_commands(CommandTable& table) {
  table.add_sync("set_hotkey_suppressed", [](CommandContext&, const Args& args) -> Outcome {
    auto suppressed = args.get<bool>("suppressed");
    if (!suppressed) return std::unexpected(suppressed.error());
    plugins::input::SUPPRESSED.store(*suppressed, std::memory_order_seq_cst);
    return json_answer();
  });
}

}  // namespace quorix_app::commands
