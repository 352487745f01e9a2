#pragma once
// Watching the field a dictation just wrote into, so that the user's own fixes can be learned.
//
//   edit_monitor::start_tracking(inserted_text, history_id, app);   // returns at once
//
// 1.2 s after the start the field is read. A readable field that still holds the inserted
// text is polled through accessibility until the user presses Enter, stays idle, moves to
// another field or the field is emptied; its last content then goes to edit learning. A field
// that cannot be read is watched blindly: keys only, and after Enter the frontmost window is
// read with text recognition and the line most like the inserted text is taken. One watch at a
// time: a new start ends the running one without saving anything.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/plugins/system/desktop.hpp"
#include "app/plugins/system/edit_learning.hpp"
#include "app/framework/app_handle.hpp"
#include "core/context/context.hpp"

namespace quorix_core::runtime {
class Runtime;
}

namespace quorix_app::plugins::system::edit_monitor {

// What the monitor takes from one context snapshot.
struct ContextInfo {
  std::string app_name;
  std::string bundle_id;
  std::string window_title;
  std::string field_content;
  std::string accessibility_role;
  std::string element_identifier;
  bool has_field = false;
  bool is_editable = false;
};

ContextInfo extract_context_info(const quorix_core::context::AppContext& context);

// The identity of the snapshot's input box.
std::string input_box_id(const ContextInfo& info);

// The line of the screen text most like the inserted text (Jaccard index of their sets of
// distinct characters), trimmed, when it scores above 0.4 and differs from the inserted text.
std::optional<std::string> find_best_ocr_match(std::string_view screen_text, std::string_view inserted);

// Reasons a watch finishes with; they become the edit track's trigger type.
inline constexpr std::string_view kPressEnter = "press_enter";
inline constexpr std::string_view kCaptureFailed = "capture_failed";
inline constexpr std::string_view kTrackTimeout = "track_timeout";
inline constexpr std::string_view kSwitchInputBox = "switch_input_box";
inline constexpr std::string_view kClearInputBox = "clear_input_box";

struct Timings {
  std::chrono::milliseconds baseline_delay{1200};
  std::chrono::milliseconds poll{500};
  std::chrono::milliseconds idle_limit{15000};  // restarted by every key but Enter
  std::chrono::milliseconds after_enter{200};
  std::chrono::milliseconds blind_poll{300};
  std::chrono::milliseconds blind_limit{30000};  // from the blind watch's start, never restarted
  std::chrono::milliseconds blind_after_enter{600};
};

// Where a watch is, reported to an observer. Finished carries the reason the accessibility
// watch ended with; Ended any other end: "cancelled", "no_context", "read_only", "text_gone",
// "blind_saved", "blind_unchanged", "blind_ocr_failed", "accepted", "typed_no_enter".
// Polled follows each read of the watched field.
enum class Stage { AccessibilityWatch, BlindWatch, Polled, Finished, Ended };

struct Services {
  Desktop* desktop = nullptr;  // process_desktop() when null
  // The frontmost window's text, else why it cannot be read; screen_ocr::capture_and_ocr when empty.
  std::function<std::expected<std::string, std::string>()> read_screen;
  Timings timings;
  // Called on the watch's task; must not block.
  std::function<void(Stage, std::string_view detail)> observer;
  quorix_core::runtime::Runtime* runtime = nullptr;  // app_runtime() when null
};

// Starts a watch of `text` inserted for the history record `history_id` and returns at once;
// the running watch, if any, ends at its next poll without saving.
void start_tracking(std::string text, std::int64_t history_id, AppHandle app, Services services = {});

// Empties the tracking slot.
void cleanup();

}  // namespace quorix_app::plugins::system::edit_monitor
