#pragma once
// The voice-activity model: the published Silero VAD (v6.2, exported without conditional
// nodes) run by ONNX Runtime on 32 ms frames of 16 kHz audio. The model's bytes are built into
// the program and loaded from memory.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quorix_core::speech {
struct OrtApi;
struct OrtSession;
struct OrtMemoryInfo;
}  // namespace quorix_core::speech

namespace quorix_core::dialog {

inline constexpr std::size_t kVadFrameSamples = 512;
inline constexpr std::size_t kVadContextSamples = 64;
inline constexpr std::size_t kVadStateFloats = 2 * 1 * 128;
inline constexpr std::uint32_t kVadSampleRate = 16000;

// What the detector needs of a model: a speech probability per frame, and a reset of its
// recurrent state at the end of a segment.
class VadModel {
 public:
  virtual ~VadModel() = default;
  // One frame of kVadFrameSamples samples; a failure gives 0.0.
  virtual float probability(std::span<const std::int16_t> frame) = 0;
  virtual void reset() = 0;
};

class VadEngine final : public VadModel {
 public:
  // The built-in model. Errors: "Silero VAD session builder: <cause>" when the runtime cannot
  // be set up, "Silero VAD ONNX load: <cause>" when the model does not load.
  static std::expected<std::unique_ptr<VadEngine>, std::string> create();
  // Any model with the same inputs and outputs (tests use it for odd models).
  static std::expected<std::unique_ptr<VadEngine>, std::string> create_from_bytes(std::string_view model);
  // Whether the program was built with the model inside.
  static bool model_built_in();

  ~VadEngine() override;
  VadEngine(const VadEngine&) = delete;
  VadEngine& operator=(const VadEngine&) = delete;

  float probability(std::span<const std::int16_t> frame) override;
  void reset() override;

  const std::array<float, kVadStateFloats>& state() const { return state_; }
  const std::array<float, kVadContextSamples>& context() const { return context_; }

 private:
  VadEngine(const speech::OrtApi* api, speech::OrtSession* session, speech::OrtMemoryInfo* memory);

  const speech::OrtApi* api_;
  speech::OrtSession* session_;
  speech::OrtMemoryInfo* memory_;
  std::array<float, kVadStateFloats> state_{};
  std::array<float, kVadContextSamples> context_{};
};

}  // namespace quorix_core::dialog
