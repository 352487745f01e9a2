#include "app/framework/autostart.hpp"

#include <cstdlib>
#include <system_error>

#include "app/framework/desktop_entry.hpp"
#include "app/framework/launch.hpp"
#include "core/runtime/atomic_file.hpp"

namespace quorix_app::autostart {

std::filesystem::path entry_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : "/tmp") / ".config";
  }
  return base / "autostart" / "quorix.desktop";
}

bool is_enabled() {
  std::error_code ec;
  return std::filesystem::is_regular_file(entry_path(), ec);
}

std::string entry_text(const std::filesystem::path& executable) {
  return "[Desktop Entry]\nType=Application\nName=Quorix\nExec=" + desktop_entry::exec_argument(executable) +
         " --autostart\nIcon=" + std::string(desktop_entry::kIconName) +
         "\nX-GNOME-Autostart-enabled=true\nTerminal=false\n";
}

std::expected<void, std::string> enable(const std::filesystem::path& executable) {
  auto path = entry_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("create " + path.parent_path().string() + ": " + ec.message());
  quorix_core::runtime::AtomicWriteOptions readable;
  readable.mode = 0644;
  auto written = quorix_core::runtime::write_file_atomic(path, entry_text(executable), readable);
  if (!written)
    return std::unexpected("write " + path.string() + ": " +
                           quorix_core::runtime::os_error_text(written.error()));
  return {};
}

std::expected<void, std::string> disable() {
  std::error_code ec;
  std::filesystem::remove(entry_path(), ec);
  if (ec) return std::unexpected("remove " + entry_path().string() + ": " + ec.message());
  return {};
}

std::expected<void, std::string> apply(bool wanted, const std::filesystem::path& executable) {
  const bool enabled = is_enabled();
  if (wanted && !enabled) return enable(executable);
  if (!wanted && enabled) return disable();
  return {};
}

namespace {
std::filesystem::path& launcher_path() {
  static std::filesystem::path path;
  return path;
}
}  // namespace

void take_launcher_from_environment() {
  const char* launcher = std::getenv(launch::kLauncherEnv);
  if (!launcher) return;
  if (*launcher == '/') launcher_path() = launcher;
  ::unsetenv(launch::kLauncherEnv);
}

std::filesystem::path current_executable() {
  if (!launcher_path().empty()) return launcher_path();
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

}  // namespace quorix_app::autostart
