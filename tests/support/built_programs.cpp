#include "tests/support/built_programs.hpp"

#include <cstdlib>
#include <stdexcept>

namespace quorix_test {

const std::filesystem::path& build_dir() {
  static const std::filesystem::path dir = [] {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::runtime_error("cannot read /proc/self/exe: " + ec.message());
    return self.parent_path().parent_path();
  }();
  return dir;
}

const std::string& quorix_executable() {
  static const std::string path = (build_dir() / "main" / "quorix").string();
  return path;
}

const std::string& scripted_agent() {
  static const std::string path = (build_dir() / "tests" / "quorix_test_scripted_agent").string();
  return path;
}

std::filesystem::path sdk_agent_folder() {
  const char* source = std::getenv("QUORIX_SOURCE_DIR");
  return std::filesystem::path(source ? source : ".") / "tests" / "support" / "acp_agent";
}

}  // namespace quorix_test
