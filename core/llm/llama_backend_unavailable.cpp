// Built instead of llama_backend.cpp when llama.cpp's headers were not in the dependency
// folder at configure time: the on-device model then reports itself unavailable.
#include "core/llm/llama_backend.hpp"

namespace quorix_core::llm {

bool llama_support_built() { return false; }

std::expected<std::shared_ptr<LocalModel>, ModelLoadError> load_llama_model(
    const std::filesystem::path&, const ModelLoadOptions&, const std::filesystem::path& library_dir) {
  return std::unexpected(ModelLoadError{
      ModelLoadError::Kind::LibraryMissing,
      "llama.cpp support is not built in: its headers were missing from " +
          (library_dir.parent_path() / "include").string() +
          " when this program was configured (run scripts/install-deps, then configure again)"});
}

}  // namespace quorix_core::llm
