// Speech playback: the sample arithmetic of the output callback, and the real output on the
// rig's null speaker, heard through its monitor.
#include <gtest/gtest.h>

#include "app/plugins/audio/tts_playback.hpp"
#include "tests/app/plugins/audio/audio_fixture.hpp"
#include "tests/app/plugins/audio/stalled_sound.hpp"

namespace quorix_app::plugins::audio {
namespace {

using namespace std::chrono_literals;
namespace pf = quorix_app::platform;

std::vector<std::int16_t> speech_tone(std::size_t count, double amplitude = 0.5, double freq = 440) {
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] =
        static_cast<std::int16_t>(amplitude * 32767 * std::sin(2 * M_PI * freq * double(i) / kSpeechRate));
  return out;
}

std::unique_ptr<OutputState> output_state(std::shared_ptr<TtsJitterBuf> speech, std::uint32_t rate,
                                          std::uint32_t channels,
                                          std::optional<RefProducer> ref = std::nullopt) {
  auto state = OutputState::create(std::move(speech), std::move(ref), rate, channels);
  EXPECT_TRUE(state) << state.error();
  return std::move(*state);
}

// Each callback takes ceil(frames × 24000 / rate) samples of speech.
TEST(SpeechOutput, EachCallbackTakesTheSpeechItsFramesLast) {
  struct Case {
    const char* label;
    std::uint32_t rate;
    std::size_t frames, taken;
  } cases[] = {{"24 kHz", 24000, 480, 480},
               {"48 kHz", 48000, 512, 256},
               {"44.1 kHz rounds up", 44100, 512, 279},
               {"16 kHz", 16000, 100, 150},
               {"no frames", 48000, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto speech = std::make_shared<TtsJitterBuf>();
    auto tone = speech_tone(10000);
    speech->append(tone);
    auto state = output_state(speech, c.rate, 1);
    EXPECT_EQ(state->produce_device_samples(c.frames).size(), c.frames);
    EXPECT_EQ(speech->size(), 10000 - c.taken);
  }
}

// Resampled output starts once 1024 speech samples are in; both channels carry the same.
TEST(SpeechOutput, ResampledOutputWaitsForAWholeBlock) {
  auto speech = std::make_shared<TtsJitterBuf>();
  auto tone = speech_tone(24000);
  speech->append(tone);
  auto state = output_state(speech, 48000, 2);
  std::vector<float> buffer(1024);
  for (int call = 0; call < 3; ++call) {
    fill_output_f32(buffer, *state);
    for (float v : buffer) ASSERT_EQ(v, 0.0f) << "call " << call;
  }
  fill_output_f32(buffer, *state);
  double peak = 0;
  for (std::size_t f = 0; f < 512; ++f) {
    ASSERT_EQ(buffer[2 * f], buffer[2 * f + 1]) << f;
    peak = std::max(peak, std::abs(double(buffer[2 * f])));
  }
  EXPECT_GT(peak, 0.3);
  EXPECT_EQ(speech->size(), 24000u - 4 * 256);
}

TEST(SpeechOutput, IntegerDeviceFormatsAndPartialFrames) {
  struct Case {
    const char* label;
    std::int16_t speech;
    std::int16_t i16;
    std::uint16_t u16;
  } cases[] = {{"zero", 0, 0, 32768}, {"full negative", -32768, -32767, 1}, {"half", 16384, 16383, 49151}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::int16_t> samples(8, c.speech);
    auto speech = std::make_shared<TtsJitterBuf>();
    speech->append(samples);
    speech->append(samples);
    auto state = output_state(speech, 24000, 2);
    // Five values in a stereo buffer: two whole frames and a trailing half frame left alone.
    std::vector<std::int16_t> i16(5, 99);
    fill_output_i16(i16, *state);
    EXPECT_EQ(i16, (std::vector<std::int16_t>{c.i16, c.i16, c.i16, c.i16, 99}));
    std::vector<std::uint16_t> u16(4, 7);
    fill_output_u16(u16, *state);
    EXPECT_EQ(u16, std::vector<std::uint16_t>(4, c.u16));
  }
}

// Only a block louder than RMS 0.01 counts as audible; 327/32768 is just below, 328 just above.
TEST(SpeechOutput, OnlyAudibleBlocksMarkTheLastOutputTime) {
  struct Case {
    const char* label;
    std::int16_t level;
    bool audible;
  } cases[] = {
      {"silence", 0, false}, {"just below", 327, false}, {"just above", 328, true}, {"loud", 20000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LAST_NONZERO_OUTPUT_NS.store(0);
    auto speech = std::make_shared<TtsJitterBuf>();
    std::vector<std::int16_t> samples(480, c.level);
    speech->append(samples);
    auto state = output_state(speech, 24000, 1);
    auto before = wall_clock_ns();
    state->produce_device_samples(480);
    if (c.audible)
      EXPECT_GE(LAST_NONZERO_OUTPUT_NS.load(), before);
    else
      EXPECT_EQ(LAST_NONZERO_OUTPUT_NS.load(), 0u);
  }
  LAST_NONZERO_OUTPUT_NS.store(0);
}

// The reference ring gets 20 ms of silence first, then a 16 kHz copy of what was played.
TEST(SpeechOutput, FarEndReferenceFollowsThePlayedSpeech) {
  auto [producer, consumer] = far_end_ring();
  auto speech = std::make_shared<TtsJitterBuf>();
  auto tone = speech_tone(2048, 0.5, 300);
  speech->append(tone);
  auto state = output_state(speech, 24000, 1, producer);
  EXPECT_EQ(consumer.size(), 320u);
  state->produce_device_samples(512);
  EXPECT_EQ(consumer.size(), 320u) << "fewer than 1024 speech samples wait";
  state->produce_device_samples(512);
  std::size_t got = consumer.size() - 320;
  EXPECT_NEAR(double(got), 1024.0 * 2 / 3, 2.0);
  for (int i = 0; i < 320; ++i) ASSERT_EQ(consumer.pop(), 0) << i;
  double peak = 0;
  while (auto s = consumer.pop()) peak = std::max(peak, std::abs(double(*s)));
  EXPECT_GT(peak, 10000.0);
}

TEST(SpeechOutput, SpeechBufferDropsTheOldestBeyondItsLimit) {
  TtsJitterBuf buffer(1000);
  std::vector<std::int16_t> first(800, 1), second(500, 2);
  buffer.append(first);
  buffer.append(second);
  EXPECT_EQ(buffer.size(), 1000u);
  EXPECT_EQ(buffer.dropped(), 300u);
  std::vector<std::int16_t> out;
  buffer.take(1200, out);
  ASSERT_EQ(out.size(), 1200u);
  EXPECT_EQ(out[0], 1) << "the newest speech survives, the oldest went";
  EXPECT_EQ(out[499], 1);
  EXPECT_EQ(out[500], 2);
  EXPECT_EQ(out[999], 2);
  EXPECT_EQ(out[1000], 0) << "an underrun plays silence";
}

// What the speaker's monitor hears: loud stretches and quiet ones.
class Monitor {
 public:
  explicit Monitor(const std::string& source) {
    pf::StreamRequest request;
    request.device = source;
    request.format = pf::AudioFormat{pf::SampleFormat::I16, 16000, 1};
    auto stream = sound_server()->open_capture(
        request,
        [this](const pf::AudioBlock& block) {
          auto* s = static_cast<const std::int16_t*>(block.data);
          std::lock_guard lock(mutex_);
          for (std::size_t i = 0; i < block.frames; ++i) {
            // A tone crosses zero twice a period: it stays loud while loud samples keep coming
            // within 10 ms of each other.
            bool loud = std::abs(int(s[i])) > 3000;
            quiet_run_ = loud ? 0 : quiet_run_ + 1;
            loud_run_ = quiet_run_ < 160 ? loud_run_ + 1 : 0;
          }
          changed_.notify_all();
        },
        nullptr);
    if (!stream) throw std::runtime_error(stream.error());
    stream_ = std::move(*stream);
  }
  // Waits for `samples` loud samples in a row (or quiet ones).
  bool wait_loud(std::size_t samples) {
    return wait([&] { return loud_run_ >= samples; });
  }
  bool wait_quiet(std::size_t samples) {
    return wait([&] { return quiet_run_ >= samples; });
  }

 private:
  template <class P>
  bool wait(P pred) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, pred);
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t loud_run_ = 0, quiet_run_ = 160;
  std::unique_ptr<pf::AudioStream> stream_;
};

class PlaybackTest : public quorix_test::AudioRigTest {};

TEST_F(PlaybackTest, SpeechReachesTheSpeakerAndBargeInSilencesIt) {
  Monitor monitor(rig_->null_sink_name() + ".monitor");
  quorix_test::LogLines log;
  auto [producer, consumer] = far_end_ring();
  auto playback = SpeechPlayback::start(producer);
  ASSERT_TRUE(playback) << playback.error();
  EXPECT_EQ(log.count("[tts-playback] output stream started"), 1u);
  auto answer = speech_tone(kSpeechRate * 5);
  enqueue_tts_pcm_24k_i16(answer);
  ASSERT_TRUE(monitor.wait_loud(1600)) << "100 ms of the answer were heard";
  EXPECT_NE(LAST_NONZERO_OUTPUT_NS.load(), 0u);
  EXPECT_GT(consumer.size(), 320u) << "the reference follows what is played";

  stop_tts_playback();
  EXPECT_EQ(tts_queued_samples(), 0u);
  ASSERT_TRUE(monitor.wait_quiet(16000)) << "a second of silence after the barge-in";
  // Later speech plays normally.
  enqueue_tts_pcm_24k_i16(answer);
  EXPECT_TRUE(monitor.wait_loud(1600));

  playback->reset();
  EXPECT_EQ(LAST_NONZERO_OUTPUT_NS.load(), 0u);
  EXPECT_EQ(log.count("[tts-playback] output stream stopped"), 1u);
  enqueue_tts_pcm_24k_i16(answer);
  EXPECT_EQ(tts_queued_samples(), 0u) << "no playback, nothing queued";
}

// A late drop of an earlier playback leaves the newer one's speech and audible time alone.
TEST_F(PlaybackTest, DroppingAnOlderPlaybackLeavesTheNewerOneAlone) {
  auto first = SpeechPlayback::start(std::nullopt);
  ASSERT_TRUE(first) << first.error();
  auto second = SpeechPlayback::start(std::nullopt);
  ASSERT_TRUE(second) << second.error();
  std::vector<std::int16_t> silence(kSpeechRate * 10, 0);
  enqueue_tts_pcm_24k_i16(silence);
  LAST_NONZERO_OUTPUT_NS.store(12345);
  first->reset();
  EXPECT_EQ(LAST_NONZERO_OUTPUT_NS.load(), 12345u);
  EXPECT_GT(tts_queued_samples(), 0u);
  second->reset();
  EXPECT_EQ(LAST_NONZERO_OUTPUT_NS.load(), 0u);
  EXPECT_EQ(tts_queued_samples(), 0u);
}

TEST_F(PlaybackTest, StartWithoutAnAnswerTimesOutAndKeepsNoSpeech) {
  auto stalled = std::make_shared<quorix_test::StalledSound>(platform::default_sound_server());
  quorix_test::AudioServerScope scope(stalled);
  quorix_test::LogLines log;
  auto playback = SpeechPlayback::start(std::nullopt);
  ASSERT_FALSE(playback);
  EXPECT_EQ(playback.error(), "tts output init timeout");
  EXPECT_EQ(log.count("[tts-playback] init timeout, detaching"), 1u);
  auto answer = speech_tone(1000);
  enqueue_tts_pcm_24k_i16(answer);
  EXPECT_EQ(tts_queued_samples(), 0u);
  stalled->release();
  // The abandoned thread opens its stream, finds nobody waiting and closes it again.
  EXPECT_TRUE(log.wait_for("[tts-playback] hwio device_rate=", std::chrono::seconds(30)));
}

}  // namespace
}  // namespace quorix_app::plugins::audio
