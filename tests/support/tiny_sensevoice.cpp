#include "tests/support/tiny_sensevoice.hpp"

#include <chrono>
#include <cstdlib>

#include "core/speech/onnx_runtime.hpp"
#include "tests/support/desktop_rig.hpp"

namespace quorix_test {
namespace {

std::filesystem::path tiny_model_script() {
  if (const char* src = std::getenv("QUORIX_SOURCE_DIR"); src && *src)
    return std::filesystem::path(src) / "tests" / "support" / "make_tiny_sensevoice.py";
  return std::filesystem::absolute(std::filesystem::path(__FILE__)).parent_path() / "make_tiny_sensevoice.py";
}

}  // namespace

std::string write_tiny_sensevoice(const std::filesystem::path& dir) {
  const auto result = run_program({"/usr/bin/python3", tiny_model_script().string(), dir.string()}, {},
                                  std::chrono::seconds(60));
  if (result.status != 0) return "the tiny model could not be written (python3-onnx missing?): " + result.out;
  return {};
}

bool sherpa_library_present() {
  return std::filesystem::exists(quorix_core::speech::speech_library_dir() / "libsherpa-onnx-c-api.so");
}

}  // namespace quorix_test
