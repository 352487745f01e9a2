#pragma once
// Loading a GGUF model through llama.cpp, which is opened at run time from the dependency
// folder. A missing library, a library of another release, or a missing model file is a
// clear error, never a crash. No llama.cpp type appears here.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/llm/local_backend.hpp"

namespace quorix_core::llm {

struct ModelLoadOptions {
  // Model layers placed on a GPU; negative means all of them (on a machine without a GPU
  // backend every layer runs on the CPU anyway).
  std::int32_t gpu_layers = -1;
  // Asked while the model is read; true abandons the load (a newer model was asked for, or
  // the program is leaving). Empty: the load always runs to its end.
  std::function<bool()> cancelled;
};

struct ModelLoadError {
  // ModelMissing: no file of that name. Failed: a file that is not a regular file, cannot be
  // read, or that the library refuses.
  enum class Kind { LibraryMissing, ModelMissing, Failed, Cancelled };
  Kind kind;
  std::string message;
};

// Where libllama.so and its ggml libraries are looked for: $QUORIX_DEPS_DIR/llama/lib when that
// variable is set, else an installed program's own copy (bin/../lib/quorix/llama/lib), else the
// dependency folder the program was built against.
std::filesystem::path llama_library_dir();

// Whether this build can drive llama.cpp at all (its headers were present when it was built).
bool llama_support_built();

// Checks the model file (a regular file this process can open, looked at without blocking, so a
// FIFO or a device never holds the caller up), opens the library in `library_dir` (once per
// process and folder), then reads the model from the file that was checked.
std::expected<std::shared_ptr<LocalModel>, ModelLoadError> load_llama_model(
    const std::filesystem::path& model_file, const ModelLoadOptions& options,
    const std::filesystem::path& library_dir = llama_library_dir());

}  // namespace quorix_core::llm
