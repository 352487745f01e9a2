// Spoken assistant sessions on the desktop rig's sound server: the microphone capture and the
// speech output a voice start opens, what the rig's speaker hears of the service's speech, and
// what a failed start leaves behind.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "app/platform/sound.hpp"
#include "app/plugins/audio/tts_playback.hpp"
#include "tests/app/commands/assistant/assistant_fixture.hpp"
#include "tests/app/plugins/audio/audio_fixture.hpp"
#include "tests/support/desktop_rig.hpp"

namespace quorix_app::commands::assistant {
namespace {

using namespace std::chrono_literals;
using quorix_test::DesktopRig;
using quorix_test::FakeWsServer;
using quorix_test::kBotReady;
using quorix_test::WsScript;
using quorix_test::WsStep;
using Lines = std::vector<std::string>;

// What the rig's speaker plays, heard through its monitor at 16 kHz.
class SpeakerEar {
 public:
  explicit SpeakerEar(const std::string& monitor) {
    platform::StreamRequest request;
    request.device = monitor;
    request.format = platform::AudioFormat{platform::SampleFormat::I16, 16000, 1};
    auto stream = platform::default_sound_server()->open_capture(
        request,
        [this](const platform::AudioBlock& block) {
          const auto* s = static_cast<const std::int16_t*>(block.data);
          std::lock_guard lock(mutex_);
          for (std::size_t i = 0; i < block.frames; ++i) {
            const bool loud = std::abs(int(s[i])) > 3000;
            loud_ += loud;
            // A tone crosses zero twice a period: it counts as one run while loud samples keep
            // coming within 10 ms of each other.
            quiet_run_ = loud ? 0 : quiet_run_ + 1;
            loud_run_ = quiet_run_ < 160 ? loud_run_ + 1 : 0;
          }
          heard_ += block.frames;
          changed_.notify_all();
        },
        nullptr);
    if (!stream) throw std::runtime_error(stream.error());
    stream_ = std::move(*stream);
  }
  std::size_t heard() {
    std::lock_guard lock(mutex_);
    return heard_;
  }
  std::size_t loud() {
    std::lock_guard lock(mutex_);
    return loud_;
  }
  // Waits until `samples` in all have been heard.
  bool wait_heard(std::size_t samples) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return heard_ >= samples; });
  }
  // Waits for `samples` loud samples in a row.
  bool wait_loud_run(std::size_t samples) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return loud_run_ >= samples; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t heard_ = 0, loud_ = 0, loud_run_ = 0, quiet_run_ = 160;
  std::unique_ptr<platform::AudioStream> stream_;
};

// `samples` of a loud 440 Hz tone at 24 kHz as the service's raw speech frame (a 4-byte
// header, then s16le samples).
std::string speech_frame(std::size_t samples) {
  std::string out(4, '\0');
  for (std::size_t i = 0; i < samples; ++i) {
    const auto s = static_cast<std::int16_t>(16000 * std::sin(2 * M_PI * 440.0 * double(i) / 24000.0));
    out.append(reinterpret_cast<const char*>(&s), 2);
  }
  return out;
}

class AssistantVoiceTest : public quorix_test::AssistantTest {
 protected:
  static void SetUpTestSuite() { rig_ = std::make_unique<DesktopRig>(DesktopRig::Options::sound_only()); }
  static void TearDownTestSuite() { rig_.reset(); }
  void SetUp() override {
    AssistantTest::SetUp();
    scope_.emplace();
  }
  void TearDown() override {
    AssistantTest::TearDown();
    scope_.reset();
  }

  // The playback and recording streams the rig's sound server has open.
  static std::size_t streams(const char* kind) {
    auto listed = quorix_test::run_program({"pactl", "list", "short", kind}, rig_->client_env());
    EXPECT_EQ(listed.status, 0) << kind;
    return static_cast<std::size_t>(std::count(listed.out.begin(), listed.out.end(), '\n'));
  }
  // Polled: a stream's removal reaches the server after the client has let it go.
  static bool streams_become(std::size_t playing, std::size_t recording) {
    return quorix_test::poll_until(
        [&] { return streams("sink-inputs") == playing && streams("source-outputs") == recording; });
  }

  static inline std::unique_ptr<DesktopRig> rig_;
  std::optional<quorix_test::AudioServerScope> scope_;
};

TEST_F(AssistantVoiceTest, StartWithoutATokenStopsItsAudioAndEndsIdle) {
  quorix_test::LogLines log;
  backend.on("GET", "/api/v1/config/pemu_token", quorix_test::json_route(500, ""));
  FakeWsServer server(WsScript{.steps = {WsStep::text(kBotReady)}});
  configure(server.url("/"), std::nullopt);

  auto got = begin(/*text_mode=*/false);
  ASSERT_FALSE(got);
  const std::string error = "dialog connection failed: auth_token required but not provided";
  EXPECT_EQ(got.error(), "Dialog connect failed: " + error);
  EXPECT_TRUE(server.connections().empty());

  const Lines states = lines_starting("assistant:state-changed");
  EXPECT_EQ(states, (Lines{R"(assistant:state-changed "connecting")", R"(assistant:state-changed "idle")"}));
  const Lines all = events.lines();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), "assistant:error " + nlohmann::json(error).dump());
  EXPECT_FALSE(ASSISTANT_ACTIVE.load());
  EXPECT_EQ(ASSISTANT_GENERATION.load(), 2u);
  {
    auto lock = lock_or_recover(active_assistant_mutex());
    EXPECT_FALSE(active_assistant());
  }

  // Both were opened before the connection was tried, and both are stopped again.
  EXPECT_EQ(log.count("[voice-capture] hwio"), 1u);
  EXPECT_EQ(log.count("[voice-capture] capture stopped"), 1u);
  EXPECT_EQ(log.count("[tts-playback] output stream started"), 1u);
  EXPECT_EQ(log.count("[tts-playback] output stream stopped"), 1u);
  EXPECT_TRUE(streams_become(0, 0)) << "the sound server still has a stream of the failed start";
  const std::vector<std::int16_t> speech(2400, 8000);
  plugins::audio::enqueue_tts_pcm_24k_i16(speech);
  EXPECT_EQ(plugins::audio::tts_queued_samples(), 0u) << "no speech output is left to take it";
}

// The service's speech goes to the speaker unless it is muted; the mouth moves either way.
TEST_F(AssistantVoiceTest, MutedSpeakerPlaysNothingWhileTheMouthStillMoves) {
  for (bool muted : {true, false}) {
    SCOPED_TRACE(muted ? "muted" : "not muted");
    events.clear();
    SPEAKER_MUTED.store(muted);
    SpeakerEar ear(rig_->null_sink_name() + ".monitor");
    // Three seconds of speech in one frame: far more than the output takes before it is checked.
    FakeWsServer server(WsScript{
        .steps = {WsStep::text(kBotReady), WsStep::await_frames(1), WsStep::binary(speech_frame(72000))}});
    configure(server.url("/"), 0, {{"codec", "pcm"}});
    ASSERT_TRUE(begin(/*text_mode=*/false));
    // The ear is one recording stream of its own.
    EXPECT_TRUE(streams_become(1, 2)) << "a voice session records the microphone and plays speech";

    ASSERT_TRUE(events.wait_containing("to:avatar-window avatar:viseme [", 20s));
    const std::string line = lines_starting("to:avatar-window avatar:viseme [").at(0);
    const auto frames = nlohmann::json::parse(line.substr(line.find('[')));
    ASSERT_GT(frames.size(), 100u);
    EXPECT_GT(frames[frames.size() / 2]["aa"].get<double>(), 0.0);

    if (muted) {
      // The frames go out after the speech was (not) queued.
      EXPECT_EQ(plugins::audio::tts_queued_samples(), 0u);
      // A second of what the speaker plays from now on holds no speech.
      const std::size_t loud_before = ear.loud();
      ASSERT_TRUE(ear.wait_heard(ear.heard() + 16000));
      EXPECT_EQ(ear.loud(), loud_before);
    } else {
      EXPECT_TRUE(ear.wait_loud_run(1600)) << "100 ms of the speech were heard";
    }

    ASSERT_TRUE(run(assistant_end_public(app)));
    ASSERT_TRUE(wait_idle_generation());
    EXPECT_TRUE(streams_become(0, 1)) << "the end stops the capture and the speech output";
  }
  SPEAKER_MUTED.store(false);
}

}  // namespace
}  // namespace quorix_app::commands::assistant
