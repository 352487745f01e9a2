#pragma once
// The units every audio path of the application shares: the PCM chunk (20 ms of 16 kHz mono
// signed 16-bit little-endian audio, 640 bytes), its queue, the audio level channel and the
// time of the last audible playback that the echo cancellers consult.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/runtime/channel.hpp"
#include "core/runtime/watch.hpp"

namespace quorix_app::plugins::audio {

using PcmChunk = std::vector<std::uint8_t>;
using ChunkSender = quorix_core::runtime::mpsc::Sender<PcmChunk>;
using LevelSender = quorix_core::runtime::watch::Sender<float>;
using LevelReceiver = quorix_core::runtime::watch::Receiver<float>;

inline constexpr std::uint32_t kTargetRate = 16000;
inline constexpr std::size_t kFrameSamples = 160;  // 10 ms at 16 kHz
inline constexpr std::size_t kChunkSamples = 320;  // 20 ms at 16 kHz
inline constexpr std::size_t kChunkBytes = kChunkSamples * 2;

// Nanoseconds since the Unix epoch at which the speech output last played an audible block;
// 0 when nothing audible was played since playback last stopped.
inline std::atomic<std::uint64_t> LAST_NONZERO_OUTPUT_NS{0};

// Output audible this recently keeps the echo cancellers listening for its echo.
inline constexpr std::uint64_t kAudibleHoldNs = 250'000'000;

// Whether the speaker output counts as silent at `now_ns` given the last audible time.
inline bool output_counts_as_muted(std::uint64_t last_nonzero_ns, std::uint64_t now_ns) {
  if (last_nonzero_ns == 0) return true;
  std::uint64_t since = now_ns > last_nonzero_ns ? now_ns - last_nonzero_ns : 0;
  return since >= kAudibleHoldNs;
}

// The wall clock in nanoseconds since the Unix epoch; 0 when it reads before the epoch.
inline std::uint64_t wall_clock_ns() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

// A float sample in [-1, 1] as a signed 16-bit sample: scaled by 32767, clamped, truncated.
inline std::int16_t to_i16_sample(float sample) {
  double v = static_cast<double>(sample) * 32767.0;
  if (v != v) return 0;  // NaN
  if (v < -32768.0) v = -32768.0;
  if (v > 32767.0) v = 32767.0;
  return static_cast<std::int16_t>(v);
}

}  // namespace quorix_app::plugins::audio
