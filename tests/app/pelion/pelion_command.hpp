#pragma once
// Runs one agent-runtime command through a dispatcher of its own, as the front-end would, and
// waits (within the shared limit) for its answer.
#include <future>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/dispatcher.hpp"
#include "app/commands/registry.hpp"
#include "app/framework/app_handle.hpp"
#include "app/framework/state.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/bounded_wait.hpp"

namespace quorix_test {

inline quorix_app::commands::Outcome run_pelion_command(quorix_core::runtime::Runtime& runtime,
                                                        quorix_app::AppState& state,
                                                        quorix_app::AppHandle& app, const std::string& name,
                                                        nlohmann::json args) {
  quorix_app::commands::CommandTable table;
  quorix_app::commands::register_pelion_commands(table);
  quorix_app::commands::Dispatcher dispatcher(table, runtime, {&state, &app});
  std::promise<quorix_app::commands::Outcome> answered;
  auto future = answered.get_future();
  EXPECT_TRUE(dispatcher.dispatch_command({name, {std::move(args), {}}, [&](quorix_app::commands::Outcome o) {
                                             answered.set_value(std::move(o));
                                           }}));
  return get_within(future);
}

}  // namespace quorix_test
