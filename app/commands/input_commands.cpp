// Registration of the text-insertion, clipboard, context and dock/menu-bar commands.
#include "app/commands/registry.hpp"
#include "app/plugins/input/paste_native.hpp"
#include "app/plugins/system/accessibility.hpp"
#include "app/plugins/system/clipboard.hpp"
#include "app/plugins/system/context_capture.hpp"

namespace quorix_app::commands {
namespace {

namespace system = quorix_app::plugins::system;
namespace input = quorix_app::plugins::input;
using quorix_core::serde::to_json_value;

// Inserts a text the front-end gives into the focused field, without giving the focus back
// first and without a sound.
Outcome paste_text(CommandContext&, const Args& args) {
  auto text = args.get<std::string>("text");
  if (!text) return std::unexpected(text.error());
  auto context = system::capture_context();
  if (text->empty()) return json_answer();
  auto inserted = input::insert_text(*text, context ? &*context : nullptr);
  if (!inserted) return std::unexpected(inserted.error().display());
  return json_answer();
}

Outcome copy_to_clipboard(CommandContext&, const Args& args) {
  auto text = args.get<std::string>("text");
  if (!text) return std::unexpected(text.error());
  if (auto set = system::set_clipboard(*text); !set) return std::unexpected(set.error());
  return json_answer();
}

Outcome get_current_context(CommandContext&, const Args&) {
  auto context = system::capture_context();
  if (!context) return json_answer();
  return json_answer(to_json_value(*context));
}

Outcome capture_dock_items(CommandContext&, const Args&) {
  return json_answer(to_json_value(system::capture_dock_items()));
}

Outcome capture_menubar_items(CommandContext&, const Args& args) {
  auto pid = args.get_optional<std::int32_t>("pid");
  if (!pid) return std::unexpected(pid.error());
  return json_answer(to_json_value(system::capture_menubar_items(*pid)));
}

}  // namespace

void register_input_commands(CommandTable& table) {
  table.add_sync("paste_text", paste_text);
  table.add_sync("copy_to_clipboard", copy_to_clipboard);
  table.add_sync("get_current_context", get_current_context);
  table.add_sync("capture_dock_items", capture_dock_items);
  table.add_sync("capture_menubar_items", capture_menubar_items);
}

}  // namespace quorix_app::commands
