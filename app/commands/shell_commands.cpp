// The application shell's own commands.
#include "app/commands/registry.hpp"
#include "app/framework/log_buffer.hpp"
#include "app/commands/pelion/active_session.hpp"
#include "app/framework/windows.hpp"
#include "core/account/backend.hpp"

namespace quorix_app::commands {

void register_shell_commands(CommandTable& table) {
  table.add_sync("get_logs", [](CommandContext&, const Args&) -> Outcome {
    return json_answer(nlohmann::ordered_json(log_buffer::get_all()));
  });
  // The front-end's views were written for one platform's conventions; the answer names it.
  table.add_sync("get_platform",
                 [](CommandContext&, const Args&) -> Outcome { return json_answer("macos"); });
  // The pages' own backend requests go where the application's go. The address comes from here
  // and nowhere else: the page's storage is shared with whatever once served this origin.
  table.add_sync("get_api_base_url", [](CommandContext&, const Args&) -> Outcome {
    return json_answer(quorix_core::account::api_base_url());
  });
  table.add_sync("hub_is_visible", [](CommandContext& ctx, const Args&) -> Outcome {
    return json_answer(ctx.app ? windows::hub_is_visible(*ctx.app) : false);
  });
  table.add_sync("resize_floating_bar", [](CommandContext& ctx, const Args& args) -> Outcome {
    auto width = args.get<double>("width");
    if (!width) return std::unexpected(width.error());
    auto height = args.get<double>("height");
    if (!height) return std::unexpected(height.error());
    if (ctx.app) windows::resize_floating_bar(*ctx.app, *width, *height);
    return json_answer();
  });
  table.add_sync("open_bram_with_active_task", [](CommandContext& ctx, const Args&) -> Outcome {
    if (ctx.app) windows::open_bram_with_active_task(*ctx.app, pelion::runtime::current_active_sid());
    return json_answer();
  });
}

}  // namespace quorix_app::commands
