#include "app/framework/launch.hpp"

#include <system_error>

namespace quorix_app::launch {

std::filesystem::path application_program(const std::filesystem::path& launcher) {
  const auto folder = launcher.parent_path();
  std::error_code error;
  if (auto beside = folder / kProgramName; std::filesystem::exists(beside, error)) return beside;
  return (folder / ".." / "libexec" / kProgramName).lexically_normal();
}

}  // namespace quorix_app::launch
