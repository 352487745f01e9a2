// Configuration saves killed at random moments: the real executable saves through its bridge
// while the test kills it with SIGKILL, round after round. config.yaml must always be one
// whole document, and the next start must clear what the killed writes left behind.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/config/config.hpp"
#include "core/runtime/atomic_file.hpp"
#include "core/serde/serde.hpp"
#include "tests/support/built_programs.hpp"
#include "tests/support/kill_rounds.hpp"
#include "tests/support/bridge_page.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorix_core::config::Config;
using quorix_test::BridgePage;
using quorix_test::ChildProcess;

using quorix_test::kKillRounds;
using quorix_test::kKillRoundsBudget;
using quorix_test::kLeastKillRounds;

// Counts the saves the running instance has answered; the killer waits for the first.
struct SaveProgress {
  std::mutex mutex;
  std::condition_variable changed;
  int answered = 0;
  std::string failure;  // an answer that was not ok

  void record(const json& answer) {
    std::lock_guard lock(mutex);
    if (answer.contains("ok"))
      ++answered;
    else if (failure.empty())
      failure = answer.dump();
    changed.notify_all();
  }
  bool wait_for_first(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [this] { return answered > 0 || !failure.empty(); });
  }
};

class ConfigSaveKill : public ::testing::Test {
 protected:
  fs::path data_dir() const { return home_.path() / ".quorix"; }

  // Starts the executable and waits until its own bridge is up (a killed one leaves its
  // bridge.json behind, so the pid in it tells them apart).
  std::unique_ptr<ChildProcess> start(int round, quorix_test::BridgeDiscovery& bridge) {
    const auto log = home_.path() / ("round-" + std::to_string(round) + ".log");
    auto app = std::make_unique<ChildProcess>(quorix_test::quorix_executable(),
                                              std::vector<std::string>{"--headless"}, home_.path(), log);
    auto found = quorix_test::wait_for_bridge(data_dir(), *app);
    if (!found) {
      ADD_FAILURE() << "round " << round << ": no bridge\n" << quorix_test::read_text_file(log);
      return nullptr;
    }
    bridge = *found;
    return app;
  }

  // Temporary files of atomic writes in the data folder whose writer is not `running`.
  std::vector<std::string> leftovers(pid_t running) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(data_dir())) {
      auto owner = quorix_core::runtime::atomic_write_temp_owner(entry.path().filename().string());
      if (owner && *owner != running) found.push_back(entry.path().filename().string());
    }
    return found;
  }

  quorix_test::TempDir home_;
};

TEST_F(ConfigSaveKill, KilledSavesLeaveTheOldOrTheNewDocumentAndNoTemporaryFile) {
  // Two documents far apart, each large enough that writing it takes several system calls.
  json documents[2];
  Config expected[2];
  for (int i = 0; i < 2; ++i) {
    Config c;
    c.primary_language = i == 0 ? "English" : "日本語";
    c.selected_mic = std::string(256 * 1024, i == 0 ? 'a' : 'b');
    c.onboarding_completed = true;
    c.feedback.start_sound = i == 0;
    expected[i] = c;
    documents[i] = json(quorix_core::config::config_to_json(c));
  }
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause_ms(0, 40);

  const auto began = std::chrono::steady_clock::now();
  for (int round = 0; round <= kKillRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool last = round == kKillRounds || (round >= kLeastKillRounds &&
                                               std::chrono::steady_clock::now() - began > kKillRoundsBudget);
    quorix_test::BridgeDiscovery bridge;
    auto app = start(round, bridge);
    ASSERT_TRUE(app);

    // The start cleared what the killed writes of the last round left.
    EXPECT_EQ(leftovers(app->pid()), std::vector<std::string>{});
    // Everything it found or made is its owner's alone.
    struct stat st {};
    ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const auto& entry : fs::directory_iterator(data_dir())) {
      if (entry.is_regular_file() && ::lstat(entry.path().c_str(), &st) == 0) {
        EXPECT_EQ(st.st_mode & 077, 0u) << entry.path().filename();
      }
    }
    if (last) {
      app->signal(SIGTERM);
      EXPECT_EQ(app->wait(), 0);
      break;
    }

    SaveProgress progress;
    std::atomic<bool> stop{false};
    std::thread saver([&] {
      try {
        BridgePage hub(bridge.port, bridge.token, "hub");
        for (int i = 0; !stop; ++i)
          progress.record(hub.invoke("save_config", {{"config", documents[i % 2]}}));
      } catch (const std::exception&) {
        // The connection ends with the process.
      }
    });
    const bool saving = progress.wait_for_first(std::chrono::seconds(60));
    // A random moment within the stream of saves.
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    app->signal(SIGKILL);
    EXPECT_EQ(app->wait(), 128 + SIGKILL);
    stop = true;
    saver.join();
    ASSERT_TRUE(saving) << "no save was answered";
    ASSERT_EQ(progress.failure, "");

    // One whole document, the one before or the one being written when the kill came.
    auto text = quorix_test::read_text_file(data_dir() / "config.yaml");
    auto read = quorix_core::serde::from_yaml<Config>(text);
    ASSERT_TRUE(read.has_value()) << read.error().message() << "\n" << text.substr(0, 200);
    EXPECT_TRUE(*read == expected[0] || *read == expected[1]) << text.substr(0, 200);
    EXPECT_EQ(text, *quorix_core::serde::to_yaml(*read == expected[0] ? expected[0] : expected[1]));
  }
}

}  // namespace
