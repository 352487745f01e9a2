// The feedback sounds on a private sound server: which file each sound plays from where, the
// theme's sounds standing in, the warning for a missing file, and the sound arriving at the
// output. Also the spacing callers keep between two sounds.
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "app/plugins/system/feedback.hpp"
#include "core/runtime/logging.hpp"
#include "tests/support/desktop_rig.hpp"

namespace quorix_app::plugins::system {
namespace {

namespace fs = std::filesystem;
namespace log = quorix_core::runtime::log;
using namespace std::chrono_literals;
using quorix_test::DesktopRig;

fs::path our_sounds() { return fs::path(std::getenv("QUORIX_SOURCE_DIR")) / "app/plugins/system/sounds"; }
fs::path theme(const std::string& name) { return "/usr/share/sounds/freedesktop/stereo/" + name + ".oga"; }

class FeedbackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig_ = std::make_unique<DesktopRig>(DesktopRig::Options::sound_only()); }
  static void TearDownTestSuite() { rig_.reset(); }
  void SetUp() override {
    log::init([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override { log::init(); }
  std::vector<std::string> warnings() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  static inline std::unique_ptr<DesktopRig> rig_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(FeedbackTest, EachSoundPlaysOurFileFromTheFirstPlaceThatHasOneElseTheThemesSound) {
  quorix_test::TempDir dir;
  const fs::path bin = dir.path() / "prefix" / "bin";
  fs::create_directories(bin / "sounds");
  fs::create_directories(dir.path() / "prefix" / "share" / "quorix" / "sounds");
  const fs::path installed = dir.path() / "prefix" / "share" / "quorix" / "sounds";
  auto put = [&](const fs::path& where, const std::string& name) {
    fs::copy_file(our_sounds() / name, where / name);
  };
  ASSERT_TRUE(fs::exists(theme("message")) && fs::exists(theme("complete")) &&
              fs::exists(theme("dialog-error")))
      << "the freedesktop sound theme is missing (scripts/install-deps installs it)";

  enum class Sound { Start, Stop, Error };
  struct Case {
    const char* label;
    std::function<void()> arrange;
    Sound sound;
    fs::path want;
    bool warns;
  } cases[] = {
      {"start beside the program", [&] { put(bin / "sounds", "start.wav"); }, Sound::Start,
       bin / "sounds" / "start.wav", false},
      {"start only in the installed data folder", [&] { put(installed, "start.wav"); }, Sound::Start,
       bin / ".." / "share" / "quorix" / "sounds" / "start.wav", false},
      {"a start file that does not load is passed over",
       [&] {
         std::ofstream(bin / "sounds" / "start.wav") << "not a sound";
         put(installed, "start.wav");
       },
       Sound::Start, bin / ".." / "share" / "quorix" / "sounds" / "start.wav", false},
      {"no start file anywhere", [] {}, Sound::Start, theme("message"), true},
      {"no stop file anywhere", [] {}, Sound::Stop, theme("complete"), true},
      {"the error sound never looks for a file", [&] { put(bin / "sounds", "start.wav"); }, Sound::Error,
       theme("dialog-error"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(bin / "sounds");
    fs::remove_all(installed);
    fs::create_directories(bin / "sounds");
    fs::create_directories(installed);
    c.arrange();
    {
      std::lock_guard lock(mutex_);
      lines_.clear();
    }
    FeedbackPlayer player(platform::default_sound_server(), bin);
    if (c.sound == Sound::Start) player.play_start_sound();
    if (c.sound == Sound::Stop) player.play_stop_sound();
    if (c.sound == Sound::Error) player.play_error_sound();
    ASSERT_EQ(player.played(), std::vector<fs::path>{c.want});
    EXPECT_TRUE(player.wait_idle(10s)) << "the sound never finished playing";
    bool warned = false;
    for (const auto& line : warnings())
      warned |= line.find("falling back to system sound") != std::string::npos;
    EXPECT_EQ(warned, c.warns);
  }
}

TEST_F(FeedbackTest, TheStartSoundIsHeardAtTheOutput) {
  auto sound = platform::default_sound_server();
  std::mutex mutex;
  std::condition_variable cv;
  double loudest = 0;
  platform::StreamRequest request;
  request.device = rig_->null_sink_name() + ".monitor";
  request.format = platform::AudioFormat{platform::SampleFormat::F32, 22050, 1};
  auto monitor = sound->open_capture(
      request,
      [&](const platform::AudioBlock& block) {
        const auto* samples = static_cast<const float*>(block.data);
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < block.frames * block.format.channels; ++i)
          loudest = std::max(loudest, double(std::fabs(samples[i])));
        cv.notify_all();
      },
      [](const std::string&) {});
  ASSERT_TRUE(monitor) << monitor.error();

  quorix_test::TempDir dir;
  fs::create_directories(dir.path() / "sounds");
  fs::copy_file(our_sounds() / "start.wav", dir.path() / "sounds" / "start.wav");
  FeedbackPlayer player(sound, dir.path());
  player.play_start_sound();
  std::unique_lock lock(mutex);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return loudest > 0.1; })) << "loudest sample " << loudest;
  lock.unlock();
  EXPECT_TRUE(player.wait_idle(10s));
}

TEST(SoundSpacing, ASoundWithin600MsOfThePreviousOneIsHeldBackAndStillCounts) {
  SoundSpacing spacing;
  struct Step {
    std::int64_t at_ms;
    bool plays;
  } steps[] = {{1000, true},
               {1599, false},
               {1600, false},  // 601 ms after the last that played, but 1 ms
                               // after the one held back
               {2199, false},
               {2799, true},
               {2800, false},
               {5000, true}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at_ms);
    EXPECT_EQ(spacing.take(s.at_ms), s.plays);
  }
}

}  // namespace
}  // namespace quorix_app::plugins::system
