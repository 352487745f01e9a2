#include "core/asr/sherpa_local/model_files.hpp"

#include <cstdint>
#include <system_error>

#include "core/config/config.hpp"

namespace quorix_core::asr::sherpa_local {
namespace {

constexpr std::uintmax_t kMinModelBytes = 1024 * 1024;

// The size of a regular file (links followed), or nothing when it cannot be examined.
std::uintmax_t size_or_zero(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec) || ec) return 0;
  const auto size = std::filesystem::file_size(file, ec);
  return ec ? 0 : size;
}

}  // namespace

std::filesystem::path resolve_model_dir() {
  return config::config_dir() / "models" / "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8";
}

bool model_exists(const std::filesystem::path& dir) {
  return size_or_zero(dir / "model.int8.onnx") > kMinModelBytes && size_or_zero(dir / "tokens.txt") > 0;
}

bool model_ready() { return model_exists(resolve_model_dir()); }

}  // namespace quorix_core::asr::sherpa_local
