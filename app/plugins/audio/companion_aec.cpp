#include "app/plugins/audio/companion_aec.hpp"

#include <pthread.h>

#include <system_error>

#include "app/plugins/audio/capture_state.hpp"
#include "core/runtime/logging.hpp"

namespace quorix_app::plugins::audio {

namespace rt = quorix_core::runtime;

namespace {
constexpr std::string_view kCompanionAecLog = "quorix_app::plugins::audio";
constexpr auto kIdlePoll = std::chrono::milliseconds(5);
constexpr auto kJoinLimit = std::chrono::seconds(1);
}  // namespace

std::expected<std::pair<std::unique_ptr<CompanionAecCapture>, LevelReceiver>, std::string>
CompanionAecCapture::start(RawChunkReceiver raw, RefConsumer reference, ChunkSender chunks) {
  auto [level_tx, level_rx] = rt::watch::channel<float>(0.0f);
  auto processor = make_audio_processor(true);
  // On a failure `raw` goes out of scope here, which closes the raw queue for the device side.
  if (!processor) return std::unexpected("[companion-aec] APM init failed: " + processor.error());
  std::unique_ptr<CompanionAecCapture> handle(new CompanionAecCapture());
  auto state =
      std::make_shared<CaptureState>(std::move(*processor), std::move(reference), true, std::move(level_tx),
                                     kCompanionStreamDelayMs, "[companion-aec]");
  try {
    handle->thread_ = std::thread([raw = std::make_shared<RawChunkReceiver>(std::move(raw)), state,
                                   chunks = std::make_shared<ChunkSender>(std::move(chunks)),
                                   stop = handle->stop_, finished = handle->finished_]() {
      ::pthread_setname_np(::pthread_self(), "companion-aec");
      rt::log::info(kCompanionAecLog,
                    "[companion-aec] processor thread started (AEC3 stream_delay_ms={}ms, NS=Low, HPF)",
                    kCompanionStreamDelayMs);
      std::vector<float> samples;
      bool disconnected = false;
      while (!stop->load()) {
        auto chunk = raw->try_recv();
        if (!chunk) {
          if (raw->is_closed()) {
            rt::log::info(kCompanionAecLog, "[companion-aec] raw_pcm_rx disconnected, exiting");
            disconnected = true;
            break;
          }
          std::this_thread::sleep_for(kIdlePoll);
          continue;
        }
        samples.clear();
        for (std::size_t i = 0; i + 1 < chunk->size(); i += 2) {
          auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>((*chunk)[i]) |
                                             static_cast<std::uint16_t>((*chunk)[i + 1]) << 8);
          samples.push_back(static_cast<float>(v) / 32768.0f);
        }
        state->process(samples, chunks.get());
      }
      if (!disconnected)
        rt::log::info(kCompanionAecLog, "[companion-aec] processor thread exiting (stop flag set)");
      finished->store(true);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("[companion-aec] spawn thread: ") + e.what());
  }
  return std::pair(std::move(handle), std::move(level_rx));
}

CompanionAecCapture::~CompanionAecCapture() {
  stop_->store(true);
  if (thread_.joinable()) {
    auto deadline = std::chrono::steady_clock::now() + kJoinLimit;
    while (!finished_->load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (finished_->load()) {
      thread_.join();
    } else {
      rt::log::warn(kCompanionAecLog, "[companion-aec] processor thread did not exit in 1s, detaching");
      thread_.detach();
    }
  }
  rt::log::info(kCompanionAecLog, "[companion-aec] stopped");
}

}  // namespace quorix_app::plugins::audio
