// The install commands as the front-end calls them: status, cancel and activation (which is
// refused while a task runs and accepts only a listed version).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "app/commands/pelion/active_session.hpp"
#include "app/plugins/pelion/installer.hpp"
#include "app/commands/registry.hpp"
#include "app/framework/state.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/app/pelion/release_fixture.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace pr = quorix_app::commands::pelion::runtime;
using quorix_app::commands::Outcome;

class PelionInstallCommands : public quorix_test::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // The hand-made version folders below stand for installed copies; a release host (never
    // asked here) is not compared with them as the release on this machine's disk would be.
    release_env_.emplace("QUORIX_PELION_RELEASE_URL", "http://127.0.0.1:9/pelion");
    pr::reset_active_session_for_testing();
    quorix_app::commands::register_pelion_commands(table_);
  }
  void TearDown() override {
    pr::reset_active_session_for_testing();
    TempHomeTest::TearDown();
  }
  Outcome call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    quorix_app::commands::Dispatcher dispatcher(table_, rt_, {&state_, nullptr});
    auto answered = std::make_shared<std::promise<Outcome>>();
    auto future = answered->get_future();
    EXPECT_TRUE(dispatcher.dispatch_command(
        {name, {std::move(args), {}}, [answered](Outcome o) { answered->set_value(o); }}));
    return quorix_test::get_within(future);
  }
  static std::string json_of(const Outcome& o) { return o ? std::get<0>(*o).dump() : "error: " + o.error(); }
  fs::path root() const { return home() / ".quorix" / "pelion"; }
  void install(const std::string& v) {
    fs::create_directories(root() / v);
    std::ofstream(root() / v / "run.sh") << "#!/bin/sh\n";
  }
  std::string active_file() {
    std::ifstream in(root() / ".active");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::optional<quorix_test::ScopedEnv> release_env_;
  quorix_app::commands::CommandTable table_;
  quorix_core::runtime::Runtime rt_{"install-commands", 2};
  quorix_app::AppState state_;
};

TEST_F(PelionInstallCommands, StatusAndCancelWithNothingRunning) {
  EXPECT_EQ(
      json_of(call("pelion_install_status")),
      R"({"installed":false,"active_version":null,"latest_version":"0.15.2-build1","installed_versions":[],"runnable":false})");
  EXPECT_EQ(json_of(call("pelion_install_cancel")), "false");
  install("0.14.0");
  install("0.15.2-build1");
  std::ofstream(root() / ".active") << "0.15.2-build1";
  EXPECT_EQ(
      json_of(call("pelion_install_status")),
      R"({"installed":true,"active_version":"0.15.2-build1","latest_version":"0.15.2-build1","installed_versions":["0.15.2-build1","0.14.0"],"runnable":true})");
}

TEST_F(PelionInstallCommands, ActivationNeedsAnIdleRuntimeAndAListedVersion) {
  install("0.14.0");
  install("0.15.2-build1");
  std::ofstream(root() / ".active") << "0.15.2-build1";
  fs::create_directories(root() / "0.16.0");  // no run.sh
  fs::create_directories(home() / "elsewhere");
  std::ofstream(home() / "elsewhere" / "run.sh") << "#!/bin/sh\n";

  const std::pair<std::string, std::string> refused[] = {
      {"0.16.0", "error: version 0.16.0 not installed"},
      {"../../elsewhere", "error: version ../../elsewhere not installed"},
      {"workspace", "error: version workspace not installed"},
  };
  for (const auto& [version, expected] : refused) {
    EXPECT_EQ(json_of(call("pelion_install_activate", {{"version", version}})), expected);
    EXPECT_EQ(active_file(), "0.15.2-build1");
  }

  // A running task blocks the switch; one waiting for a reply does not.
  ASSERT_EQ(pr::try_acquire_active("s1", "", "t", std::nullopt, nullptr, nullptr, nullptr), std::nullopt);
  EXPECT_EQ(json_of(call("pelion_install_activate", {{"version", "0.14.0"}})),
            "error: 有任务正在执行，请等它完成或取消后再切换。");
  EXPECT_EQ(active_file(), "0.15.2-build1");
  quorix_app::AppHandle app;
  ASSERT_TRUE(pr::enter_reply_window(app, "s1"));
  EXPECT_EQ(json_of(call("pelion_install_activate", {{"version", "0.14.0"}})), "null");
  EXPECT_EQ(active_file(), "0.14.0");

  EXPECT_EQ(json_of(call("pelion_install_activate", nlohmann::json::object()))
                .rfind("error: invalid args `version`", 0),
            0u);
}

TEST_F(PelionInstallCommands, BackgroundThenEnsureThroughTheCommands) {
  quorix_test::FakeHttpServer server;
  quorix_test::ScopedEnv url("QUORIX_PELION_RELEASE_URL", server.url("/pelion"));
  const auto release = pelion_test::make_release("0.15.2-build1", pelion_test::runtime_files(true));
  pelion_test::serve(server, release, quorix_app::plugins::pelion::installer::arch_key());

  EXPECT_EQ(json_of(call("pelion_install_background")), "null");
  EXPECT_EQ(
      json_of(call("pelion_install_status")),
      R"({"installed":false,"active_version":null,"latest_version":"0.15.2-build1","installed_versions":["0.15.2-build1"],"runnable":false})");
  const auto fetched = server.request_count();
  EXPECT_EQ(json_of(call("pelion_install_ensure")), "null");
  EXPECT_GT(server.request_count(), fetched);  // installed again, then activated
  EXPECT_EQ(active_file(), "0.15.2-build1");
  EXPECT_EQ(json_of(call("pelion_install_status"))
                .rfind(R"({"installed":true,"active_version":"0.15.2-build1")", 0),
            0u);
}

}  // namespace
