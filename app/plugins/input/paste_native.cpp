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
// The verdict on a paste comes within this of posting its keys: a paste that went nowhere must
// be known while the user still looks at the bar, so that the text is offered for copying.
constexpr auto kVerdictLimit = 800ms;
// How long the application may take to ask for the pasted text once the keys are posted
// (applications ask within a few tens of milliseconds; the rest of the verdict's time is left
// for the text to show in the field).
constexpr auto kFetchLimit = 600ms;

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

// The focused field's text where it can be read.
std::optional<std::string> field_text(system::Desktop& desktop, std::optional<int> pid) {
  auto text = desktop.accessibility->focused_text(pid);
  return text ? *text : std::nullopt;
}

// A field took `text` when its text changed and holds it.
bool landed(const std::string& before, const std::string& after, const std::string& text) {
  return text.empty() || (after != before && after.find(text) != std::string::npos);
}

// The application inserts the text after it fetched it, in its own time: read the field again
// until it shows the text or the limit passes.
bool wait_landed(system::Desktop& desktop, std::optional<int> pid, const std::string& before,
                 const std::string& text, std::chrono::steady_clock::time_point deadline) {
  auto pause = 1ms;
  for (;;) {
    auto now = field_text(desktop, pid);
    if (!now) return true;  // the field went out of reach: nothing left to compare
    if (landed(before, *now, text)) return true;
    // An element that keeps its text in its children shows none of its own, before or after:
    // the fetch is all there is to go by.
    if (before.empty() && now->empty() && std::chrono::steady_clock::now() + pause > deadline) return true;
    if (std::chrono::steady_clock::now() + pause > deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, 32ms);
  }
}

// `read_field`: whether the focused field can be read to see the text arrive. Our own windows
// cannot: the bus would have to ask this process while it waits for the answer, so each read
// only runs out its time limit; their paste is judged by its fetch alone.
std::expected<InsertOutcome, InsertError> paste(system::Desktop& desktop, const std::string& text,
                                                std::optional<int> pid, bool read_field = true) {
  const std::optional<std::string> before = read_field ? field_text(desktop, pid) : std::nullopt;
  // What the user had copied goes back afterwards; a clipboard without text has nothing to keep.
  auto saved = desktop.clipboard->read_text();
  if (auto written = desktop.clipboard->write_text(text); !written) {
    log::warn(kPasteNativeLog, "clipboard write failed: {}", written.error());
    return std::unexpected(InsertError{"NSPasteboardItem setString failed"});
  }
  // The server confirmed the new owner before write_text returned, so the keys may follow at once.
  const std::uint64_t fetched_before = desktop.clipboard->fetch_count();
  const auto verdict_by = std::chrono::steady_clock::now() + kVerdictLimit;
  if (auto posted = desktop.keyboard->post_chord(platform::kPasteChord); !posted) {
    log::warn(kPasteNativeLog, "posting the paste keys failed: {}", posted.error());
    return std::unexpected(InsertError{"failed to create event source"});
  }
  // A paste that lands asks us for the text; without that request it went nowhere, and the text
  // stays on the clipboard for the user.
  if (!desktop.clipboard->wait_fetched(fetched_before, kFetchLimit))
    return std::unexpected(InsertError{"the focused application did not take the paste"});
  const bool arrived = !before || wait_landed(desktop, pid, *before, text, verdict_by);
  if (saved && arrived) {
    // Someone else's copy since ours is the user's newer choice: leave it.
    auto now = desktop.clipboard->read_text();
    if (now && *now == text) {
      if (auto restored = desktop.clipboard->write_text(*saved); !restored)
        log::warn(kPasteNativeLog, "restoring the clipboard failed: {}", restored.error());
    }
  }
  if (!arrived) return std::unexpected(InsertError{"the pasted text did not reach the focused field"});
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
  return written && *written == platform::FieldWrite::Written;
}

FrontApp front_app_of(const platform::AppInfo& info) {
  FrontApp app{info.pid, info.app_id, std::nullopt};
  if (app.pid > 0) {
    std::error_code error;
    auto exe = fs::read_symlink("/proc/" + std::to_string(app.pid) + "/exe", error);
    if (!error) app.executable = exe;
  }
  return app;
}

std::optional<FrontApp> front_app(system::Desktop& desktop) {
  auto front = desktop.workspace->frontmost_app();
  if (!front || !*front) return std::nullopt;
  return front_app_of(**front);
}

std::expected<InsertOutcome, InsertError> insert_text(system::Desktop& desktop, const std::string& text,
                                                      const quorix_core::context::AppContext* context) {
  // A shortcut key still held keeps the keyboard to this process: the field has lost its
  // focus for that time and the paste keys would come back here.
  if (desktop.keyboard->release_active_grab())
    log::debug(kPasteNativeLog, "released the shortcut's hold on the keyboard before inserting");
  return insert_text_into(desktop, text, context, front_app(desktop));
}

std::expected<InsertOutcome, InsertError> insert_text_into(system::Desktop& desktop, const std::string& text,
                                                           const quorix_core::context::AppContext* context,
                                                           const std::optional<FrontApp>& front) {
  std::optional<int> pid = front && front->pid > 0 ? std::optional<int>(front->pid) : std::nullopt;
  const int own_pid = static_cast<int>(getpid());
  if (pid == own_pid) return paste(desktop, text, pid, /*read_field=*/false);
  if (choose_method(context, front, own_pid) == InsertMethod::Paste) return paste(desktop, text, pid);
  // First in the frontmost application alone, which is quick; then once more over every
  // application, for a focus the window's process does not own. A field the first search found
  // and that turned the write down is the focused one: asking it again only delays the paste.
  auto written = desktop.accessibility->insert_text(text, pid);
  if (written && *written == platform::FieldWrite::Written) return InsertOutcome::DirectInsert;
  if (written && *written == platform::FieldWrite::Refused) return paste(desktop, text, pid);
  // Without a frontmost process the first search already went over every application.
  if (!pid) return paste(desktop, text, pid);
  if (ax_insert_via_focused(desktop, text, std::nullopt)) return InsertOutcome::DirectInsert;
  return paste(desktop, text, pid);
}

std::expected<InsertOutcome, InsertError> insert_text(const std::string& text,
                                                      const quorix_core::context::AppContext* context) {
  return insert_text(system::process_desktop(), text, context);
}

}  // namespace quorix_app::plugins::input
