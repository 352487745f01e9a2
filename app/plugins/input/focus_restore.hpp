#pragma once
// Gives the focus back, when a dictation's text is ready, to the application that was in
// front when the floating bar appeared.
#include <optional>
#include <string>

namespace quorix_app::plugins::system {
struct Desktop;
}

namespace quorix_app::plugins::input {

struct FocusTarget {
  std::string bundle_id;  // the application's WM_CLASS class, never empty
  int pid = 0;            // its process when it was recorded
  bool operator==(const FocusTarget&) const = default;
};

// Records the frontmost application, unless nothing is in front, it is this process, or it
// names no class; a recording replaces the one before.
void capture_before_show(system::Desktop& desktop);
void capture_before_show();

// Takes the recorded target out, leaving none: each target restores the focus at most once.
std::optional<FocusTarget> take_focus_target();

// Brings the target forward and waits (30 checks, 10 ms apart) until it is frontmost. Failures
// are quiet: the caller goes on with whatever is in front then.
void restore_focus(system::Desktop& desktop, const FocusTarget& target);
void restore_focus(const FocusTarget& target);

}  // namespace quorix_app::plugins::input
