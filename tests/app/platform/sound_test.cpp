// The sound server implementation against a private PulseAudio with a pipe microphone.
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "app/platform/sound.hpp"
#include "tests/support/desktop_rig.hpp"

namespace quorix_app::platform {
namespace {

using namespace std::chrono_literals;
using quorix_test::DesktopRig;

// Collects what a stream delivers and wakes a waiting test.
class Collector {
 public:
  void add(const AudioBlock& block) {
    std::lock_guard lock(mutex_);
    bytes_.append(static_cast<const char*>(block.data), block.frames * block.format.bytes_per_frame());
    cv_.notify_all();
  }
  void error(const std::string& text) {
    std::lock_guard lock(mutex_);
    errors_.push_back(text);
    cv_.notify_all();
  }
  std::string wait_bytes(size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return bytes_.size() >= count; });
    return bytes_;
  }
  std::optional<std::string> wait_error(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return !errors_.empty(); });
    return errors_.empty() ? std::nullopt : std::optional(errors_.front());
  }
  CaptureCallback data_callback() {
    return [this](const AudioBlock& b) { add(b); };
  }
  StreamErrorCallback error_callback() {
    return [this](const std::string& e) { error(e); };
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string bytes_;
  std::vector<std::string> errors_;
};

constexpr AudioFormat kMicFormat{SampleFormat::I16, 16000, 1};

StreamRequest request(std::optional<std::string> device, std::optional<AudioFormat> format) {
  StreamRequest r;
  r.device = std::move(device);
  r.format = format;
  return r;
}

class SoundServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig_ = std::make_unique<DesktopRig>(DesktopRig::Options::sound_only()); }
  static void TearDownTestSuite() { rig_.reset(); }
  static inline std::unique_ptr<DesktopRig> rig_;
  std::shared_ptr<SoundServer> sound_ = default_sound_server();
};

TEST_F(SoundServerTest, DeviceListNamesThePipeSourceAsDefaultAndLeavesOutMonitors) {
  auto devices = sound_->input_devices();
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_EQ(devices->size(), 1u) << "the null sink's monitor is not a microphone";
  EXPECT_EQ(devices->front().name, rig_->pipe_source_name());
  EXPECT_EQ(devices->front().description, "RigMicrophone");
  EXPECT_TRUE(devices->front().is_default);

  auto format = sound_->input_format(std::nullopt);
  ASSERT_TRUE(format) << format.error();
  EXPECT_EQ(format->rate, 16000u);
  EXPECT_EQ(format->channels, 1u);
  EXPECT_EQ(format->sample_format, SampleFormat::I16);

  auto missing = sound_->input_format(std::string("no_such_source"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no such audio device: no_such_source");
}

TEST_F(SoundServerTest, CaptureOfTheDefaultSourceReceivesExactlyTheBytesWritten) {
  auto speech = rig_->speech("quorix hears this sentence");
  ASSERT_GT(speech.size(), 16000u);
  Collector got;
  auto stream =
      sound_->open_capture(request(std::nullopt, kMicFormat), got.data_callback(), got.error_callback());
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ((*stream)->device(), rig_->pipe_source_name());
  rig_->write_mic(speech, /*real_time=*/false);
  auto bytes = got.wait_bytes(speech.size());
  EXPECT_EQ(bytes.size(), speech.size());
  EXPECT_TRUE(bytes == speech) << "the recording differs from what the microphone was given";
}

TEST_F(SoundServerTest, FloatCaptureOfANamedSourceScalesTheSamples) {
  std::vector<int16_t> samples{0, 16384, -16384, 32767, -32768, 1000};
  std::string raw(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
  // Several 10 ms blocks, so the server hands them over without waiting for more.
  std::string feed;
  for (int i = 0; i < 60; ++i) feed += raw;
  Collector got;
  auto stream =
      sound_->open_capture(request(rig_->pipe_source_name(), AudioFormat{SampleFormat::F32, 16000, 1}),
                           got.data_callback(), got.error_callback());
  ASSERT_TRUE(stream) << stream.error();
  rig_->write_mic(feed, false);
  auto bytes = got.wait_bytes(feed.size() * 2);
  ASSERT_GE(bytes.size(), samples.size() * 4);
  for (size_t i = 0; i < samples.size(); ++i) {
    float value;
    std::memcpy(&value, bytes.data() + i * 4, 4);
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(value, samples[i] / 32768.0f);
  }
}

TEST_F(SoundServerTest, MuteOfTheDefaultOutputIsReadBackFromTheServer) {
  for (bool muted : {true, false, true}) {
    SCOPED_TRACE(muted);
    ASSERT_TRUE(sound_->set_output_muted(muted));
    auto now = sound_->output_muted();
    ASSERT_TRUE(now) << now.error();
    EXPECT_EQ(*now, muted);
    // A second client sees the same state: the server holds it, not this process.
    auto pactl =
        quorix_test::run_program({"pactl", "get-sink-mute", rig_->null_sink_name()}, rig_->client_env());
    EXPECT_EQ(pactl.out, muted ? "Mute: yes\n" : "Mute: no\n");
  }
  ASSERT_TRUE(sound_->set_output_muted(false));
}

TEST_F(SoundServerTest, PlaybackReachesTheDefaultOutput) {
  auto out = sound_->output_format();
  ASSERT_TRUE(out) << out.error();
  // The output's monitor hears what is played.
  Collector heard;
  auto monitor = sound_->open_capture(request(rig_->null_sink_name() + ".monitor", kMicFormat),
                                      heard.data_callback(), heard.error_callback());
  ASSERT_TRUE(monitor) << monitor.error();
  std::atomic<size_t> frames_played{0};
  auto playback = sound_->open_playback(
      request(std::nullopt, AudioFormat{SampleFormat::F32, 16000, 1}),
      [&](void* data, size_t frames, const AudioFormat& format) {
        auto* out_samples = static_cast<float*>(data);
        for (size_t i = 0; i < frames * format.channels; ++i)
          out_samples[i] = 0.5f * std::sin(2 * M_PI * 440.0 * double(frames_played + i) / 16000.0);
        frames_played += frames;
      },
      nullptr);
  ASSERT_TRUE(playback) << playback.error();
  EXPECT_EQ((*playback)->device(), rig_->null_sink_name());
  // Wait until a loud stretch has come back through the monitor.
  auto loud = [](const std::string& bytes) {
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      int16_t s;
      std::memcpy(&s, bytes.data() + i, 2);
      if (std::abs(s) > 8000) return true;
    }
    return false;
  };
  bool heard_tone = false;
  for (size_t want = 3200; want <= 64000 && !heard_tone; want += 3200)
    heard_tone = loud(heard.wait_bytes(want));
  EXPECT_TRUE(heard_tone);
  EXPECT_GT(frames_played.load(), 0u);
}

// Each of these ends its own server, so it gets a rig of its own.
TEST(SoundServerLoss, RemovedDeviceAndLostServerReachTheErrorCallbackAndLaterCallsSayNotAvailable) {
  DesktopRig rig(DesktopRig::Options::sound_only());
  auto sound = default_sound_server();
  Collector named;
  auto stream = sound->open_capture(request(rig.pipe_source_name(), kMicFormat), named.data_callback(),
                                    named.error_callback());
  ASSERT_TRUE(stream) << stream.error();
  auto unload = quorix_test::run_program({"pactl", "unload-module", "module-pipe-source"}, rig.client_env());
  ASSERT_EQ(unload.status, 0);
  auto removed = named.wait_error();
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, "audio device removed: rig_mic");

  Collector monitor;
  auto other = sound->open_capture(request(rig.null_sink_name() + ".monitor", kMicFormat),
                                   monitor.data_callback(), monitor.error_callback());
  ASSERT_TRUE(other) << other.error();
  rig.kill_sound_server();
  auto lost = monitor.wait_error();
  ASSERT_TRUE(lost);
  EXPECT_TRUE(lost->starts_with("sound server connection lost")) << *lost;
  auto devices = sound->input_devices();
  ASSERT_FALSE(devices);
  EXPECT_TRUE(devices.error().starts_with(kSoundNotAvailable)) << devices.error();
}

}  // namespace
}  // namespace quorix_app::platform
