#include "app/plugins/input/focus_restore.hpp"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <utility>
#include <thread>

#include "app/plugins/system/context_capture.hpp"
#include "app/plugins/system/desktop.hpp"

namespace quorix_app::plugins::input {
namespace {

using namespace std::chrono_literals;
constexpr int kChecks = 30;
constexpr auto kCheckPause = 10ms;

std::mutex captured_mutex;
std::optional<FocusTarget> CAPTURED;

}  // namespace

void capture_before_show(system::Desktop& desktop) {
  auto front = desktop.workspace->frontmost_app();
  if (!front || !*front) return;
  const auto& app = **front;
  if (app.pid == static_cast<int>(getpid()) || app.app_id.empty()) return;
  std::lock_guard lock(captured_mutex);
  CAPTURED = FocusTarget{app.app_id, app.pid};
}

void capture_before_show() { capture_before_show(system::process_desktop()); }

std::optional<FocusTarget> take_focus_target() {
  std::lock_guard lock(captured_mutex);
  return std::exchange(CAPTURED, std::nullopt);
}

void restore_focus(system::Desktop& desktop, const FocusTarget& target) {
  if (system::get_frontmost_pid(desktop) == target.pid) return;
  // By process first, by class for an application that started again since.
  (void)desktop.workspace->activate(target.pid, target.bundle_id);
  for (int check = 0; check < kChecks; ++check) {
    if (system::get_frontmost_pid(desktop) == target.pid) return;
    std::this_thread::sleep_for(kCheckPause);
  }
}

void restore_focus(const FocusTarget& target) { restore_focus(system::process_desktop(), target); }

}  // namespace quorix_app::plugins::input
