// Echo cancelling of a companion device's audio, fed through its raw queue as the device
// side would.
#include <gtest/gtest.h>

#include "app/plugins/audio/companion_aec.hpp"
#include "tests/app/plugins/audio/audio_fixture.hpp"

namespace quorix_app::plugins::audio {
namespace {

using namespace std::chrono_literals;
namespace rt = quorix_core::runtime;
using Raw = std::vector<std::uint8_t>;

Raw bytes_of(const std::string& s) { return Raw(s.begin(), s.end()); }

struct Companion {
  rt::mpsc::Sender<Raw> raw;
  rt::mpsc::Receiver<PcmChunk> chunks;
  std::unique_ptr<CompanionAecCapture> capture;
  LevelReceiver level;
};

Companion start_companion() {
  auto [raw_tx, raw_rx] = rt::mpsc::channel<Raw>(64);
  auto [chunk_tx, chunk_rx] = rt::mpsc::channel<PcmChunk>(256);
  auto [producer, consumer] = far_end_ring();
  auto started = CompanionAecCapture::start(std::move(raw_rx), consumer, std::move(chunk_tx));
  if (!started) throw std::runtime_error(started.error());
  return Companion{std::move(raw_tx), std::move(chunk_rx), std::move(started->first),
                   std::move(started->second)};
}

// Device pieces of any length, odd ones included, come out as whole 640-byte chunks.
TEST(CompanionAec, DeviceAudioComesOutAsChunksAndALevel) {
  quorix_test::LogLines log;
  auto c = start_companion();
  EXPECT_TRUE(
      log.wait_for("[companion-aec] processor thread started (AEC3 stream_delay_ms=40ms, NS=Low, HPF)"));
  auto tone = quorix_test::tone_bytes(440, 1020);  // 51 chunks: one of 641 bytes, then 100-byte pieces
  // 641 bytes: 320 samples and a stray byte that is ignored.
  ASSERT_TRUE(c.raw.blocking_send(bytes_of(tone.substr(0, 640) + "x")));
  auto first = c.chunks.blocking_recv_for(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), kChunkBytes);
  // The rest in pieces of 100 bytes (50 samples).
  for (std::size_t off = 640; off + 100 <= tone.size(); off += 100)
    ASSERT_TRUE(c.raw.blocking_send(bytes_of(tone.substr(off, 100))));
  std::size_t got = 1;
  double peak = 0;
  while (got < tone.size() / kChunkBytes) {
    auto chunk = c.chunks.blocking_recv_for(5s);
    ASSERT_TRUE(chunk) << got;
    ASSERT_EQ(chunk->size(), kChunkBytes);
    peak = std::max(peak, quorix_test::peak(quorix_test::chunk_samples(*chunk)));
    ++got;
  }
  EXPECT_GT(peak, 5000.0) << "with a silent far end the near end passes";
  EXPECT_GT(quorix_test::wait_level(c.level, [](float l) { return l > 0.05f; }), 0.05f);
  c.capture.reset();
  EXPECT_EQ(log.count("[companion-aec] processor thread exiting (stop flag set)"), 1u);
  EXPECT_EQ(log.count("[companion-aec] stopped"), 1u);
}

TEST(CompanionAec, EndsWhenTheDeviceSideLetsGo) {
  quorix_test::LogLines log;
  auto c = start_companion();
  c.raw = rt::mpsc::Sender<Raw>(nullptr);  // the companion sink was detached
  EXPECT_TRUE(log.wait_for("[companion-aec] raw_pcm_rx disconnected, exiting"));
  EXPECT_TRUE(quorix_test::closes_within(c.chunks, 5s)) << "the thread released the session's queue";
  c.capture.reset();
  EXPECT_EQ(log.count("[companion-aec] processor thread exiting"), 0u);
  EXPECT_EQ(log.count("did not exit in 1s"), 0u);
}

}  // namespace
}  // namespace quorix_app::plugins::audio
