#pragma once
// The tiny recogniser model tests run the on-device recogniser with: random weights in the
// SenseVoice layout whose recognition of any audio reads "hello" (make_tiny_sensevoice.py).
#include <filesystem>
#include <string>

namespace quorix_test {

// Writes the model into `dir`; the reason when it could not (python3-onnx missing?).
std::string write_tiny_sensevoice(const std::filesystem::path& dir);

// Whether the recogniser's library is in the dependency folder.
bool sherpa_library_present();

}  // namespace quorix_test
