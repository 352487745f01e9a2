#include "core/runtime/program_folder.hpp"

#include <system_error>

namespace quorix_core::runtime {

std::optional<std::filesystem::path> program_folder() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return exe.parent_path();
}

std::optional<std::filesystem::path> installed_library_dir(const char* name) {
  auto folder = program_folder();
  if (!folder) return std::nullopt;
  auto dir = (*folder / ".." / "lib" / "quorix" / name / "lib").lexically_normal();
  std::error_code error;
  if (!std::filesystem::is_directory(dir, error)) return std::nullopt;
  return dir;
}

}  // namespace quorix_core::runtime
