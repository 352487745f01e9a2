#pragma once
// The commands as the front-end reaches them: every command registered, a real engine over a
// temporary data folder, and calls that wait (with a time limit) for sync and async answers.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/commands/dispatcher.hpp"
#include "app/commands/registry.hpp"
#include "app/framework/app_handle.hpp"
#include "app/framework/state.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/temp_home.hpp"

namespace quorix_test {

class CommandFixture : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    quorix_app::commands::register_all_commands(table_);
    quorix_core::engine::EngineOptions options;
    options.runtime_threads = 1;
    auto engine = quorix_core::QuorixEngine::create(std::move(options));
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    state_.engine.emplace(std::move(*engine));
  }

  // The answer of a call; one that does not come within 30 s is a failure text.
  quorix_app::commands::Outcome call(std::string name, quorix_app::commands::Payload payload) {
    using namespace quorix_app::commands;
    auto answered = std::make_shared<std::promise<Outcome>>();
    auto answer = answered->get_future();
    EXPECT_TRUE(dispatcher().dispatch_command(Call{
        std::move(name), std::move(payload), [answered](Outcome o) { answered->set_value(std::move(o)); }}));
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return std::unexpected(std::string("no answer within 30 s"));
    return answer.get();
  }
  quorix_app::commands::Outcome call(std::string name, nlohmann::json args) {
    return call(std::move(name), quorix_app::commands::Payload{std::move(args), {}});
  }

  quorix_app::commands::Dispatcher dispatcher() {
    return quorix_app::commands::Dispatcher(table_, runtime_,
                                            quorix_app::commands::CommandContext{&state_, app_});
  }

  quorix_app::commands::CommandTable table_;
  quorix_core::runtime::Runtime runtime_{"test", 2};
  quorix_app::AppState state_;
  quorix_app::AppHandle* app_ = nullptr;  // commands that send events need one
};

}  // namespace quorix_test
