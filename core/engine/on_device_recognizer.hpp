#pragma once
// The on-device route's recogniser as the dictation worker sees it: the on-device session
// collects the audio, recognises it once when the input ends, and hands that text out as one
// final result (an empty text as closed).
#include <memory>

#include "core/asr/sherpa_local/recognizer.hpp"
#include "core/engine/dictation_asr.hpp"

namespace quorix_core::session {

class OnDeviceRecognizer final : public DictationRecognizer {
 public:
  boost::asio::awaitable<asr::AsrResult> connect(const asr::AsrConfig& config) override;
  boost::asio::awaitable<asr::AsrResult> send_audio(std::span<const std::uint8_t> pcm) override;
  boost::asio::awaitable<asr::AsrResult> finish_input() override;
  // Before finish_input nothing ever comes: on this route recording ends only when the audio
  // queue closes.
  boost::asio::awaitable<AsrEventResult> next_event() override;
  boost::asio::awaitable<std::optional<AsrEventResult>> next_event_for(
      std::chrono::steady_clock::duration limit) override;
  std::optional<AsrEventResult> try_next_event() override;
  boost::asio::awaitable<void> close() override;

 private:
  asr::sherpa_local::SherpaLocalProvider provider_;
};

// Makes the on-device recogniser the one the on-device route uses (the application does this
// at start-up).
void register_on_device_recognizer();

}  // namespace quorix_core::session
