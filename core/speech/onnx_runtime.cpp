#include "core/speech/onnx_runtime.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "core/runtime/program_folder.hpp"

namespace quorix_core::speech {

namespace {

struct Loaded {
  const OrtApi* api = nullptr;
  std::string version;
  std::string error;
};

const Loaded& load_once() {
  static const Loaded loaded = [] {
    Loaded out;
    const auto path = speech_library_dir() / "libonnxruntime.so";
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
      const char* why = ::dlerror();
      out.error = "ONNX Runtime not available: " + std::string(why ? why : path.string());
      return out;
    }
    using GetApiBase = const OrtApiBase* (*)();
    auto get_base = reinterpret_cast<GetApiBase>(::dlsym(handle, "OrtGetApiBase"));
    const OrtApiBase* base = get_base ? get_base() : nullptr;
    if (!base) {
      out.error = "ONNX Runtime not available: OrtGetApiBase missing in " + path.string();
      return out;
    }
    out.version = base->GetVersionString ? base->GetVersionString() : "";
    out.api = base->GetApi(kOrtApiVersion);
    if (!out.api) out.error = "ONNX Runtime " + out.version + " does not offer the needed interface";
    return out;
  }();
  return loaded;
}

}  // namespace

std::filesystem::path speech_library_dir() {
  if (const char* dir = std::getenv("QUORIX_DEPS_DIR"); dir && *dir)
    return std::filesystem::path(dir) / "sherpa-onnx" / "lib";
  if (auto installed = quorix_core::runtime::installed_library_dir("sherpa-onnx")) return *installed;
  return std::filesystem::path(QUORIX_DEFAULT_DEPS_DIR) / "sherpa-onnx" / "lib";
}

std::expected<const OrtApi*, std::string> onnx_runtime() {
  const auto& loaded = load_once();
  if (!loaded.api) return std::unexpected(loaded.error);
  return loaded.api;
}

std::string onnx_runtime_version() { return load_once().version; }

std::string take_status_message(const OrtApi& api, OrtStatus* status) {
  if (!status) return {};
  const char* msg = api.GetErrorMessage(status);
  std::string text = msg && *msg ? msg : "unknown error";
  api.ReleaseStatus(status);
  return text;
}

}  // namespace quorix_core::speech
