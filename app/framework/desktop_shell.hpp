#pragma once
// The desktop's windows and its status-area icon come from a library that the program opens at
// run time. GTK, WebKitGTK and the two hundred libraries under them are then mapped only by an
// instance that shows windows, never by a headless run (whose start they would slow by a few
// hundred milliseconds and whose memory they would double).
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/framework/window_host.hpp"
#include "app/platform/tray_menu.hpp"

namespace quorix_app::desktop {

struct HostOptions {
  // The address each window's view loads.
  std::function<std::string(std::string_view label)> page_url;
  // PNG bytes of the application's icon: every window's and the taskbar's.
  std::string_view icon_png;
  // Files dropped on a window, as absolute paths.
  std::function<void(std::string_view label, std::vector<std::string> paths)> files_dropped;
  // The close button of a window (the host itself leaves the window as it is).
  std::function<void(std::string_view label)> close_requested;
  // Test mode only: lets a WebDriver session (WebKitWebDriver) drive the windows' own views.
  // A normal start never sets it, so no automation client can attach to the pages.
  bool allow_automation = false;
};

// The real windows behind the window records.
class Windows : public NativeWindows {
 public:
  // Starts loading every window's page (after the bridge can serve them).
  virtual void load_pages() = 0;
};

// The application's icon in the status area, with its menu.
class StatusIcon {
 public:
  virtual ~StatusIcon() = default;
  // Replaces the menu (from any thread).
  virtual void set_menu(std::vector<platform::MenuItem> menu) = 0;
};

// What the library offers. `init` opens the display on the calling thread, which from then on
// belongs to the desktop's main loop.
class Shell {
 public:
  using Chosen = std::function<void(std::string id)>;  // runs on the main loop's thread
  virtual ~Shell() = default;
  // False (and nothing changed) when there is no display to open.
  virtual bool init() = 0;
  // Builds every window of `records` and attaches itself to them.
  virtual std::unique_ptr<Windows> make_windows(WindowHost& records, HostOptions options) = 0;
  // The icon `icon_name` is looked up in `icon_theme_path` first. It appears whenever a status
  // area watches the session bus; until then the application runs without it.
  virtual std::unique_ptr<StatusIcon> start_status_icon(std::string_view id, std::string_view title,
                                                        const std::filesystem::path& icon_theme_path,
                                                        std::string_view icon_name, Chosen chosen) = 0;
  // Runs the main loop on this thread; the exit paths end the process from inside it.
  virtual void run_main_loop() = 0;
};

// The library's file name, and the function it exports: `Shell* quorix_desktop_shell()`.
inline constexpr const char* kLibraryName = "quorix-desktop.so";
inline constexpr const char* kEntryPoint = "quorix_desktop_shell";

// Opens the library once: beside the program (a build tree), or in lib/quorix of an installed
// prefix. The error names the file and the loader's reason.
std::expected<Shell*, std::string> load_shell();

}  // namespace quorix_app::desktop
