#include "app/framework/exit.hpp"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/framework/autostart.hpp"
#include "app/framework/deferred.hpp"
#include "app/framework/state.hpp"
#include "app/framework/windows.hpp"
#include "core/runtime/log_output.hpp"
#include "core/runtime/logging.hpp"

extern char** environ;

namespace quorix_app::terminate {
namespace {

namespace log = quorix_core::runtime::log;

std::mutex steps_mutex;
std::vector<std::function<void()>> steps;

}  // namespace

void add_exit_step(std::function<void()> step) {
  std::lock_guard lock(steps_mutex);
  steps.push_back(std::move(step));
}

void run_cleanup_and_exit(AppState* state) {
  if (CLEANUP_RAN.exchange(true)) return;
  log::info("quorix_app::mac_terminate", "termination requested — releasing local LLM");
  deferred::cancel_all();
  windows::flush_avatar_position();
  if (state) {
    auto lock = lock_or_recover(state->engine_mutex);
    if (state->engine) state->engine->unload_local_model_sync();
  }
  std::vector<std::function<void()>> todo;
  {
    std::lock_guard lock(steps_mutex);
    todo = steps;
  }
  for (auto& step : todo) {
    try {
      step();
    } catch (...) {}
  }
  (void)quorix_core::runtime::log::flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

std::string restart(AppState* state, const std::vector<std::string>& args) {
  // Through the launcher that started this instance, so that the new one knows it too.
  const std::string exe = autostart::current_executable().string();
  if (exe.empty()) return std::string("read /proc/self/exe: ") + std::strerror(errno);
  std::vector<std::string> argv_text{exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, kRestartWaitEnv, std::strlen(kRestartWaitEnv)) != 0) env_text.emplace_back(*e);
  env_text.push_back(std::string(kRestartWaitEnv) + "=" + std::to_string(::getpid()));
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  int rc = ::posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv.data(), envp.data());
  if (rc != 0) return std::string("start new instance: ") + std::strerror(rc);
  run_cleanup_and_exit(state);
  return {};
}

void wait_for_previous_instance(int seconds) {
  const char* text = std::getenv(kRestartWaitEnv);
  if (!text) return;
  char* end = nullptr;
  long pid = std::strtol(text, &end, 10);
  ::unsetenv(kRestartWaitEnv);
  if (!end || *end != '\0' || pid <= 1) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (::kill(static_cast<pid_t>(pid), 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace quorix_app::terminate
