#pragma once
// The on-device recogniser: SenseVoice (int8) run by sherpa-onnx through its C interface, the
// library opened with dlopen from the dependency folder. One recogniser per process, created on
// first use and kept until the process ends; a mutex serialises every recognition on it.
//
// recognize_interim, recognize_segment and prewarm block their thread for a whole recognition:
// callers run them on blocking threads with their own copy of the samples (16 kHz mono floats
// in [-1, 1)).
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/asr/provider.hpp"
#include "core/errors/errors.hpp"

namespace quorix_core::asr::sherpa_local {

using errors::QuorixError;

inline constexpr std::size_t kInterimMinSamples = 8000;  // 0.5 s

// Appends 16-bit little-endian mono PCM to `samples` as floats (each sample times 2^-15); a
// trailing odd byte is ignored.
void append_pcm_samples(std::vector<float>& samples, std::span<const std::uint8_t> pcm);

// Removes the model's <|...|> tags (language, emotion, event, normalisation) and trims.
std::string strip_sensevoice_tags(std::string_view text);

// Best-effort text of a recording in progress: nothing when the recogniser is missing or busy,
// or for fewer than 8000 samples. Never waits.
std::optional<std::string> recognize_interim(std::span<const float> samples);
// Text of a finished speech segment; waits for the recogniser. Nothing for empty input or
// when there is no recogniser.
std::optional<std::string> recognize_segment(std::span<const float> samples);
// Loads the model if needed and runs it once on half a second of silence.
std::expected<void, QuorixError> prewarm(std::string_view language);

// Whether the process-wide recogniser exists, and the language it was created with.
bool recognizer_created();
std::optional<std::string> recognizer_language();

// The dictation session of the on-device route: buffers the audio and recognises it in one
// pass when the input ends.
class SherpaLocalProvider final : public AsrProvider {
 public:
  boost::asio::awaitable<AsrResult> connect(const AsrConfig& config) override;
  boost::asio::awaitable<AsrResult> send_audio(std::span<const std::uint8_t> pcm) override;
  boost::asio::awaitable<AsrResult> finish_input() override;
  boost::asio::awaitable<void> close() override;

  // The recognised text after finish_input (empty: closed without text); nothing before.
  const std::optional<std::string>& result() const { return result_; }
  // Hands the result out once: the text of finish_input, then nothing.
  std::optional<std::string> take_result() { return std::exchange(result_, std::nullopt); }
  bool closed() const { return closed_; }
  std::size_t sample_count() const { return samples_.size(); }

 private:
  std::vector<float> samples_;
  std::optional<std::string> result_;
  bool closed_ = false;
};

}  // namespace quorix_core::asr::sherpa_local
