#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "app/platform/desktop_files.hpp"
#include "core/runtime/atomic_file.hpp"

extern char** environ;

namespace quorix_app::platform {
namespace {

using quorix_core::runtime::os_error_text;

void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  }).detach();
}

std::expected<pid_t, std::string> spawn(std::vector<std::string> args, posix_spawn_file_actions_t* actions) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  return pid;
}

class XdgOpener final : public DesktopOpener {
 public:
  std::expected<void, std::string> open_and_wait(const std::filesystem::path& path) override {
    auto pid = spawn({"xdg-open", path.native()}, nullptr);
    if (!pid) return std::unexpected(pid.error());
    // xdg-open normally hands the folder to the file manager and ends. Without a desktop
    // environment it may run the file manager itself until that window closes: one still
    // running after the limit has opened the folder and is let go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (true) {
      const pid_t r = ::waitpid(*pid, &status, WNOHANG);
      if (r == *pid) break;
      if (r < 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
      if (std::chrono::steady_clock::now() > deadline) {
        reap_in_background(*pid);
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status))
      return std::unexpected("xdg-open exited with status " + std::to_string(WEXITSTATUS(status)));
    return std::unexpected(std::string("xdg-open ended by a signal"));
  }

  std::expected<void, std::string> reveal(const std::filesystem::path& path) override {
    auto pid = spawn({"xdg-open", path.parent_path().native()}, nullptr);
    if (!pid) return std::unexpected(pid.error());
    reap_in_background(*pid);
    return {};
  }
};

class ZenityDialog final : public FileDialog {
 public:
  std::vector<std::string> pick_files(const PickFilesRequest& request) override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return {};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<std::string> args = {"zenity", "--file-selection"};
    if (request.multiple) {
      args.emplace_back("--multiple");
      args.emplace_back("--separator=\x1f");
    }
    if (request.title) args.push_back("--title=" + *request.title);
    auto pid = spawn(args, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (!pid) {
      ::close(fds[0]);
      return {};
    }
    std::string out;
    char buf[4096];
    while (true) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    if (out.ends_with('\n')) out.pop_back();
    std::vector<std::string> paths;
    const char sep = request.multiple ? '\x1f' : '\n';
    std::size_t at = 0;
    while (at <= out.size()) {
      const auto end = out.find(sep, at);
      std::string item = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (!item.empty() && item.front() == '/') paths.push_back(std::move(item));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return paths;
  }
};

std::mutex mutex;
std::shared_ptr<DesktopOpener> opener_override;
std::shared_ptr<FileDialog> dialog_override;
std::set<std::string> picked;

}  // namespace

std::shared_ptr<DesktopOpener> desktop_opener() {
  std::lock_guard lock(mutex);
  return opener_override ? opener_override : std::make_shared<XdgOpener>();
}

std::shared_ptr<FileDialog> file_dialog() {
  std::lock_guard lock(mutex);
  return dialog_override ? dialog_override : std::make_shared<ZenityDialog>();
}

void set_desktop_opener(std::shared_ptr<DesktopOpener> opener) {
  std::lock_guard lock(mutex);
  opener_override = std::move(opener);
}

void set_file_dialog(std::shared_ptr<FileDialog> dialog) {
  std::lock_guard lock(mutex);
  dialog_override = std::move(dialog);
}

std::vector<std::string> pick_files(const PickFilesRequest& request) {
  auto paths = file_dialog()->pick_files(request);
  if (!request.multiple && paths.size() > 1) paths.resize(1);
  std::lock_guard lock(mutex);
  for (const auto& p : paths) picked.insert(p);
  return paths;
}

bool picked_in_this_run(const std::string& path) {
  std::lock_guard lock(mutex);
  return picked.contains(path);
}

}  // namespace quorix_app::platform
