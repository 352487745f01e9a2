#pragma once
// The short sounds that tell the user a dictation started, delivered its text, or failed. The
// start and stop sounds are our own files; the freedesktop sound theme stands in when a file
// is missing, and gives the error sound.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/sound.hpp"

namespace quorix_app::plugins::system {

// Two sounds closer together than this are one too many: callers skip the second.
inline constexpr std::chrono::milliseconds kSoundSpacing{600};

// The time of the last sound that wanted to play, in milliseconds since the epoch, shared by
// every caller.
class SoundSpacing {
 public:
  // True when a sound may play at `now_ms`: at least the spacing past the previous one that
  // wanted to. Either way `now_ms` becomes the time of the last sound, so a burst of sounds
  // stays silent until it pauses.
  bool take(std::int64_t now_ms);

 private:
  std::mutex mutex_;
  std::int64_t last_ms_ = 0;
};
SoundSpacing& LAST_SOUND_MS();

// Where our sound file `name` is looked for, in order, beside the running program in `exe_dir`.
std::vector<std::filesystem::path> sound_file_places(const std::filesystem::path& exe_dir,
                                                     const std::string& name);

// The theme's sound file for one of the system sound names ("Tink", "Pop", "Basso"), searched in
// the XDG data folders; none when the theme does not have it.
std::optional<std::filesystem::path> system_sound_path(const std::string& name);

// Plays through the sound server in the background; every call returns at once and never fails
// (a sound that cannot play is logged).
class FeedbackPlayer {
 public:
  explicit FeedbackPlayer(std::shared_ptr<platform::SoundServer> sound,
                          std::optional<std::filesystem::path> exe_dir = std::nullopt);
  ~FeedbackPlayer();

  void play_start_sound();
  void play_stop_sound();
  void play_error_sound();
  // Our file `name` from the first place that holds one that loads, else the system sound
  // that stands in for it ("Pop" for "stop.wav", "Tink" for any other name).
  void play_wav(const std::string& name);
  void play_sound(const std::string& name);

  // Waits until no sound of this player is playing; false when one still plays after `limit`.
  bool wait_idle(std::chrono::milliseconds limit);
  // The files started so far, in order (what a person would have heard).
  std::vector<std::filesystem::path> played() const;

 private:
  struct Shared;
  bool play_file(const std::filesystem::path& path);
  std::shared_ptr<platform::SoundServer> sound_;
  std::optional<std::filesystem::path> exe_dir_;
  std::shared_ptr<Shared> shared_;
};

// The process's player, over the desktop's sound server and the running program's folder.
FeedbackPlayer& feedback_player();
void play_start_sound();
void play_stop_sound();
void play_error_sound();

}  // namespace quorix_app::plugins::system
