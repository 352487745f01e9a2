#include "core/runtime/agent_home.hpp"

#include <cstdlib>

#include "core/text/utf8.hpp"

namespace quorix_core::runtime {

std::filesystem::path quorix_root_dir() {
  std::filesystem::path home = ".";
  if (const char* h = std::getenv("HOME"); h != nullptr && text::is_valid_utf8(h)) {
    home = h;
  } else if (const char* u = std::getenv("USERPROFILE"); u != nullptr) {
    home = u;
  }
  return home / ".quorix";
}

}  // namespace quorix_core::runtime
