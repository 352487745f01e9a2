// Registration of the language-model commands with the dispatcher.
#include "app/commands/registry.hpp"
#include "app/framework/state.hpp"
#include "core/config/llm.hpp"
#include "core/llm/test_connection.hpp"

namespace quorix_app::commands {
namespace {

using quorix_core::llm::LlmEndpoint;

// The stored endpoint, read under the engine lock and released before any network traffic.
LlmEndpoint stored_endpoint(AppState& state) {
  std::lock_guard lock(state.engine_mutex);
  return state.resolved_llm_params ? state.resolved_llm_params() : LlmEndpoint{};
}

boost::asio::awaitable<Outcome> test_llm(CommandContext& ctx, Payload payload) {
  Args args("test_llm", payload);
  auto params = args.get<quorix_core::config::TestLlmParams>("params");
  if (!params) co_return std::unexpected(params.error());
  LlmEndpoint target = quorix_core::llm::resolve_test_endpoint(*params, stored_endpoint(*ctx.state));
  auto result = co_await quorix_core::llm::test_llm_connection(
      std::move(target.base_url), std::move(target.api_key), std::move(target.model));
  if (!result) co_return std::unexpected(result.error().message());
  co_return json_answer(std::move(*result));
}

}  // namespace

void register_llm_commands(CommandTable& table) { table.add_async("test_llm", test_llm); }

}  // namespace quorix_app::commands
