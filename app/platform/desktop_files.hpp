#pragma once
// Handing files and folders to the desktop: opening a folder in the file manager, showing an
// entry, and the open-file picker. One implementation per platform; tests install recording
// doubles instead.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorix_app::platform {

class DesktopOpener {
 public:
  virtual ~DesktopOpener() = default;
  // Opens `path` with the desktop's default application (a folder: the file manager) and
  // waits for the opener to end (an opener still running after ten seconds counts as started).
  // Error: the system's text, or the opener's unsuccessful exit.
  virtual std::expected<void, std::string> open_and_wait(const std::filesystem::path& path) = 0;
  // Shows the entry in the file manager without waiting. Linux has no common way to select
  // an entry, so the folder holding it is opened.
  virtual std::expected<void, std::string> reveal(const std::filesystem::path& path) = 0;
};

struct PickFilesRequest {
  bool multiple = false;
  std::optional<std::string> title;
};

class FileDialog {
 public:
  virtual ~FileDialog() = default;
  // Absolute paths of the chosen files; empty when the user cancels or no picker can be shown.
  virtual std::vector<std::string> pick_files(const PickFilesRequest& request) = 0;
};

// xdg-open, started with an argument vector (never a shell).
std::shared_ptr<DesktopOpener> desktop_opener();
// zenity's file selection when a display is present, else the cancel answer.
std::shared_ptr<FileDialog> file_dialog();
// Installs replacements (tests); nullptr puts back the system ones.
void set_desktop_opener(std::shared_ptr<DesktopOpener> opener);
void set_file_dialog(std::shared_ptr<FileDialog> dialog);

// The picker through file_dialog(), at most one path unless `multiple`; every path it answers
// is remembered for the rest of the run.
std::vector<std::string> pick_files(const PickFilesRequest& request);
// Whether pick_files answered `path` during this run.
bool picked_in_this_run(const std::string& path);

}  // namespace quorix_app::platform
