// The real executable, started in a temporary HOME and driven over its bridge.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/framework/desktop_entry.hpp"
#include "tests/support/built_programs.hpp"
#include "tests/support/bridge_page.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/idle_connections.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using nlohmann::json;
using quorix_test::BridgePage;
using quorix_test::ChildProcess;
namespace fs = std::filesystem;

// A local client of the running instance's socket that never sends anything.
class SilentClient {
 public:
  explicit SilentClient(const fs::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~SilentClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  // True when the other side closed the connection within 30 s.
  bool dropped() const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30'000) != 1) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class ApplicationProcess : public ::testing::Test {
 protected:
  std::filesystem::path data_dir() const { return home_.path() / ".quorix"; }
  std::filesystem::path log_file(const std::string& name) const { return home_.path() / name; }

  std::unique_ptr<ChildProcess> launch(std::vector<std::string> args, const std::string& log = "first.log") {
    return std::make_unique<ChildProcess>(quorix_test::quorix_executable(), args, home_.path(),
                                          log_file(log));
  }

  // Starts the first instance and waits until its bridge is up.
  quorix_test::BridgeDiscovery start_first() {
    first_ = launch({"--headless"});
    auto found = quorix_test::wait_for_bridge(data_dir(), *first_);
    EXPECT_TRUE(found.has_value()) << quorix_test::read_text_file(log_file("first.log"));
    return found.value_or(quorix_test::BridgeDiscovery{});
  }

  // Waits until the first instance has finished its setup: a handed-over launch is acted on
  // only then, and its link reaches the hub as an event.
  void wait_until_set_up(BridgePage& hub) {
    auto probe = launch({"quorix://install-skill?slug=probe&version=1"}, "probe.log");
    EXPECT_EQ(probe->wait(), 0);
    EXPECT_EQ(hub.next_event("skill:install-request"), (json{{"slug", "probe"}, {"version", "1"}}));
  }

  quorix_test::TempDir home_;
  // The children's autostart entry goes under the temporary HOME, never the user's own.
  quorix_test::ScopedEnv xdg_{"XDG_CONFIG_HOME", (home_.path() / ".config").string()};
  std::unique_ptr<ChildProcess> first_;
};

TEST_F(ApplicationProcess, ConfigCommandsHubCloseAndTerminationNotice) {
  auto bridge = start_first();
  BridgePage hub(bridge.port, bridge.token, "hub");
  BridgePage bar(bridge.port, bridge.token, "floating-bar");
  // Set-up decides whether to show the hub from the configuration; the save below must come after.
  wait_until_set_up(hub);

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
  EXPECT_TRUE(
      refused["err"].get<std::string>().starts_with("invalid args `config` for command `save_config`: "))
      << refused.dump();
  EXPECT_EQ(hub.invoke("get_config", json::object())["ok"], config);

  EXPECT_EQ(hub.invoke("import_dictionary", {{"entries", {"b", "a", "b"}}})["ok"], nullptr);
  EXPECT_EQ(hub.invoke("add_dictionary_entry", {{"entry", "a"}})["ok"], nullptr);
  EXPECT_EQ(hub.invoke("remove_dictionary_entry", {{"entry", "absent"}})["ok"], nullptr);
  EXPECT_EQ(hub.invoke("get_dictionary", json::object())["ok"], json::array({"b", "a", "b"}));

  // Closing the hub only hides it; the other windows hear about it.
  EXPECT_EQ(hub.invoke("hub_is_visible", json::object())["ok"],
            true);  // shown at start: onboarding is not done
  EXPECT_EQ(hub.invoke("plugin:window|close", json::object())["ok"], nullptr);
  // A page that connected before the start-up showed the hub heard that showing first.
  auto visibility = bar.next_event("hub:visibility");
  if (visibility == json(true)) visibility = bar.next_event("hub:visibility");
  EXPECT_EQ(visibility, json(false));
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
  // The start-up registered the scheme for this executable; a handed-over launch waits for the
  // start-up to finish, so its line is written by now.
  EXPECT_NE(log.find("[deep-link] schemes registered for current binary\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("[deep-link] register_all failed"), std::string::npos) << log;
  // Tokens never reach the log.
  EXPECT_EQ(log.find("access_token=x"), std::string::npos) << log;
  // The handed-over launch never took the bridge over.
  EXPECT_EQ(quorix_test::read_bridge_discovery(data_dir())->pid, first_->pid());

  first_->signal(SIGINT);
  EXPECT_EQ(first_->wait(), 0);
}

// The desktop's libraries come from a module only a window-showing instance opens: a headless
// instance never maps them, and a launch with a wrong shortcut action is refused by the launcher
// without reaching the instance.
TEST_F(ApplicationProcess, AHeadlessInstanceNeverMapsTheDesktopLibraries) {
  auto bridge = start_first();
  BridgePage hub(bridge.port, bridge.token, "hub");
  wait_until_set_up(hub);
  const auto maps = quorix_test::read_text_file(fs::path("/proc") / std::to_string(first_->pid()) / "maps");
  ASSERT_FALSE(maps.empty());
  for (const char* library : {"libgtk-3.so", "libwebkit2gtk-4.1.so", "quorix-desktop.so"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library;

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--shortcut"}, std::vector<std::string>{"--shortcut", "sideways"}}) {
    auto wrong = launch(args, "wrong.log");
    EXPECT_EQ(wrong->wait(), 2);
    const auto said = quorix_test::read_text_file(log_file("wrong.log"));
    EXPECT_NE(said.find("usage: quorix --shortcut press|release|translate-press|translate-release"),
              std::string::npos)
        << said;
  }
  EXPECT_EQ(quorix_test::read_text_file(log_file("first.log")).find("sideways"), std::string::npos);

  first_->signal(SIGTERM);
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
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "single-instance.sock"));
}

TEST_F(ApplicationProcess, ASecondLaunchHandsOverBrokenUtf8BeforeItTouchesAnything) {
  auto bridge = start_first();
  BridgePage hub(bridge.port, bridge.token, "hub");
  // Files a second launch would make again if it started the crash reporter or the engine.
  fs::remove(data_dir() / "machine_id");
  fs::remove(data_dir() / "config.yaml");

  auto second = launch({"quorix://install-skill?slug=caf\xff&version=1"}, "second.log");
  EXPECT_EQ(second->wait(), 0) << quorix_test::read_text_file(log_file("second.log"));
  EXPECT_EQ(hub.next_event("skill:install-request"), (json{{"slug", "caf\uFFFD"}, {"version", "1"}}));

  const auto log = quorix_test::read_text_file(log_file("second.log"));
  EXPECT_NE(log.find("[single-instance] an argument is not UTF-8"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(data_dir() / "machine_id"));
  EXPECT_FALSE(fs::exists(data_dir() / "config.yaml"));
  EXPECT_FALSE(fs::exists(data_dir() / "crashes") && !fs::is_empty(data_dir() / "crashes"));

  first_->signal(SIGTERM);
  EXPECT_EQ(first_->wait(), 0);
}

TEST_F(ApplicationProcess, SilentLocalClientsDoNotHoldUpASecondLaunch) {
  auto bridge = start_first();
  BridgePage hub(bridge.port, bridge.token, "hub");
  std::vector<std::unique_ptr<SilentClient>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<SilentClient>(data_dir() / "single-instance.sock"));
    ASSERT_TRUE(silent.back()->connected());
  }

  auto second = launch({"quorix://install-skill?slug=late&version=2"}, "second.log");
  EXPECT_EQ(second->wait(), 0) << quorix_test::read_text_file(log_file("second.log"));
  EXPECT_EQ(hub.next_event("skill:install-request"), (json{{"slug", "late"}, {"version", "2"}}));
  // Each silent client is dropped once its own time limit passes.
  for (auto& client : silent) EXPECT_TRUE(client->dropped());

  first_->signal(SIGTERM);
  EXPECT_EQ(first_->wait(), 0);
}

// More than a handover may carry is said plainly: the launch tells its user and ends with a
// usage error, the running instance goes on and takes the next launch as usual.
TEST_F(ApplicationProcess, AHandOverTooLargeToCarryIsRefusedClearly) {
  auto bridge = start_first();
  BridgePage hub(bridge.port, bridge.token, "hub");
  // Nine arguments of 120 KiB: more than 1 MiB together, each within what one argument may be.
  std::vector<std::string> many(9, "quorix://install-skill?slug=" + std::string(120 * 1024, 'x'));
  auto large = launch(many, "large.log");
  EXPECT_EQ(large->wait(), 2);
  const auto said = quorix_test::read_text_file(log_file("large.log"));
  EXPECT_NE(said.find("too large to hand over"), std::string::npos) << said.substr(0, 2000);

  // A client that sends more anyway is told so, not left without an answer.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (data_dir() / "single-instance.sock").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string flood = "[\"" + std::string((1u << 20) + 1024, 'y');
    std::size_t sent = 0;
    while (sent < flood.size()) {
      const auto n = ::send(fd, flood.data() + sent, flood.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    pollfd p{fd, POLLIN, 0};
    char buf[64];
    while (::poll(&p, 1, 30'000) == 1) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(reply, "too-large\n");
  }

  auto small = launch({"quorix://install-skill?slug=after&version=1"}, "small.log");
  EXPECT_EQ(small->wait(), 0);
  EXPECT_EQ(hub.next_event("skill:install-request"), (json{{"slug", "after"}, {"version", "1"}}));
  first_->signal(SIGTERM);
  EXPECT_EQ(first_->wait(), 0);
}

// Every page, local connection and store takes a descriptor: the desktop's usual soft limit of
// 1024 is raised to the hard one at start.
TEST_F(ApplicationProcess, TheOpenFileLimitIsRaisedAtStart) {
  {
    const quorix_test::SoftFileLimit inherited(1024);
    if (!inherited.applied()) GTEST_SKIP() << "the hard limit on open files is below 1024";
    start_first();
  }
  rlimit hard{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &hard), 0);
  if (hard.rlim_max <= 1024) GTEST_SKIP() << "the hard limit on open files leaves nothing to raise";
  std::ifstream limits("/proc/" + std::to_string(first_->pid()) + "/limits");
  std::string line;
  std::string open_files;
  while (std::getline(limits, line))
    if (line.starts_with("Max open files")) open_files = line;
  // "Max open files   <soft>   <hard>   files"
  std::istringstream fields(open_files.substr(std::string_view("Max open files").size()));
  std::string soft;
  fields >> soft;
  EXPECT_EQ(soft, std::to_string(hard.rlim_max)) << open_files;
  first_->signal(SIGTERM);
  EXPECT_EQ(first_->wait(), 0);
}

TEST_F(ApplicationProcess, ADisplayThatCannotBeOpenedLeavesTheRecordsAndOpensNoBrowser) {
  // A stand-in for the desktop's opener would record any address it was asked to open.
  const fs::path bin = home_.path() / "bin";
  fs::create_directories(bin);
  const fs::path opened = home_.path() / "opened.txt";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$HOME/opened.txt\"\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  quorix_test::ScopedEnv search_path("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  quorix_test::ScopedEnv display("DISPLAY", ":99");  // no X server answers there

  first_ = launch({});
  auto bridge = quorix_test::wait_for_bridge(data_dir(), *first_);
  ASSERT_TRUE(bridge) << quorix_test::read_text_file(log_file("first.log"));
  BridgePage hub(bridge->port, bridge->token, "hub");
  wait_until_set_up(hub);
  // The start went on without windows: the hub's address is printed for a browser, none is opened.
  const std::string log = quorix_test::read_text_file(log_file("first.log"));
  EXPECT_NE(log.find("Quorix hub: http://127.0.0.1:" + std::to_string(bridge->port) + "/?label=hub&token="),
            std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(opened)) << quorix_test::read_text_file(opened);

  first_->signal(SIGTERM);
  EXPECT_EQ(first_->wait(), 0);
}

TEST_F(ApplicationProcess, TheAutostartEntryFollowsTheSettingAtStartAndOnSave) {
  const fs::path entry = home_.path() / ".config" / "autostart" / "quorix.desktop";
  auto bridge = start_first();
  BridgePage hub(bridge.port, bridge.token, "hub");
  wait_until_set_up(hub);
  // Launch at login is on by default: the start itself writes the entry.
  const auto text = quorix_test::read_text_file(entry);
  EXPECT_NE(
      text.find("Exec=" +
                quorix_app::desktop_entry::exec_argument(fs::canonical(quorix_test::quorix_executable())) +
                " --autostart\n"),
      std::string::npos)
      << text;

  json config = hub.invoke("get_config", json::object())["ok"];
  ASSERT_EQ(config["app_behavior"]["autostart"], true);
  config["app_behavior"]["autostart"] = false;
  ASSERT_EQ(hub.invoke("save_config", {{"config", config}})["ok"], nullptr);
  EXPECT_FALSE(fs::exists(entry));
  config["app_behavior"]["autostart"] = true;
  ASSERT_EQ(hub.invoke("save_config", {{"config", config}})["ok"], nullptr);
  EXPECT_TRUE(fs::exists(entry));

  first_->signal(SIGTERM);
  EXPECT_EQ(first_->wait(), 0);
}

}  // namespace
