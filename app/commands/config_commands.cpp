// The settings and dictionary screens' commands over the core engine.
#include <fmt/format.h>

#include "app/commands/text_limits.hpp"
#include "app/commands/registry.hpp"
#include "app/framework/autostart.hpp"
#include "app/framework/state.hpp"
#include "app/plugins/input/shortcuts.hpp"
#include "app/plugins/input/suppressed.hpp"
#include "core/config/config.hpp"
#include "core/runtime/logging.hpp"

namespace quorix_app::commands {
namespace {

namespace cfg = quorix_core::config;
namespace input = plugins::input;

Outcome no_engine() { return std::unexpected(std::string("engine is not running")); }

// Points the live key observer and shortcut machine at the submitted lists, so new shortcuts
// work before (and even if not) the file is written.
void apply_live_shortcuts(const cfg::HotkeySection& h, bool onboarding_completed) {
  input::set_shortcut_combos({h.dictate_keys, h.translate_keys, h.assistant_keys, h.mouse_dictate_keys,
                              h.mouse_translate_keys, h.mouse_assistant_keys});
  input::set_shortcuts(h.dictate_keys, h.assistant_keys, h.translate_keys, h.mouse_dictate_keys,
                       h.mouse_translate_keys, h.mouse_assistant_keys);
  input::MACHINE_ENABLED.store(true);
  if (onboarding_completed) input::SUPPRESSED.store(false);
}

boost::asio::awaitable<Outcome> save_config(CommandContext& ctx, Payload payload) {
  const nlohmann::json* body = payload.json();
  const nlohmann::json* raw = nullptr;
  if (body && body->is_object()) {
    auto it = body->find("config");
    if (it != body->end()) raw = &*it;
  }
  if (!raw)
    co_return std::unexpected(std::string(
        "invalid args `config` for command `save_config`: command save_config missing required key config"));
  auto config = cfg::config_from_json(*raw);
  if (!config)
    co_return std::unexpected(
        fmt::format("invalid args `config` for command `save_config`: {}", config.error().message()));
  {
    auto lock = lock_or_recover(ctx.state->selected_mic_mutex);
    ctx.state->selected_mic = config->selected_mic;
  }
  apply_live_shortcuts(config->hotkey, config->onboarding_completed);
  auto lock = lock_or_recover(ctx.state->engine_mutex);
  if (!ctx.state->engine) co_return no_engine();
  const bool launch_at_login = config->app_behavior.autostart;
  const std::string language = config->primary_language;
  const bool language_changed = ctx.state->engine->config().primary_language != language;
  auto saved = ctx.state->engine->update_config(std::move(*config));
  if (!saved) co_return std::unexpected(saved.error().message());
  lock.unlock();
  // Every open window, and the tray, switch their language at once, not at their next start.
  if (language_changed && ctx.app) ctx.app->emit_event("config:language-changed", language);
  // The saved launch-at-login setting is what writes or removes the autostart entry.
  if (auto applied = autostart::apply(launch_at_login, autostart::current_executable()); !applied)
    quorix_core::runtime::log::warn("quorix_app", "launch at login: {}", applied.error());
  co_return json_answer();
}

template <typename Op>
Outcome with_engine(CommandContext& ctx, Op&& op) {
  auto lock = lock_or_recover(ctx.state->engine_mutex);
  if (!ctx.state->engine) return no_engine();
  return op(*ctx.state->engine);
}

}  // namespace

void register_config_commands(CommandTable& table) {
  table.add_sync("get_config", [](CommandContext& ctx, const Args&) {
    return with_engine(
        ctx, [](quorix_core::QuorixEngine& e) { return json_answer(cfg::config_to_json(e.config())); });
  });
  table.add_async("save_config", save_config);
  table.add_sync("get_dictionary", [](CommandContext& ctx, const Args&) {
    return with_engine(ctx, [](quorix_core::QuorixEngine& e) {
      return json_answer(nlohmann::ordered_json(e.dictionary()));
    });
  });
  table.add_sync("import_dictionary", [](CommandContext& ctx, const Args& args) -> Outcome {
    auto entries = args.get<std::vector<std::string>>("entries");
    if (!entries) return std::unexpected(entries.error());
    for (const auto& term : *entries)
      if (auto refused = too_long("dictionary term", term, kMaxDictionaryTermChars))
        return std::unexpected(*refused);
    return with_engine(ctx, [&](quorix_core::QuorixEngine& e) -> Outcome {
      // The engine reports terms that could not be written; the screen shows the list as given.
      auto done = e.update_dictionary(std::move(*entries));
      if (!done) return std::unexpected(done.error().message());
      return json_answer();
    });
  });
  table.add_sync("add_dictionary_entry", [](CommandContext& ctx, const Args& args) -> Outcome {
    auto entry = args.get<std::string>("entry");
    if (!entry) return std::unexpected(entry.error());
    if (auto refused = too_long("dictionary term", *entry, kMaxDictionaryTermChars))
      return std::unexpected(*refused);
    return with_engine(ctx, [&](quorix_core::QuorixEngine& e) -> Outcome {
      auto done = e.add_dictionary_entry(std::move(*entry));
      if (!done) return std::unexpected(done.error().message());
      return json_answer();
    });
  });
  table.add_sync("remove_dictionary_entry", [](CommandContext& ctx, const Args& args) -> Outcome {
    auto entry = args.get<std::string>("entry");
    if (!entry) return std::unexpected(entry.error());
    return with_engine(ctx, [&](quorix_core::QuorixEngine& e) -> Outcome {
      auto done = e.remove_dictionary_entry(*entry);
      if (!done) return std::unexpected(done.error().message());
      return json_answer();
    });
  });
}

}  // namespace quorix_app::commands
