#pragma once
// The `feedback` and `app_behavior` sections: dictation sounds, muting and interim text;
// launch at login and the Dock icon.
#include "core/serde/record.hpp"

namespace quorix_core::config {

struct FeedbackSection {
  bool start_sound = true;
  bool stop_sound = true;
  bool error_sound = true;
  bool mute_when_dictating = false;
  bool show_interim_text = true;
  bool operator==(const FeedbackSection&) const = default;
};
QUORIX_RECORD_DEFAULTS(FeedbackSection, start_sound, stop_sound, error_sound, mute_when_dictating,
                       show_interim_text)

struct AppBehaviorSection {
  bool autostart = true;
  bool show_in_dock = true;
  bool operator==(const AppBehaviorSection&) const = default;
};
QUORIX_RECORD_DEFAULTS(AppBehaviorSection, autostart, show_in_dock)

}  // namespace quorix_core::config
