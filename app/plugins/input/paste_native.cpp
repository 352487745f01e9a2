#include "app/plugins/input/paste_native.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <system_error>
#include <thread>

#include "app/plugins/system/context_capture.hpp"
#include "app/plugins/system/desktop.hpp"
#include "core/runtime/logging.hpp"

namespace quorix_app::plugins::input {
namespace {

namespace log = quorix_core::runtime::log;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kPasteNativeLog = "quorix_app::plugins::input::paste_native";
// Gives the clipboard's new owner time to be seen before the keys arrive.
constexpr auto kPasteSettle = 40ms;
// How long the application may take to fetch the pasted text before the clipboard goes back.
constexpr auto kFetchLimit = 1000ms;

// Files a bundled browser engine leaves beside its program, in the order they are checked:
// the embedded-framework library, an Electron application's archive, Chromium's resource pack.
constexpr std::array<std::string_view, 3> kEngineMarkers{"libcef.so", "resources/app.asar",
                                                         "chrome_100_percent.pak"};
// The graphics library a Chromium engine ships in its own folder (the system's lives elsewhere).
constexpr std::string_view kEngineGraphicsLibrary = "libEGL.so";

bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

std::optional<FrontApp> front_app(system::Desktop& desktop) {
  auto front = desktop.workspace->frontmost_app();
  if (!front || !*front) return std::nullopt;
  FrontApp app{(*front)->pid, (*front)->app_id, std::nullopt};
  if (app.pid > 0) {
    std::error_code error;
    auto exe = fs::read_symlink("/proc/" + std::to_string(app.pid) + "/exe", error);
    if (!error) app.executable = exe;
  }
  return app;
}

std::expected<InsertOutcome, InsertError> paste(system::Desktop& desktop, const std::string& text) {
  // What the user had copied goes back afterwards; a clipboard without text has nothing to keep.
  auto saved = desktop.clipboard->read_text();
  if (auto written = desktop.clipboard->write_text(text); !written) {
    log::warn(kPasteNativeLog, "clipboard write failed: {}", written.error());
    return std::unexpected(InsertError{"NSPasteboardItem setString failed"});
  }
  std::this_thread::sleep_for(kPasteSettle);
  if (auto posted = desktop.keyboard->post_chord(platform::kPasteChord); !posted) {
    log::warn(kPasteNativeLog, "posting the paste keys failed: {}", posted.error());
    return std::unexpected(InsertError{"failed to create event source"});
  }
  if (saved) {
    desktop.clipboard->wait_fetched(kFetchLimit);
    // Someone else's copy since ours is the user's newer choice: leave it.
    auto now = desktop.clipboard->read_text();
    if (now && *now == text) {
      if (auto restored = desktop.clipboard->write_text(*saved); !restored)
        log::warn(kPasteNativeLog, "restoring the clipboard failed: {}", restored.error());
    }
  }
  return InsertOutcome::ClipboardPaste;
}

}  // namespace

std::string_view to_string(InsertOutcome outcome) {
  return outcome == InsertOutcome::DirectInsert ? "DirectInsert" : "ClipboardPaste";
}

bool embeds_browser_engine(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  for (auto marker : kEngineMarkers)
    if (entry_exists(folder / marker)) return true;
  return entry_exists(folder / kEngineGraphicsLibrary);
}

InsertMethod choose_method(const quorix_core::context::AppContext* context,
                           const std::optional<FrontApp>& front, int own_pid) {
  if (context && context->active_app.app_type == quorix_core::context::AppType::WebBrowser)
    return InsertMethod::Paste;
  if (!front) return InsertMethod::Direct;
  if (front->pid > 0 && front->pid == own_pid) return InsertMethod::Paste;
  if (system::is_browser(front->app_id)) return InsertMethod::Paste;
  if (front->executable && embeds_browser_engine(*front->executable)) return InsertMethod::Paste;
  return InsertMethod::Direct;
}

bool ax_insert_via_focused(system::Desktop& desktop, const std::string& text, std::optional<int> pid) {
  auto written = desktop.accessibility->insert_text(text, pid);
  return written && *written;
}

std::expected<InsertOutcome, InsertError> insert_text(system::Desktop& desktop, const std::string& text,
                                                      const quorix_core::context::AppContext* context) {
  auto front = front_app(desktop);
  if (choose_method(context, front, static_cast<int>(getpid())) == InsertMethod::Paste)
    return paste(desktop, text);
  // First in the frontmost application alone, which is quick; then once more over every
  // application, for a focus the window's process does not own.
  std::optional<int> pid = front && front->pid > 0 ? std::optional<int>(front->pid) : std::nullopt;
  if (ax_insert_via_focused(desktop, text, pid)) return InsertOutcome::DirectInsert;
  if (!system::get_frontmost_pid(desktop)) return paste(desktop, text);
  if (ax_insert_via_focused(desktop, text, std::nullopt)) return InsertOutcome::DirectInsert;
  return paste(desktop, text);
}

std::expected<InsertOutcome, InsertError> insert_text(const std::string& text,
                                                      const quorix_core::context::AppContext* context) {
  return insert_text(system::process_desktop(), text, context);
}

}  // namespace quorix_app::plugins::input
