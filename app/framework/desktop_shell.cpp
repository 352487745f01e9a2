#include "app/framework/desktop_shell.hpp"

#include <dlfcn.h>

#include <mutex>
#include <system_error>

#include "core/runtime/program_folder.hpp"

namespace quorix_app::desktop {

namespace {

std::vector<std::filesystem::path> candidates() {
  std::vector<std::filesystem::path> paths;
  if (auto folder = quorix_core::runtime::program_folder()) {
    paths.push_back(*folder / kLibraryName);
    paths.push_back((*folder / ".." / "lib" / "quorix" / kLibraryName).lexically_normal());
  }
  return paths;
}

std::expected<Shell*, std::string> open_library() {
  const auto paths = candidates();
  if (paths.empty()) return std::unexpected(std::string("the program's folder is unknown"));
  for (const auto& path : paths) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) continue;
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return std::unexpected("cannot open " + path.string() + ": " + ::dlerror());
    using EntryPoint = Shell* (*)();
    auto entry = reinterpret_cast<EntryPoint>(::dlsym(library, kEntryPoint));
    if (!entry) return std::unexpected(path.string() + " has no " + kEntryPoint);
    return entry();
  }
  return std::unexpected(std::string(kLibraryName) + " is neither beside the program nor in " +
                         paths.back().parent_path().string());
}

}  // namespace

std::expected<Shell*, std::string> load_shell() {
  // Opened once; it stays mapped for the life of the process.
  static const std::expected<Shell*, std::string> shell = open_library();
  return shell;
}

}  // namespace quorix_app::desktop
