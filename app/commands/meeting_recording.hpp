#pragma once
// The recording hand-over between the front-end and the meeting store: the saved audio, the
// upload's progress, the pending-upload rows, screenshots and the cloud import.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <memory>

#include "app/platform/screen.hpp"

namespace quorix_app::commands::meeting {

// The largest file the audio reads answer: the bridge carries no bigger binary message.
inline constexpr std::uintmax_t kMaxAudioRead = std::uintmax_t{512} << 20;

// Removes a deleted meeting's folder (its recordings and screenshots). An id that does not
// name one folder of the meetings folder removes nothing.
std::expected<void, std::string> remove_meeting_folder(std::string_view meeting_id);

// Lets meeting_read_local_audio read a file outside the meetings folder for the rest of the
// run: the file picker calls it with each file the user picked.
void allow_picked_file(const std::filesystem::path& path);

// The screen the screenshots are taken from; null goes back to the desktop's own.
void set_screen_capture_for_testing(std::shared_ptr<platform::ScreenCapture> screen);

}  // namespace quorix_app::commands::meeting
