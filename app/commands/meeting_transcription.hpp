#pragma once
// meeting_run_asr: transcribes an uploaded meeting recording with the cloud file-transcription
// service and stores the transcript.
#include <chrono>

namespace quorix_app::commands::meeting {

struct AsrWaits {
  std::chrono::steady_clock::duration first_wait = std::chrono::seconds(10);
  std::chrono::steady_clock::duration interval = std::chrono::seconds(5);
  std::chrono::steady_clock::duration longest_wait = std::chrono::seconds(900);
};

// The waits of the polling; the default ones come back with AsrWaits{}.
void set_asr_waits(AsrWaits waits);

}  // namespace quorix_app::commands::meeting
