#include <cstdlib>

#include "core/llm/llama_backend.hpp"
#include "core/runtime/program_folder.hpp"

namespace quorix_core::llm {

std::filesystem::path llama_library_dir() {
  if (const char* dir = std::getenv("QUORIX_DEPS_DIR"); dir && *dir)
    return std::filesystem::path(dir) / "llama" / "lib";
  if (auto installed = runtime::installed_library_dir("llama")) return *installed;
  return std::filesystem::path(QUORIX_DEFAULT_DEPS_DIR) / "llama" / "lib";
}

}  // namespace quorix_core::llm
