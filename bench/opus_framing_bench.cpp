// Opus uplink cost: the clients' framing and encoding of one second of 16 kHz dictation audio,
// next to raw libopus encoding the same 50 frames with the same settings in the same run. The
// difference between the two is what the framing (carry-over, byte order, packet buffers)
// costs; it should stay within a tenth of the encoding itself.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <span>
#include <vector>

#include <opus/opus.h>

#include "core/codec/opus_frames.hpp"

namespace {

constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kSamples = kRate;  // one second

// Speech-like test signal: two tones and a slow amplitude change.
std::vector<std::int16_t> one_second() {
  std::vector<std::int16_t> s(kSamples);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double t = double(i) / kRate;
    const double env = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t);
    s[i] = static_cast<std::int16_t>(env * (6000 * std::sin(2 * std::numbers::pi * 220 * t) +
                                            3000 * std::sin(2 * std::numbers::pi * 1250 * t)));
  }
  return s;
}

std::vector<std::uint8_t> little_endian(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> out;
  for (auto v : samples) {
    const auto u = static_cast<std::uint16_t>(v);
    out.push_back(static_cast<std::uint8_t>(u & 0xff));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

void report(benchmark::State& state) {
  state.counters["audio_s_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The clients' path, fed as the microphone delivers it: chunks of state.range(0) bytes (640 is
// the dictation's chunk; 641 makes every call carry a remainder over).
void BM_OpusFramingAndEncoding(benchmark::State& state) {
  const auto pcm = little_endian(one_second());
  const auto chunk = static_cast<std::size_t>(state.range(0));
  auto encoder =
      quorix_core::codec::OpusFrameEncoder::create(kRate, quorix_core::codec::OpusApplication::Audio);
  if (!encoder) {
    state.SkipWithError(encoder.error().c_str());
    return;
  }
  const std::span<const std::uint8_t> all(pcm);
  for (auto _ : state) {
    std::size_t packets = 0;
    for (std::size_t off = 0; off < all.size(); off += chunk) {
      auto out = encoder->push(all.subspan(off, std::min(chunk, all.size() - off)));
      packets += out ? out->size() : 0;
    }
    encoder->clear_pending();
    benchmark::DoNotOptimize(packets);
  }
  report(state);
}
BENCHMARK(BM_OpusFramingAndEncoding)->Arg(640)->Arg(641)->Unit(benchmark::kMillisecond);

void BM_OpusRawEncoding(benchmark::State& state) {
  const auto samples = one_second();
  int err = OPUS_OK;
  std::unique_ptr<OpusEncoder, void (*)(OpusEncoder*)> enc(
      opus_encoder_create(kRate, 1, OPUS_APPLICATION_AUDIO, &err), opus_encoder_destroy);
  if (err != OPUS_OK) {
    state.SkipWithError(opus_strerror(err));
    return;
  }
  opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(48000));
  opus_encoder_ctl(enc.get(), OPUS_SET_COMPLEXITY(10));
  opus_encoder_ctl(enc.get(), OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  opus_encoder_ctl(enc.get(), OPUS_SET_DTX(0));
  opus_encoder_ctl(enc.get(), OPUS_SET_INBAND_FEC(0));
  constexpr int kFrame = kRate / 50;
  unsigned char out[1024];
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (std::size_t off = 0; off + kFrame <= samples.size(); off += kFrame)
      bytes +=
          static_cast<std::size_t>(opus_encode(enc.get(), samples.data() + off, kFrame, out, sizeof out));
    benchmark::DoNotOptimize(bytes);
  }
  report(state);
}
BENCHMARK(BM_OpusRawEncoding)->Unit(benchmark::kMillisecond);

}  // namespace
