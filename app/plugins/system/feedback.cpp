#include "app/plugins/system/feedback.hpp"

#include <sndfile.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "core/runtime/logging.hpp"
#include "core/runtime/program_folder.hpp"

namespace quorix_app::plugins::system {
namespace {

namespace log = quorix_core::runtime::log;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kFeedbackLog = "quorix_app::plugins::system::feedback";
// Our files are short; anything longer is not one of them.
constexpr sf_count_t kMaxFrames = 48000 * 10;
// After the last frame is handed over the server still plays what it holds.
constexpr auto kDrainMargin = 300ms;

struct Unref {
  void operator()(SNDFILE* file) const { sf_close(file); }
};

struct Decoded {
  std::vector<float> samples;  // interleaved
  platform::AudioFormat format;
};

std::optional<Decoded> decode(const fs::path& path) {
  SF_INFO info{};
  std::unique_ptr<SNDFILE, Unref> file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file || info.channels <= 0 || info.samplerate <= 0 || info.frames <= 0 || info.frames > kMaxFrames)
    return std::nullopt;
  Decoded out;
  out.format = {platform::SampleFormat::F32, static_cast<std::uint32_t>(info.samplerate),
                static_cast<std::uint32_t>(info.channels)};
  out.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
  sf_count_t got = sf_readf_float(file.get(), out.samples.data(), info.frames);
  if (got <= 0) return std::nullopt;
  out.samples.resize(static_cast<std::size_t>(got * info.channels));
  return out;
}

// The freedesktop theme's sounds standing in for the system sounds we name.
std::optional<std::string_view> theme_name(const std::string& name) {
  if (name == "Tink") return "message";
  if (name == "Pop") return "complete";
  if (name == "Basso") return "dialog-error";
  return std::nullopt;
}

}  // namespace

bool SoundSpacing::take(std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  const std::int64_t previous = std::exchange(last_ms_, now_ms);
  return now_ms - previous >= kSoundSpacing.count();
}

SoundSpacing& LAST_SOUND_MS() {
  static SoundSpacing spacing;
  return spacing;
}

std::vector<fs::path> sound_file_places(const fs::path& exe_dir, const std::string& name) {
  // Beside the program in a build tree, then the installed data folder (bin/../share), then
  // one folder up.
  return {exe_dir / "sounds" / name, exe_dir / ".." / "share" / "quorix" / "sounds" / name,
          exe_dir / ".." / "sounds" / name};
}

std::optional<fs::path> system_sound_path(const std::string& name) {
  auto theme = theme_name(name);
  if (!theme) return std::nullopt;
  std::string dirs = "/usr/local/share:/usr/share";
  if (const char* env = std::getenv("XDG_DATA_DIRS"); env && *env) dirs = env;
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = std::min(dirs.find(':', start), dirs.size());
    fs::path dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    for (std::string_view ext : {".oga", ".ogg", ".wav"}) {
      fs::path candidate =
          dir / "sounds" / "freedesktop" / "stereo" / (std::string(*theme) + std::string(ext));
      std::error_code error;
      if (fs::is_regular_file(candidate, error)) return candidate;
    }
  }
  return std::nullopt;
}

struct FeedbackPlayer::Shared {
  std::mutex mutex;
  std::condition_variable cv;
  int playing = 0;
  std::vector<fs::path> played;
};

FeedbackPlayer::FeedbackPlayer(std::shared_ptr<platform::SoundServer> sound, std::optional<fs::path> exe_dir)
    : sound_(std::move(sound)), exe_dir_(std::move(exe_dir)), shared_(std::make_shared<Shared>()) {}

FeedbackPlayer::~FeedbackPlayer() = default;

void FeedbackPlayer::play_start_sound() { play_wav("start.wav"); }
void FeedbackPlayer::play_stop_sound() { play_wav("stop.wav"); }
void FeedbackPlayer::play_error_sound() { play_sound("Basso"); }

void FeedbackPlayer::play_wav(const std::string& name) {
  if (exe_dir_) {
    for (const auto& place : sound_file_places(*exe_dir_, name)) {
      std::error_code error;
      // A file that is there but does not load is passed over like a missing one.
      if (fs::exists(place, error) && play_file(place)) return;
    }
  }
  log::warn(kFeedbackLog, "custom sound {} not found, falling back to system sound", name);
  if (auto fallback = system_sound_path(name == "stop.wav" ? "Pop" : "Tink")) play_file(*fallback);
}

void FeedbackPlayer::play_sound(const std::string& name) {
  auto path = system_sound_path(name);
  if (!path || !play_file(*path)) log::warn(kFeedbackLog, "sound not found: {}", name);
}

bool FeedbackPlayer::play_file(const fs::path& path) {
  auto decoded = decode(path);
  if (!decoded) return false;
  struct Playback {
    Decoded sound;
    std::size_t next = 0;  // the next sample to hand over
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto playback = std::make_shared<Playback>();
  playback->sound = std::move(*decoded);
  const auto format = playback->sound.format;
  auto finish = [playback] {
    std::lock_guard lock(playback->mutex);
    playback->done = true;
    playback->cv.notify_all();
  };
  platform::StreamRequest request;
  request.format = format;
  request.block = 20ms;
  auto stream = sound_->open_playback(
      request,
      [playback, finish](void* data, std::size_t frames, const platform::AudioFormat& got) {
        auto* out = static_cast<float*>(data);
        const std::size_t wanted = frames * got.channels;
        const auto& samples = playback->sound.samples;
        std::size_t n = std::min(wanted, samples.size() - std::min(playback->next, samples.size()));
        std::memcpy(out, samples.data() + playback->next, n * sizeof(float));
        std::fill(out + n, out + wanted, 0.0f);
        playback->next += n;
        if (playback->next >= samples.size()) finish();
      },
      [finish](const std::string&) { finish(); });
  if (!stream) {
    log::warn(kFeedbackLog, "playing {} failed: {}", path.filename().string(), stream.error());
    return false;
  }
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->playing;
    shared_->played.push_back(path);
  }
  const auto length = std::chrono::milliseconds(playback->sound.samples.size() * 1000 /
                                                (std::size_t(format.rate) * format.channels));
  std::shared_ptr<platform::AudioStream> running(std::move(*stream));
  std::thread([shared = shared_, playback, running, length]() mutable {
    {
      std::unique_lock lock(playback->mutex);
      playback->cv.wait_for(lock, length + 5s, [&] { return playback->done; });
    }
    std::this_thread::sleep_for(kDrainMargin);
    running.reset();
    std::lock_guard lock(shared->mutex);
    --shared->playing;
    shared->cv.notify_all();
  }).detach();
  return true;
}

bool FeedbackPlayer::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  return shared_->cv.wait_for(lock, limit, [&] { return shared_->playing == 0; });
}

std::vector<fs::path> FeedbackPlayer::played() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->played;
}

FeedbackPlayer& feedback_player() {
  static FeedbackPlayer player(platform::default_sound_server(), quorix_core::runtime::program_folder());
  return player;
}

void play_start_sound() { feedback_player().play_start_sound(); }
void play_stop_sound() { feedback_player().play_stop_sound(); }
void play_error_sound() { feedback_player().play_error_sound(); }

}  // namespace quorix_app::plugins::system
