#pragma once
// Runs a program as a child process with its own HOME and its standard error in a file.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorix_test {

class ChildProcess {
 public:
  // Starts `program` with `args`, the current environment with HOME replaced, standard
  // output and error appended to `log_file`. Throws when it cannot start.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::filesystem::path& home, const std::filesystem::path& log_file);
  ~ChildProcess();  // kills a child still running

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit status (or 128 + signal), none if it has not ended within `limit`.
  std::optional<int> wait(std::chrono::seconds limit = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Waits for the child `pid` to end, at most `limit`: its exit status (or 128 + signal), none
// when it is still running then (it is killed and reaped, so a hung child fails the test).
std::optional<int> wait_for_exit(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60));

// Runs `args[0]` with the rest as its arguments, in a throw-away HOME, to its end: the exit
// status, or -1 when it did not end within a minute.
int run_to_end(const std::vector<std::string>& args);

// Waits (polling, at most `limit`) until `file` exists.
bool wait_for_file(const std::filesystem::path& file, std::chrono::seconds limit = std::chrono::seconds(60));
std::string read_text_file(const std::filesystem::path& file);

}  // namespace quorix_test
