#include "bench/desktop_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <utility>

extern char** environ;

namespace quorix_bench {

std::string executable() {
  if (const char* set = std::getenv("QUORIX_EXECUTABLE"); set && *set) return set;
  return QUORIX_BENCH_EXECUTABLE;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::filesystem::path& log) {
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = posix_spawnp(&pid_, a[0], &actions, &attr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() {
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

PrivateSession::PrivateSession(const std::filesystem::path& dir, std::string display)
    : display_(std::move(display)), bus_address_("unix:path=" + (dir / "bus").string()) {
  xvfb_.emplace(
      std::vector<std::string>{"Xvfb", display_, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
      environment_with({}), dir / "xvfb.log");
  // A socket of that name may be left over from an X server that is gone: the server is up once
  // a client can open it.
  if (!wait_for(
          [&] {
            Display* d = XOpenDisplay(display_.c_str());
            if (d) XCloseDisplay(d);
            return d != nullptr;
          },
          std::chrono::seconds(10), std::chrono::milliseconds(20)))
    throw std::runtime_error("Xvfb did not start on " + display_ + " (see " + (dir / "xvfb.log").string() +
                             ")");
  bus_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=" + bus_address_},
               environment_with({}), dir / "bus.log");
  if (!wait_for([&] { return std::filesystem::exists(dir / "bus"); }, std::chrono::seconds(10)))
    throw std::runtime_error("the bus did not start");
  ::setenv("DISPLAY", display_.c_str(), 1);
}

std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (std::none_of(extra.begin(), extra.end(),
                     [&](const std::string& x) { return name_of(x) == name_of(entry); }))
      env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace quorix_bench
