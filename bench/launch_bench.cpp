// Start-up and launches, as the user meets them: the headless application from exec until its
// bridge answers, what it holds in memory once idle, and a later launch (a key binding's
// `quorix --shortcut press`, a link) from exec until it has handed over and exited.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/desktop_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorix_bench::Child;

// A fresh home for one application, removed afterwards.
class Home {
 public:
  Home() : dir_(fs::temp_directory_path() / ("quorix-bench-launch-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ / ".quorix");
    std::ofstream(dir_ / ".quorix" / "config.yaml") << "onboarding_completed: true\n";
  }
  ~Home() { fs::remove_all(dir_); }
  const fs::path& dir() const { return dir_; }
  std::vector<std::string> environment() const {
    // No display: a headless start, whatever the machine's session.
    auto env = quorix_bench::environment_with(
        {"HOME=" + dir_.string(), "QUORIX_LOG=warn", "QUORIX_API_BASE_URL=http://127.0.0.1:9"});
    std::erase_if(env, [](const std::string& e) {
      return e.starts_with("DISPLAY=") || e.starts_with("WAYLAND_DISPLAY=");
    });
    return env;
  }

 private:
  fs::path dir_;
};

// The bridge's port once the application of `pid` wrote its discovery file and accepts a
// connection on it.
bool bridge_answers(const fs::path& home, pid_t pid) {
  std::ifstream in(home / ".quorix" / "bridge.json");
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (!doc.is_object() || doc.value("pid", 0L) != pid || !doc.contains("port")) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(doc["port"].get<int>()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return up;
}

std::unique_ptr<Child> start_headless(const Home& home) {
  auto app = std::make_unique<Child>(std::vector<std::string>{quorix_bench::executable(), "--headless"},
                                     home.environment(), home.dir() / "app.log");
  if (!quorix_bench::wait_for([&] { return bridge_answers(home.dir(), app->pid()); }, 30s)) app.reset();
  return app;
}

// A value in kB from a /proc file of `pid` ("VmRSS:", "Pss:").
double proc_kb(pid_t pid, const char* file, const std::string& key) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / file);
  std::string word;
  while (in >> word) {
    if (word == key) {
      double kb = 0;
      in >> kb;
      return kb;
    }
  }
  return -1;
}

void BM_HeadlessStartToLiveBridge(benchmark::State& state) {
  for (auto _ : state) {
    Home home;
    const auto started = std::chrono::steady_clock::now();
    auto app = start_headless(home);
    const auto ready = std::chrono::steady_clock::now();
    if (!app) {
      state.SkipWithError("the application's bridge never answered");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(ready - started).count());
  }
}
BENCHMARK(BM_HeadlessStartToLiveBridge)
    ->Iterations(1)
    ->Repetitions(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_HeadlessIdleMemory(benchmark::State& state) {
  for (auto _ : state) {
    Home home;
    auto app = start_headless(home);
    if (!app) {
      state.SkipWithError("the application's bridge never answered");
      break;
    }
    std::this_thread::sleep_for(10s);
    state.counters["rss_mb"] = proc_kb(app->pid(), "status", "VmRSS:") / 1024;
    state.counters["pss_mb"] = proc_kb(app->pid(), "smaps_rollup", "Pss:") / 1024;
  }
}
BENCHMARK(BM_HeadlessIdleMemory)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond)->UseRealTime();

// arg 0: the dictation shortcut's press from a key binding; arg 1: a link.
void BM_HandOverLaunch(benchmark::State& state) {
  Home home;
  auto app = start_headless(home);
  if (!app) {
    state.SkipWithError("the application's bridge never answered");
    return;
  }
  const auto env = home.environment();
  std::vector<std::string> argv{quorix_bench::executable()};
  if (state.range(0) == 0) {
    argv.insert(argv.end(), {"--shortcut", "press"});
  } else {
    argv.push_back("quorix://nothing-to-do");
  }
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), e.data()) != 0) {
      state.SkipWithError("cannot start the launch");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the launch did not hand over");
      break;
    }
    // A press handed over starts a dictation in the running instance; its release ends it, so
    // every measured press finds the same idle instance.
    if (state.range(0) == 0) {
      std::vector<std::string> release{argv[0], "--shortcut", "release"};
      std::vector<char*> r;
      for (auto& s : release) r.push_back(s.data());
      r.push_back(nullptr);
      if (::posix_spawn(&pid, r[0], nullptr, nullptr, r.data(), e.data()) == 0) ::waitpid(pid, &status, 0);
    }
  }
}
BENCHMARK(BM_HandOverLaunch)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
