#pragma once
// Judging a user's later change to inserted dictation text: what changed (a character diff of
// the inserted text against what now stands in its place), whether it looks like a correction
// rather than new typing, and how to recognise the same input box again. Pure functions; the
// language-model request and reply readers are in core/engine/edit_tracker.hpp.
#include <cstdint>
#include <string>
#include <string_view>

namespace quorix_core::edit_tracker {

// The outcome of one comparison; the fields feed the history's edit tracks of the same names.
struct EditResult {
  std::string original_text;        // the inserted text
  std::string edited_text;          // what stands in its place now; the inserted text when unchanged
  std::string trigger_type;         // why the caller looked
  std::uint64_t added_count = 0;    // UTF-8 bytes of the characters the diff inserts
  std::uint64_t removed_count = 0;  // UTF-8 bytes of the characters the diff deletes
  bool has_change = false;
  bool is_large_modify = false;  // too much changed to be a correction of the inserted text
  bool operator==(const EditResult&) const = default;
};

// The baseline of one watched insertion.
struct EditTracker {
  std::string inserted_text;
  // The field's content in front of the inserted text when watching began; empty when the
  // text stood at the start or was not found.
  std::string prefix;

  // Compares the inserted text with `current` (the field's text, or the part the caller chose)
  // after the recorded prefix when `current` still starts with it, else with all of it.
  EditResult check_edit(std::string_view current, std::string_view reason) const;
};

// Whether an edited text is long enough to learn from: at least 6 characters and at least a
// fifth of the original's characters.
bool is_edit_likely_valid(std::string_view original, std::string_view edited);

// The identity of an input box: the five values joined with "|".
std::string compute_input_box_id(std::string_view app_name, std::string_view bundle_id,
                                 std::string_view window_title, std::string_view role,
                                 std::string_view element_identifier);

// Whether the refined text still stands in the field, ignoring line breaks, zero-width
// characters and byte-order marks that editors insert when they wrap or paste (blanks count).
bool includes_refined_text(std::string_view field_text, std::string_view refined_text);

}  // namespace quorix_core::edit_tracker
