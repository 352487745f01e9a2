#include "app/framework/desktop_entry.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "app/context/embedded_files.hpp"
#include "app/context/window_icon.hpp"
#include "core/runtime/atomic_file.hpp"

namespace quorix_app::desktop_entry {
namespace {

std::filesystem::path xdg_folder(const char* variable, const char* fallback) {
  const char* set = std::getenv(variable);
  if (set && *set == '/') return set;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/tmp") / fallback;
}

std::optional<std::string> read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Leaves a file that already holds `content` untouched (its time stamp included).
std::expected<void, std::string> write_if_changed(const std::filesystem::path& file,
                                                  std::string_view content) {
  if (auto current = read_whole(file); current && *current == content) return {};
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected("create " + file.parent_path().string() + ": " + ec.message());
  quorix_core::runtime::AtomicWriteOptions readable;
  readable.mode = 0644;
  auto written = quorix_core::runtime::write_file_atomic(file, std::string(content), readable);
  if (!written)
    return std::unexpected("write " + file.string() + ": " +
                           quorix_core::runtime::os_error_text(written.error()));
  return {};
}

bool plain_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '_' || c == '-' || c == '+' || c == ',';
}

std::string_view trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

}  // namespace

std::filesystem::path data_home() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path config_home() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path entry_path() { return data_home() / "applications" / kEntryName; }
std::filesystem::path icon_theme_dir() { return data_home() / "icons" / "hicolor" / "32x32" / "apps"; }
std::filesystem::path icon_path() { return icon_theme_dir() / (std::string(kIconName) + ".png"); }
std::filesystem::path scalable_icon_path() {
  return data_home() / "icons" / "hicolor" / "scalable" / "apps" / (std::string(kIconName) + ".svg");
}
std::filesystem::path mimeapps_path() { return config_home() / "mimeapps.list"; }

std::string exec_argument(const std::filesystem::path& executable) {
  const std::string text = executable.string();
  bool plain = !text.empty();
  for (char c : text) plain = plain && plain_character(c);
  if (plain) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
    if (c == '\\') quoted += "\\\\\\";
    quoted += c;
  }
  return quoted + "\"";
}

std::string entry_text(const std::filesystem::path& executable) {
  return "[Desktop Entry]\nType=Application\nName=Quorix\nComment=Voice input for every text field\nExec=" +
         exec_argument(executable) + " %u\nIcon=" + std::string(kIconName) +
         "\nTerminal=false\nCategories=Utility;\nMimeType=" + std::string(kSchemeHandlerKey) +
         ";\nStartupWMClass=Quorix\n";
}

std::string with_scheme_handler(std::string_view current) {
  const std::string handler = std::string(kSchemeHandlerKey) + "=" + std::string(kEntryName);
  std::string out;
  bool in_defaults = false, placed = false;
  std::size_t start = 0;
  auto place_here = [&] {
    out += handler + "\n";
    placed = true;
  };
  while (start < current.size()) {
    std::size_t end = current.find('\n', start);
    std::string_view line =
        current.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? current.size() : end + 1;
    std::string_view bare = trimmed(line);
    if (bare.starts_with('[')) {
      // Leaving the defaults without a handler line: it goes at the section's end.
      if (in_defaults && !placed) place_here();
      in_defaults = bare == "[Default Applications]";
    } else if (in_defaults) {
      auto eq = bare.find('=');
      if (eq != std::string_view::npos && trimmed(bare.substr(0, eq)) == kSchemeHandlerKey) {
        if (!placed) place_here();
        continue;  // an older or repeated handler line
      }
    }
    out.append(line);
    out += '\n';
  }
  if (!placed) {
    if (!in_defaults) {
      if (!out.empty() && out != "\n") out += "\n";
      out += "[Default Applications]\n";
    }
    place_here();
  }
  return out;
}

std::expected<void, std::string> install_icon() {
  if (auto png = write_if_changed(icon_path(), context::default_window_icon_png()); !png) return png;
  // A 32 px bitmap blown up to a launcher's 64 or 128 px is a blur; the vector icon is drawn
  // sharp at every size. A build without the front-end's files has only the bitmap.
  auto svg = context::embedded_frontend().read_frontend_file("/quorix.svg");
  if (!svg) return {};
  return write_if_changed(scalable_icon_path(),
                          std::string_view(reinterpret_cast<const char*>(svg->data()), svg->size()));
}

std::expected<void, std::string> register_all(const std::filesystem::path& executable) {
  if (executable.empty()) return std::unexpected(std::string("the running program's path is unknown"));
  if (auto icon = install_icon(); !icon) return icon;
  if (auto entry = write_if_changed(entry_path(), entry_text(executable)); !entry) return entry;
  const std::string current = read_whole(mimeapps_path()).value_or("");
  return write_if_changed(mimeapps_path(), with_scheme_handler(current));
}

}  // namespace quorix_app::desktop_entry
