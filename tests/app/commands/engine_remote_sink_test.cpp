#include <gtest/gtest.h>

#include "app/commands/engine_remote_sink.hpp"
#include "core/account/backend.hpp"
#include "core/account/session_store.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/temp_home.hpp"

namespace account = quorix_core::account;

namespace {

class EngineRemoteSinkTest : public quorix_test::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    std::filesystem::create_directories(data_dir());
    account::set_api_base_url("http://127.0.0.1:" + std::to_string(backend.port()));
    ASSERT_TRUE(account::store_session({"acc", "ref", 4e9}, {"u", "e", "n", std::nullopt}));
    quorix_core::engine::EngineOptions options;
    options.runtime_threads = 1;
    auto created = quorix_core::QuorixEngine::create(std::move(options));
    ASSERT_TRUE(created) << created.error().message();
    engine.emplace(std::move(*created));
  }
  void TearDown() override {
    engine.reset();
    TempHomeTest::TearDown();
  }

  quorix_test::FakeHttpServer backend;
  quorix_core::runtime::Runtime runtime{"sink-test", 2};
  std::mutex engine_mutex;
  std::optional<quorix_core::QuorixEngine> engine;
};

quorix_test::FakeRoute body(std::string text) {
  quorix_test::FakeRoute r;
  r.body = std::move(text);
  return r;
}

}  // namespace

TEST_F(EngineRemoteSinkTest, FetchAndTokenReachTheEngineWithTheRole) {
  const std::string section =
      R"({"provider": "p", "base_url": "http://relay", "api_key": "k", "model": "m"})";
  backend.on("GET", "/api/v1/config/services",
             body(R"({"llm": )" + section + R"(, "dialog": )" + section +
                  R"(, "pemu_token": {"token": "t1", "iat": 1, "exp": 2}})"));
  backend.on("GET", "/api/v1/config/pemu_token", body(R"({"token": "t2", "iat": 3, "exp": 4})"));

  account::RemoteServiceState remote;
  remote.set_sink(std::make_shared<quorix_app::commands::EngineRemoteSink>(
      engine_mutex, *engine, [] { return std::optional<std::string>("teacher"); }));
  auto fetched = runtime.block_on(remote.fetch());
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(engine->remote_config(), *fetched);
  EXPECT_EQ(engine->remote_config()->dialog->extra_params["role"], "teacher");
  EXPECT_EQ(engine->resolved_llm_params().model, "m");

  ASSERT_TRUE(runtime.block_on(remote.refresh_pemu_token()));
  EXPECT_EQ(engine->remote_config()->pemu_token->token, "t2");
  EXPECT_EQ(remote.current()->pemu_token->token, "t2");
}
