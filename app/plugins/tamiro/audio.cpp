#include "app/plugins/tamiro/audio.hpp"

#include <cmath>
#include <deque>
#include <mutex>
#include <optional>

#include "core/runtime/logging.hpp"

namespace quorix_app::plugins::tamiro::audio {
namespace {

namespace rt = quorix_core::runtime;
constexpr std::string_view kAudioLog = "quorix_app::plugins::tamiro::audio";
// 64 ms at 16 kHz between level updates.
constexpr std::size_t LEVEL_WINDOW = 1024;

struct CompanionSink {
  rt::mpsc::Sender<PcmChunk> audio_tx;
  rt::watch::Sender<float> level_tx;
  double level_sum_sq = 0.0;
  std::size_t level_samples = 0;
};

// Lock order: sink before buffer. The command list is never held together with either.
std::mutex sink_mutex;
std::optional<CompanionSink> COMPANION_SINK;
std::mutex buffer_mutex;
std::deque<PcmChunk> PRE_ATTACH_BUFFER;
std::mutex cmd_mutex;
std::vector<rt::mpsc::Sender<TamiroCmd>> COMPANION_CMD_TXS;

void update_level(CompanionSink& sink, std::span<const std::uint8_t> chunk) {
  for (std::size_t i = 0; i + 1 < chunk.size(); i += 2) {
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(chunk[i] | (chunk[i + 1] << 8)));
    const double normalised = sample / 32768.0;
    sink.level_sum_sq += normalised * normalised;
    ++sink.level_samples;
  }
  if (sink.level_samples >= LEVEL_WINDOW) {
    const double rms = std::sqrt(sink.level_sum_sq / static_cast<double>(sink.level_samples));
    sink.level_tx.send(static_cast<float>(std::min(1.0, rms)));
    sink.level_sum_sq = 0.0;
    sink.level_samples = 0;
  }
}

void drop_closed_locked() {
  std::erase_if(COMPANION_CMD_TXS, [](const auto& tx) { return tx.is_closed(); });
}

}  // namespace

void forward_pcm(std::span<const std::uint8_t> chunk) {
  std::lock_guard sink_lock(sink_mutex);
  if (COMPANION_SINK) {
    update_level(*COMPANION_SINK, chunk);
    (void)COMPANION_SINK->audio_tx.try_send(PcmChunk(chunk.begin(), chunk.end()));
    return;
  }
  std::lock_guard buffer_lock(buffer_mutex);
  if (PRE_ATTACH_BUFFER.size() >= PRE_ATTACH_CAPACITY) PRE_ATTACH_BUFFER.pop_front();
  PRE_ATTACH_BUFFER.emplace_back(chunk.begin(), chunk.end());
}

rt::watch::Receiver<float> attach(rt::mpsc::Sender<PcmChunk> audio_tx) {
  auto [level_tx, level_rx] = rt::watch::channel<float>(0.0f);
  std::size_t replayed = 0, replayed_bytes = 0;
  {
    std::lock_guard sink_lock(sink_mutex);
    std::deque<PcmChunk> taken;
    {
      std::lock_guard buffer_lock(buffer_mutex);
      taken.swap(PRE_ATTACH_BUFFER);
    }
    for (PcmChunk& chunk : taken) {
      ++replayed;
      replayed_bytes += chunk.size();
      (void)audio_tx.try_send(std::move(chunk));
    }
    COMPANION_SINK.emplace(CompanionSink{std::move(audio_tx), std::move(level_tx)});
  }
  if (replayed > 0)
    rt::log::info(kAudioLog, "tamiro_audio: attach replayed {} pre-attach frame(s) ({}B) to new sink",
                  replayed, replayed_bytes);
  return std::move(level_rx);
}

void detach() {
  std::optional<CompanionSink> dropped;
  std::lock_guard sink_lock(sink_mutex);
  dropped.swap(COMPANION_SINK);
  std::lock_guard buffer_lock(buffer_mutex);
  PRE_ATTACH_BUFFER.clear();
}

rt::mpsc::Receiver<TamiroCmd> register_cmd_channel() {
  auto [tx, rx] = rt::mpsc::unbounded_channel<TamiroCmd>();
  std::lock_guard lock(cmd_mutex);
  drop_closed_locked();
  COMPANION_CMD_TXS.push_back(std::move(tx));
  return std::move(rx);
}

void unregister_cmd_channel() {
  std::lock_guard lock(cmd_mutex);
  drop_closed_locked();
}

bool broadcast(TamiroCmd cmd) {
  if (cmd == TamiroCmd::AudioStart) {
    std::lock_guard buffer_lock(buffer_mutex);
    PRE_ATTACH_BUFFER.clear();
  }
  std::lock_guard lock(cmd_mutex);
  drop_closed_locked();
  bool sent = false;
  for (auto& tx : COMPANION_CMD_TXS) sent = tx.try_send(cmd) == quorix_core::runtime::TrySend::Ok || sent;
  return sent;
}

}  // namespace quorix_app::plugins::tamiro::audio
