#pragma once
// Where the on-device recogniser's model lives and whether it is complete.
#include <filesystem>

namespace quorix_core::asr::sherpa_local {

// <data folder>/models/sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8
std::filesystem::path resolve_model_dir();

// "model.int8.onnx" larger than 1 MiB and a non-empty "tokens.txt"; a file that cannot be
// examined counts as absent (a download in progress leaves a short model file behind).
bool model_exists(const std::filesystem::path& dir);

// model_exists(resolve_model_dir())
bool model_ready();

}  // namespace quorix_core::asr::sherpa_local
