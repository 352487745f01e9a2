// `quorix`: what users, the desktop entry and key bindings run. When Quorix already runs, the
// launch is handed to it over the single-instance socket and this process ends at once, without
// ever mapping the application's libraries (a key binding runs it on every press and release).
// Otherwise this process becomes the application program (same process, same arguments).
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/framework/exit.hpp"
#include "app/shell/hand_over.hpp"
#include "app/shell/shortcut_argument.hpp"
#include "app/framework/launch.hpp"
#include "core/runtime/data_dir.hpp"

namespace {

namespace launch = quorix_app::launch;
namespace single_instance = quorix_app::single_instance;

std::filesystem::path own_path() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto shortcut = quorix_app::shortcut_argument::parse(args); !shortcut) {
    std::fprintf(stderr, "quorix: %s\n", shortcut.error().c_str());
    return single_instance::kUsageError;
  }
  // A restart's new instance waits for the old one instead of handing itself over to it. A data
  // folder another user could have made gets no launch either: the application refuses it and
  // says why.
  if (!std::getenv(quorix_app::terminate::kRestartWaitEnv)) {
    const auto data_dir = quorix_core::runtime::default_data_dir();
    if (quorix_core::runtime::check_data_dir_owner(data_dir)) {
      auto handed = args;
      for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        if (const char* token = std::getenv(name); token && *token) {
          handed.push_back(std::string(single_instance::kActivationTokenOption) + token);
          break;
        }
      }
      if (auto status = single_instance::finish_hand_over(single_instance::hand_over(data_dir, handed)))
        return *status;
    }
  }
  const auto self = own_path();
  if (self.empty()) {
    std::fprintf(stderr, "quorix: cannot read /proc/self/exe: %s\n", std::strerror(errno));
    return 127;
  }
  const auto program = launch::application_program(self);
  ::setenv(launch::kLauncherEnv, self.c_str(), 1);
  ::execv(program.c_str(), argv);
  std::fprintf(stderr, "quorix: cannot start %s: %s\n", program.c_str(), std::strerror(errno));
  return 127;
}
