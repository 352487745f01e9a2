#pragma once
// What the desktop benchmarks share to run the real application beside them: its path, a child
// in a process group of its own, an environment with some variables replaced, and a bounded wait.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorix_bench {

// The program under measurement: QUORIX_EXECUTABLE, else the one this build made.
std::string executable();

// A child in its own process group, its output appended to `log`; ended with its group.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::filesystem::path& log);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Xvfb on `display` and a session bus in `dir` (logs beside them); this process's DISPLAY then
// names that server. Ended bus first, then the X server.
class PrivateSession {
 public:
  PrivateSession(const std::filesystem::path& dir, std::string display);
  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }

 private:
  std::string display_, bus_address_;
  std::optional<Child> xvfb_, bus_;
};

// This process's environment with `extra` ("NAME=value") in place of any variable of the same
// name: a child reads the first of two entries, so a second HOME would be ignored and the
// application would run in the real home, with its configuration and its single-instance socket.
std::vector<std::string> environment_with(const std::vector<std::string>& extra);

// Looks every `step` until `check` holds; false once `limit` passed.
template <typename Check>
bool wait_for(Check check, std::chrono::steady_clock::duration limit,
              std::chrono::steady_clock::duration step = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace quorix_bench
