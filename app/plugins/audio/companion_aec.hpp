#pragma once
// Echo cancelling for a companion device's audio: a thread of its own takes the decoded device
// audio (16 kHz mono s16le byte vectors) as it arrives, runs it through the same echo-cancelling
// chain as the microphone with the speech playback's far-end reference, and delivers PCM chunks
// and the audio level. Dropping the handle stops the thread.
#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "app/plugins/audio/audio_types.hpp"
#include "app/plugins/audio/far_end_ring.hpp"
#include "app/plugins/audio/source.hpp"

namespace quorix_app::plugins::audio {

using RawChunkReceiver = quorix_core::runtime::mpsc::Receiver<std::vector<std::uint8_t>>;

inline constexpr int kCompanionStreamDelayMs = 40;

class CompanionAecCapture final : public AudioSource {
 public:
  ~CompanionAecCapture() override;

  static std::expected<std::pair<std::unique_ptr<CompanionAecCapture>, LevelReceiver>, std::string> start(
      RawChunkReceiver raw, RefConsumer reference, ChunkSender chunks);

 private:
  CompanionAecCapture() = default;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

}  // namespace quorix_app::plugins::audio
