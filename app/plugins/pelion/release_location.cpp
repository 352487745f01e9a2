// Where the runtime release that ships with the application lies: beside the running program,
// so that an installed copy needs nothing from the folder it was built in.
#include <filesystem>
#include <string>
#include <system_error>

#include "app/plugins/pelion/installer.hpp"
#include "core/runtime/program_folder.hpp"

namespace quorix_app::plugins::pelion::installer {

std::vector<std::filesystem::path> release_folder_places(const std::filesystem::path& exe_dir) {
  // An installed program (bin/../share/quorix), then a build tree, where the program and the
  // test programs sit one folder below the release.
  return {exe_dir / ".." / "share" / "quorix" / "pelion-release", exe_dir / ".." / "pelion-release"};
}

std::string_view default_release_url() {
  static const std::string url = [] {
    const auto folder = quorix_core::runtime::program_folder();
    if (!folder) return std::string("file:///nonexistent/pelion-release");
    const auto places = release_folder_places(*folder);
    std::error_code error;
    for (const auto& place : places)
      if (std::filesystem::is_directory(place, error))
        return "file://" + std::filesystem::weakly_canonical(place, error).string();
    // Nothing there: the installed place, so that the failed install names where it looked.
    return "file://" + places.front().lexically_normal().string();
  }();
  return url;
}

}  // namespace quorix_app::plugins::pelion::installer
