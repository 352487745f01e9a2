#pragma once
// The front-end command dispatcher: finds a command by its exact name, decodes its arguments
// and runs it at once (sync) or as a task on the application runtime (async), answering the
// call with the result or the failure text.
#include <functional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/commands/args.hpp"
#include "app/commands/call.hpp"

namespace quorix_core::runtime {
class Runtime;
}

namespace quorix_app {
struct AppState;
struct AppHandle;
}  // namespace quorix_app

namespace quorix_app::commands {

// What every operation receives besides its arguments.
struct CommandContext {
  AppState* state = nullptr;
  // The running application (windows, events); null where a test runs commands alone.
  AppHandle* app = nullptr;
};

enum class RunKind { Sync, Async };

using SyncHandler = std::function<Outcome(CommandContext&, const Args&)>;
// Async handlers get the call's payload by value (the call lives in the task) and decode from it.
using AsyncHandler = std::function<boost::asio::awaitable<Outcome>(CommandContext&, Payload)>;

struct CommandEntry {
  std::string_view name;
  RunKind kind;
  SyncHandler sync;
  AsyncHandler async;
};

// The command table: filled once at start-up, then only read. Lookup is by exact, case-sensitive
// name over a sorted table and allocates nothing.
class CommandTable {
 public:
  void add_sync(std::string_view name, SyncHandler handler);
  void add_async(std::string_view name, AsyncHandler handler);
  const CommandEntry* find(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }
  std::vector<std::string_view> names() const;

 private:
  void add(CommandEntry entry);
  std::vector<CommandEntry> entries_;  // sorted by name
};

class Dispatcher : public ipc::CallHandler {
 public:
  Dispatcher(const CommandTable& table, quorix_core::runtime::Runtime& runtime, CommandContext context)
      : table_(table), runtime_(runtime), context_(context) {}

  // Sync commands are answered at once, async ones handed to a task on the application runtime.
  bool dispatch_command(Call call) override;

 private:
  const CommandTable& table_;
  quorix_core::runtime::Runtime& runtime_;
  CommandContext context_;
};

// Registers the commands the dispatcher serves itself (set_hotkey_suppressed).
void register_dispatcher_commands(CommandTable& table);

}  // namespace quorix_app::commands
