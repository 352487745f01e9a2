// Wake-ups of the idle application without a display: the program started headless in a fresh
// home (no devices, no Bluetooth, no sign-in), left to settle, then the context switches of all
// its threads counted over a window. Each switch is a thread that woke (or was pushed off a
// core), so their rate is what an idle process costs the machine in wake-ups.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Voluntary and involuntary switches of every thread of `pid` now.
long long context_switches(pid_t pid) {
  long long total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string key;
    long long value = 0;
    while (status >> key) {
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        status >> value;
        total += value;
      }
    }
  }
  return total;
}

void BM_IdleWakeupsWithoutDisplay(benchmark::State& state) {
  constexpr auto kSettle = 10s;
  constexpr auto kWindow = 20s;
  for (auto _ : state) {
    const fs::path home = fs::temp_directory_path() / ("quorix-bench-idle-" + std::to_string(getpid()));
    fs::create_directories(home);
    std::vector<std::string> env_text = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "QUORIX_LOG=warn"};
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string program = QUORIX_BINARY, flag = "--headless";
    char* argv[] = {program.data(), flag.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      state.SkipWithError("cannot start quorix");
      break;
    }
    std::this_thread::sleep_for(kSettle);
    const long long before = context_switches(pid);
    std::this_thread::sleep_for(kWindow);
    const long long after = context_switches(pid);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    fs::remove_all(home);
    state.counters["wakeups_per_s"] =
        static_cast<double>(after - before) / std::chrono::seconds(kWindow).count();
  }
}
BENCHMARK(BM_IdleWakeupsWithoutDisplay)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
