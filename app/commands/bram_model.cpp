// The user's own agent models: list, save, delete, activate and test. Changes copy the
// configuration under the engine lock and save it through the engine; the agent runtime is
// restarted after an activation and after the active model was deleted, so that its next start
// writes its configuration for the new model. Keys are never logged.
#include <algorithm>

#include "app/commands/agent_runtime_control.hpp"
#include "app/commands/pelion/active_session.hpp"
#include "app/commands/registry.hpp"
#include "app/framework/state.hpp"
#include "core/config/sub_agent.hpp"
#include "core/llm/test_connection.hpp"
#include "core/text/unicode.hpp"

namespace quorix_app::commands {

namespace {

using quorix_core::config::CustomModel;

constexpr std::string_view kBusy = "有任务正在执行，切换模型会中断它；请先等任务完成或取消后再切。";

// Runs `change` on a copy of the configuration and saves it, all under the engine lock.
template <class F>
std::expected<void, std::string> change_config(AppState& state, F change) {
  auto lock = lock_or_recover(state.engine_mutex);
  if (!state.engine) return std::unexpected(std::string("engine not ready"));
  auto config = state.engine->config();
  if (auto refused = change(config); !refused) return refused;
  if (auto saved = state.engine->update_config(std::move(config)); !saved)
    return std::unexpected(saved.error().message());
  return {};
}

Outcome list_command(CommandContext& ctx, const Args&) {
  nlohmann::ordered_json out;
  auto lock = lock_or_recover(ctx.state->engine_mutex);
  if (!ctx.state->engine) return json_answer({{"active", ""}, {"models", nlohmann::ordered_json::array()}});
  const auto& section = ctx.state->engine->config().sub_agent;
  out["active"] = section.active_model;
  out["models"] = quorix_core::serde::to_json_value(section.custom_models);
  return json_answer(std::move(out));
}

Outcome save_command(CommandContext& ctx, const Args& args) {
  auto model = args.get<CustomModel>("model");
  if (!model) return std::unexpected(model.error());
  using quorix_core::text::is_blank;
  if (is_blank(model->id)) return std::unexpected(std::string("模型 id 不能为空"));
  if (is_blank(model->base_url) || is_blank(model->model))
    return std::unexpected(std::string("base_url 和模型名称不能为空"));
  auto saved =
      change_config(*ctx.state, [&](quorix_core::config::Config& config) -> std::expected<void, std::string> {
        auto& models = config.sub_agent.custom_models;
        auto found =
            std::find_if(models.begin(), models.end(), [&](const auto& m) { return m.id == model->id; });
        if (found != models.end())
          *found = *model;
        else
          models.push_back(*model);
        return {};
      });
  if (!saved) return std::unexpected(saved.error());
  return json_answer();
}

boost::asio::awaitable<Outcome> delete_command(CommandContext& ctx, Payload payload) {
  Args args("bram_model_delete", payload);
  auto id = args.get<std::string>("id");
  if (!id) co_return std::unexpected(id.error());
  bool was_active = false;
  auto saved =
      change_config(*ctx.state, [&](quorix_core::config::Config& config) -> std::expected<void, std::string> {
        auto& section = config.sub_agent;
        was_active = section.active_model == *id;
        std::erase_if(section.custom_models, [&](const auto& m) { return m.id == *id; });
        if (was_active) section.active_model.clear();
        return {};
      });
  if (!saved) co_return std::unexpected(saved.error());
  if (was_active) agent_runtime()->restart();
  co_return json_answer();
}

boost::asio::awaitable<Outcome> set_active_command(CommandContext& ctx, Payload payload) {
  Args args("bram_model_set_active", payload);
  auto id = args.get<std::string>("id");
  if (!id) co_return std::unexpected(id.error());
  if (pelion::runtime::peek_busy()) co_return std::unexpected(std::string(kBusy));
  const std::string chosen = *id == "auto" ? std::string() : *id;
  auto saved =
      change_config(*ctx.state, [&](quorix_core::config::Config& config) -> std::expected<void, std::string> {
        auto& section = config.sub_agent;
        if (!chosen.empty() && std::none_of(section.custom_models.begin(), section.custom_models.end(),
                                            [&](const auto& m) { return m.id == chosen; }))
          return std::unexpected("未找到自定义模型: " + chosen);
        section.active_model = chosen;
        return {};
      });
  if (!saved) co_return std::unexpected(saved.error());
  agent_runtime()->restart();
  co_return json_answer();
}

boost::asio::awaitable<Outcome> test_command(CommandContext&, Payload payload) {
  Args args("bram_model_test", payload);
  auto base_url = args.get<std::string>("baseUrl");
  if (!base_url) co_return std::unexpected(base_url.error());
  auto api_key = args.get<std::string>("apiKey");
  if (!api_key) co_return std::unexpected(api_key.error());
  auto model = args.get<std::string>("model");
  if (!model) co_return std::unexpected(model.error());
  auto op =
      quorix_core::llm::test_llm_connection(std::move(*base_url), std::move(*api_key), std::move(*model));
  auto result = co_await std::move(op);
  if (!result) co_return std::unexpected(result.error().message());
  co_return json_answer(std::move(*result));
}

}  // namespace

void register_bram_model_commands(CommandTable& table) {
  table.add_sync("bram_model_list", list_command);
  table.add_sync("bram_model_save", save_command);
  table.add_async("bram_model_delete", delete_command);
  table.add_async("bram_model_set_active", set_active_command);
  table.add_async("bram_model_test", test_command);
}

}  // namespace quorix_app::commands
