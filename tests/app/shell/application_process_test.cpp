// The real executable, started in a temporary HOME and driven over its bridge.
#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/bridge_page.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using nlohmann::json;
using quorix_test::BridgePage;
using quorix_test::ChildProcess;

class ApplicationProcess : public ::testing::Test {
 protected:
  std::filesystem::path data_dir() const { return home_.path() / ".quorix"; }
  std::filesystem::path log_file(const std::string& name) const { return home_.path() / name; }

  std::unique_ptr<ChildProcess> launch(std::vector<std::string> args, const std::string& log = "first.log") {
    return std::make_unique<ChildProcess>(QUORIX_EXECUTABLE, args, home_.path(), log_file(log));
  }

  // Starts the first instance and waits until its bridge is up.
  quorix_test::BridgeDiscovery start_first() {
    first_ = launch({"--headless"});
    EXPECT_TRUE(quorix_test::wait_for_file(data_dir() / "bridge.json"))
        << quorix_test::read_text_file(log_file("first.log"));
    auto found = quorix_test::read_bridge_discovery(data_dir());
    EXPECT_TRUE(found.has_value());
    return found.value_or(quorix_test::BridgeDiscovery{});
  }

  quorix_test::TempDir home_;
  std::unique_ptr<ChildProcess> first_;
};

TEST_F(ApplicationProcess, ConfigCommandsHubCloseAndTerminationNotice) {
  auto bridge = start_first();
  BridgePage hub(bridge.port, bridge.token, "hub");
  BridgePage bar(bridge.port, bridge.token, "floating-bar");

  auto got = hub.invoke("get_config", json::object());
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  json config = got["ok"];
  EXPECT_EQ(config["hotkey"]["dictate_keys"], json::array({"fn"}));
  EXPECT_EQ(config["selected_mic"], nullptr);

  config["hotkey"]["dictate_keys"] = json::array({"right_option", "space"});
  config["selected_mic"] = "Desk Mic";
  config["onboarding_completed"] = true;
  EXPECT_EQ(hub.invoke("save_config", {{"config", config}}), (json{{"id", 2}, {"ok", nullptr}}));
  auto reread = hub.invoke("get_config", json::object());
  EXPECT_EQ(reread["ok"], config);
  EXPECT_NE(quorix_test::read_text_file(data_dir() / "config.yaml").find("right_option"), std::string::npos);

  // A configuration the reader refuses changes nothing.
  auto refused = hub.invoke("save_config", {{"config", {{"onboarding_completed", "yes"}}}});
  ASSERT_TRUE(refused.contains("err")) << refused.dump();
  EXPECT_TRUE(refused["err"].get<std::string>().starts_with("invalid args `config` for command `save_config`: "))
      << refused.dump();
  EXPECT_EQ(hub.invoke("get_config", json::object())["ok"], config);

  EXPECT_EQ(hub.invoke("import_dictionary", {{"entries", {"b", "a", "b"}}})["ok"], nullptr);
  EXPECT_EQ(hub.invoke("add_dictionary_entry", {{"entry", "a"}})["ok"], nullptr);
  EXPECT_EQ(hub.invoke("remove_dictionary_entry", {{"entry", "absent"}})["ok"], nullptr);
  EXPECT_EQ(hub.invoke("get_dictionary", json::object())["ok"], json::array({"b", "a", "b"}));

  // Closing the hub only hides it; the other windows hear about it.
  EXPECT_EQ(hub.invoke("hub_is_visible", json::object())["ok"], true);  // shown at start: onboarding is not done
  EXPECT_EQ(hub.invoke("plugin:window|close", json::object())["ok"], nullptr);
  EXPECT_EQ(bar.next_event("hub:visibility"), json(false));
  EXPECT_EQ(hub.invoke("hub_is_visible", json::object())["ok"], false);

  first_->signal(SIGTERM);
  EXPECT_EQ(first_->wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "bridge.json"));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "single-instance.sock"));
}

TEST_F(ApplicationProcess, SecondLaunchHandsItsLinksToTheRunningInstance) {
  auto bridge = start_first();
  BridgePage hub(bridge.port, bridge.token, "hub");

  // No sign-in was started by the running instance: the callback link is refused.
  auto auth = launch({"quorix://auth/callback?access_token=x&refresh_token=y&user=%7B%7D"}, "second.log");
  EXPECT_EQ(auth->wait(), 0);
  auto skill = launch({"quorix://install-skill?slug=a&version=1"}, "third.log");
  EXPECT_EQ(skill->wait(), 0);

  EXPECT_EQ(hub.next_event("skill:install-request"), (json{{"slug", "a"}, {"version", "1"}}));
  auto log = quorix_test::read_text_file(log_file("first.log"));
  EXPECT_NE(log.find("[deep-link] install-skill queued slug=a version=1"), std::string::npos) << log;
  EXPECT_NE(log.find("[deep-link] auth callback ignored: no sign-in pending"), std::string::npos) << log;
  // Tokens never reach the log.
  EXPECT_EQ(log.find("access_token=x"), std::string::npos) << log;
  // The handed-over launch never took the bridge over.
  EXPECT_EQ(quorix_test::read_bridge_discovery(data_dir())->pid, first_->pid());

  first_->signal(SIGINT);
  EXPECT_EQ(first_->wait(), 0);
}

TEST_F(ApplicationProcess, AnEngineThatCannotStartEndsWithStatus101) {
  // A folder where the history database belongs cannot be opened as one.
  std::filesystem::create_directories(data_dir() / "history.db");
  auto app = launch({"--headless"});
  EXPECT_EQ(app->wait(), 101);
  auto log = quorix_test::read_text_file(log_file("first.log"));
  EXPECT_NE(log.find("failed to initialize QuorixEngine: "), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "bridge.json"));
}

}  // namespace
