// Dictation and assistant captures on the rig's pipe microphone.
#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/plugins/audio/source.hpp"
#include "tests/app/plugins/audio/audio_fixture.hpp"
#include "tests/app/plugins/audio/stalled_sound.hpp"

namespace quorix_app::plugins::audio {
namespace {

using namespace std::chrono_literals;
namespace rt = quorix_core::runtime;
using quorix_test::LogLines;

class MicCaptureTest : public quorix_test::AudioRigTest {
 protected:
  // Writes `bytes` into the microphone at a microphone's pace and collects every chunk that
  // arrives until the written audio must have come through.
  std::vector<PcmChunk> record(rt::mpsc::Receiver<PcmChunk>& rx, const std::string& bytes) {
    rig_->write_mic(bytes, true);
    std::vector<PcmChunk> chunks;
    std::size_t want = bytes.size() / kChunkBytes;
    // The last few chunks may still sit in the server's buffers; trailing silence pushes them.
    rig_->write_mic(std::string(kChunkBytes * 10, '\0'), true);
    while (chunks.size() < want) {
      auto chunk = rx.blocking_recv_for(5s);
      if (!chunk) break;
      chunks.push_back(std::move(*chunk));
    }
    return chunks;
  }

  static std::pair<std::unique_ptr<AudioSource>, LevelReceiver> dictation(
      ChunkSender tx, std::optional<std::string> device = std::nullopt) {
    auto source = start_audio_source(
        AudioSourceRequest{CaptureMode::Dictation, std::nullopt, std::move(device)}, std::move(tx));
    if (!source) throw std::runtime_error("dictation did not start: " + source.error());
    return std::move(*source);
  }
};

TEST_F(MicCaptureTest, SpeechArrivesAsChunksAndMovesTheLevel) {
  auto speech = rig_->speech("Quorix hears this sentence.");
  auto [tx, rx] = rt::mpsc::channel<PcmChunk>(1024);
  auto [source, level] = dictation(std::move(tx));
  auto chunks = record(rx, speech);
  ASSERT_GE(chunks.size(), speech.size() / kChunkBytes);
  double loudest = 0;
  for (const auto& c : chunks) {
    ASSERT_EQ(c.size(), kChunkBytes);
    loudest = std::max(loudest, quorix_test::peak(quorix_test::chunk_samples(c)));
  }
  EXPECT_GT(loudest, 3000.0) << "speech comes through, not silence";

  rig_->write_mic(quorix_test::tone_bytes(440, 500), true);
  float loud = quorix_test::wait_level(level, [](float l) { return l > 0.05f; });
  EXPECT_GT(loud, 0.05f);
  EXPECT_LE(loud, 1.0f);
  rig_->write_mic(std::string(16000 * 2, '\0'), true);
  EXPECT_LT(quorix_test::wait_level(level, [](float l) { return l < 0.01f; }), 0.01f);
}

TEST_F(MicCaptureTest, SecondDictationReusesTheWarmCaptureAndAnotherDeviceRestartsIt) {
  LogLines log;
  {
    auto [tx, rx] = rt::mpsc::channel<PcmChunk>(1024);
    auto first = dictation(std::move(tx));
  }
  {
    auto [tx, rx] = rt::mpsc::channel<PcmChunk>(1024);
    auto second = dictation(std::move(tx));
    EXPECT_EQ(record(rx, quorix_test::tone_bytes(300, 200)).size(), 10u) << "audio flows at once";
  }
  EXPECT_EQ(log.count("[warm-capture] started"), 1u);
  EXPECT_EQ(log.count("[warm-capture] stopped"), 0u);

  // Picking the microphone by name is another selection: the old stream stops first.
  auto [tx, rx] = rt::mpsc::channel<PcmChunk>(1024);
  auto named = dictation(std::move(tx), "RigMicrophone");
  EXPECT_EQ(log.count("[warm-capture] stopped"), 1u);
  EXPECT_EQ(log.count("[warm-capture] started (device=\"RigMicrophone\")"), 1u);
  EXPECT_EQ(record(rx, quorix_test::tone_bytes(300, 200)).size(), 10u);
}

TEST_F(MicCaptureTest, UnknownDeviceFallsBackToTheDefaultMicrophone) {
  LogLines log;
  auto [tx, rx] = rt::mpsc::channel<PcmChunk>(1024);
  auto source = dictation(std::move(tx), "default");
  EXPECT_EQ(log.count("[warm-capture] device 'default' not found, falling back to default"), 1u);
  EXPECT_EQ(record(rx, quorix_test::tone_bytes(300, 200)).size(), 10u);
}

// A late detach of an earlier dictation must not cut the next one's audio.
TEST_F(MicCaptureTest, EachDictationDetachesOnlyItsOwnQueue) {
  auto [tx1, rx1] = rt::mpsc::channel<PcmChunk>(1024);
  auto first = dictation(std::move(tx1));
  auto [tx2, rx2] = rt::mpsc::channel<PcmChunk>(1024);
  auto second = dictation(std::move(tx2));
  // Attaching the second closed the first's queue: its sender is gone.
  EXPECT_TRUE(quorix_test::closes_within(rx1, 5s));
  first.first.reset();
  EXPECT_EQ(record(rx2, quorix_test::tone_bytes(300, 200)).size(), 10u);
  second.first.reset();
  EXPECT_TRUE(quorix_test::closes_within(rx2, 5s)) << "its own detach closes the queue";
}

// The level of a dictation is its own: it ends with the dictation although the warm stream
// runs on, so nothing is left forwarding levels between dictations.
TEST_F(MicCaptureTest, ADictationsLevelEndsWithItsDetach) {
  auto [tx, rx] = rt::mpsc::channel<PcmChunk>(1024);
  auto [source, level] = dictation(std::move(tx));
  std::promise<void> ended;
  auto ended_future = ended.get_future();
  std::thread reader([&, level = std::move(level)]() mutable {
    while (level.blocking_changed()) {}
    ended.set_value();
  });
  rig_->write_mic(quorix_test::tone_bytes(440, 300), true);
  source.reset();
  const bool closed = ended_future.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(warm_running()) << "the warm capture stays for the next dictation";
  // Without the fix the reader only ends once the warm stream goes.
  warm_shutdown();
  reader.join();
  EXPECT_TRUE(closed) << "the level went on after the dictation let go";
}

// After its idle period without a dictation the warm capture closes; the next dictation opens
// it again and gets audio.
TEST_F(MicCaptureTest, WarmCaptureClosesWhenIdleAndTheNextDictationReopensIt) {
  LogLines log;
  set_warm_idle_limit(200ms);
  struct Restore {
    ~Restore() { set_warm_idle_limit(kWarmIdleLimit); }
  } restore;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    {
      auto [tx, rx] = rt::mpsc::channel<PcmChunk>(1024);
      auto source = dictation(std::move(tx));
      EXPECT_EQ(record(rx, quorix_test::tone_bytes(300, 200)).size(), 10u);
      EXPECT_TRUE(warm_running());
    }
    const auto n = static_cast<std::size_t>(round);
    ASSERT_TRUE(log.wait_count("[warm-capture] closing after 200ms without a dictation", n));
    ASSERT_TRUE(log.wait_count("[warm-capture] stopped", n));
    EXPECT_FALSE(warm_running());
    EXPECT_EQ(log.count("[warm-capture] started"), n);
  }
}

TEST_F(MicCaptureTest, AssistantNeedsAReferenceAndCancelsItsEchoWithOne) {
  auto [tx, rx] = rt::mpsc::channel<PcmChunk>(1024);
  auto refused = start_audio_source(AudioSourceRequest{CaptureMode::Assistant, std::nullopt, std::nullopt},
                                    std::move(tx));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Assistant mode requires ref_consumer (AEC3 reference)");
  EXPECT_TRUE(quorix_test::closes_within(rx, 1s)) << "the sender was dropped";

  LogLines log;
  auto [producer, consumer] = far_end_ring();
  auto [tx2, rx2] = rt::mpsc::channel<PcmChunk>(1024);
  auto source =
      start_audio_source(AudioSourceRequest{CaptureMode::Assistant, consumer, std::nullopt}, std::move(tx2));
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(log.count("[voice-capture] hwio device_rate=16000Hz channels=1 target=16000Hz aec=true"), 1u);
  auto speech = rig_->speech("Hello assistant.");
  auto chunks = record(rx2, speech);
  EXPECT_GE(chunks.size(), speech.size() / kChunkBytes - 2);
  source->first.reset();
  EXPECT_EQ(log.count("[voice-capture] capture stopped"), 1u);
}

}  // namespace

// Each of these changes the server itself, so it gets a rig of its own.
TEST(MicCaptureServer, WarmCaptureRestartsAfterItsMicrophoneWasRemoved) {
  quorix_test::DesktopRig rig(quorix_test::DesktopRig::Options::sound_only());
  quorix_test::AudioServerScope scope;
  LogLines log;
  auto env = rig.client_env();
  {
    auto [tx, rx] = rt::mpsc::channel<PcmChunk>(1024);
    auto source = start_audio_source(AudioSourceRequest{}, std::move(tx));
    ASSERT_TRUE(source) << source.error();
    ASSERT_EQ(quorix_test::run_program({"pactl", "unload-module", "module-pipe-source"}, env).status, 0);
    ASSERT_TRUE(log.wait_for("[warm-capture] hwio stream error: audio device removed"));
  }
  // A microphone appears again on the same pipe.
  ASSERT_EQ(quorix_test::run_program(
                {"pactl", "load-module", "module-pipe-source", "source_name=rig_mic",
                 "file=" + (rig.dir() / "mic.fifo").string(), "format=s16le", "rate=16000", "channels=1"},
                env)
                .status,
            0);
  ASSERT_EQ(quorix_test::run_program({"pactl", "set-default-source", "rig_mic"}, env).status, 0);
  auto [tx, rx] = rt::mpsc::channel<PcmChunk>(1024);
  auto source = start_audio_source(AudioSourceRequest{}, std::move(tx));
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(log.count("[warm-capture] started"), 2u) << "the dead stream was not reused";
  // The module made a new pipe at the same path; the rig's writer still holds the old one.
  int fd = ::open((rig.dir() / "mic.fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto tone = quorix_test::tone_bytes(300, 300);
  EXPECT_EQ(::write(fd, tone.data(), tone.size()), static_cast<ssize_t>(tone.size()));
  auto chunk = rx.blocking_recv_for(5s);
  ::close(fd);
  ASSERT_TRUE(chunk) << "audio flows from the new stream";
  EXPECT_GT(quorix_test::peak(quorix_test::chunk_samples(*chunk)), 1000.0);
}

// An output's monitor is never taken for the microphone: not when the server makes it the
// default source, and not when no microphone is left (PulseAudio then makes the speaker's
// monitor the default). Without a microphone every capture fails with "No microphone found".
TEST(MicCaptureServer, AMonitorIsNeverRecordedAsTheMicrophone) {
  quorix_test::DesktopRig rig(quorix_test::DesktopRig::Options::sound_only());
  quorix_test::AudioServerScope scope;
  LogLines log;
  auto env = rig.client_env();
  const std::string monitor = rig.null_sink_name() + ".monitor";
  ASSERT_EQ(quorix_test::run_program({"pactl", "set-default-source", monitor}, env).status, 0);
  {
    auto [tx, rx] = rt::mpsc::channel<PcmChunk>(1024);
    auto source = start_audio_source(AudioSourceRequest{}, std::move(tx));
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ(log.count("[warm-capture] started (device=\"default\") on \"RigMicrophone\""), 1u);
    EXPECT_EQ(log.count("source=\"RigMicrophone\" (rig_mic)"), 1u);
  }
  warm_shutdown();

  ASSERT_EQ(quorix_test::run_program({"pactl", "unload-module", "module-pipe-source"}, env).status, 0);
  auto sources = quorix_test::run_program({"pactl", "list", "short", "sources"}, env);
  ASSERT_NE(sources.out.find(monitor), std::string::npos) << "the monitor is still there to be misused";
  struct Case {
    const char* label;
    CaptureMode mode;
    std::optional<std::string> device;
  } cases[] = {{"dictation, default", CaptureMode::Dictation, std::nullopt},
               {"dictation, the removed microphone", CaptureMode::Dictation, "RigMicrophone"},
               {"dictation, the monitor by name", CaptureMode::Dictation, "Monitor of RigSpeaker"},
               {"assistant", CaptureMode::Assistant, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto [producer, consumer] = far_end_ring();
    auto [tx, rx] = rt::mpsc::channel<PcmChunk>(16);
    auto source = start_audio_source(AudioSourceRequest{c.mode, consumer, c.device}, std::move(tx));
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error(), kNoMicrophone);
    EXPECT_TRUE(quorix_test::closes_within(rx, 5s));
    EXPECT_FALSE(warm_running());
  }
  EXPECT_EQ(log.count("[warm-capture] started"), 1u);
  EXPECT_EQ(log.count("monitor"), 0u) << "no line names a monitor as opened";
}

TEST(MicCaptureServer, StartsThatGetNoAnswerTimeOutAndLeaveNothingAttached) {
  quorix_test::DesktopRig rig(quorix_test::DesktopRig::Options::sound_only());
  auto stalled = std::make_shared<quorix_test::StalledSound>(platform::default_sound_server());
  quorix_test::AudioServerScope scope(stalled);
  LogLines log;
  struct Case {
    const char* label;
    CaptureMode mode;
    const char* error;
  } cases[] = {{"assistant", CaptureMode::Assistant, "capture init timeout"},
               {"dictation", CaptureMode::Dictation, "warm capture init timeout"}};
  std::vector<rt::mpsc::Receiver<PcmChunk>> queues;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto [producer, consumer] = far_end_ring();
    auto [tx, rx] = rt::mpsc::channel<PcmChunk>(16);
    auto source = start_audio_source(AudioSourceRequest{c.mode, consumer, std::nullopt}, std::move(tx));
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error(), c.error);
    queues.push_back(std::move(rx));
  }
  EXPECT_EQ(log.count("[voice-capture] init timeout, detaching"), 1u);
  auto [tx, rx] = rt::mpsc::channel<PcmChunk>(16);
  EXPECT_EQ(warm_attach(std::move(tx)).error(), "warm capture not started");
  // Once the server answers after all, the abandoned threads open their streams, find nobody
  // waiting for them and end, releasing the queues they held.
  stalled->release();
  for (auto& q : queues) EXPECT_TRUE(quorix_test::closes_within(q, 10s));
  EXPECT_FALSE(warm_attach(rt::mpsc::channel<PcmChunk>(1).first)) << "a late start registers nothing";
}

TEST(MicCaptureServer, WithoutAServerTheDictationGetsTheErrorText) {
  quorix_test::TempDir dir;
  // A socket path nobody listens on.
  quorix_test::ScopedEnv env("PULSE_SERVER", "unix:" + (dir.path() / "none").string());
  quorix_test::AudioServerScope scope;
  auto [tx, rx] = rt::mpsc::channel<PcmChunk>(16);
  auto source = start_audio_source(AudioSourceRequest{}, std::move(tx));
  ASSERT_FALSE(source);
  EXPECT_TRUE(source.error().starts_with(platform::kSoundNotAvailable)) << source.error();
  EXPECT_TRUE(quorix_test::closes_within(rx, 1s));
}

}  // namespace quorix_app::plugins::audio
