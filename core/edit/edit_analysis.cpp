#include "core/edit/edit_analysis.hpp"

#include <vector>

#include "core/edit/myers_diff.hpp"
#include "core/text/utf8.hpp"

namespace quorix_core::edit_tracker {

namespace {

// A text as code points, with each one's byte length in the original so counts stay in bytes.
struct Decoded {
  std::vector<char32_t> chars;
  std::vector<std::uint8_t> bytes;
};

Decoded decode(std::string_view text) {
  Decoded out;
  out.chars.reserve(text.size());
  out.bytes.reserve(text.size());
  for (auto it = text::CodePointIterator(text, 0), end = text::CodePointIterator(text, text.size());
       it != end; ++it) {
    out.chars.push_back(*it);
    out.bytes.push_back(static_cast<std::uint8_t>(it.length()));
  }
  return out;
}

std::uint64_t byte_sum(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t length) {
  std::uint64_t sum = 0;
  for (std::size_t i = from; i < from + length; ++i) sum += bytes[i];
  return sum;
}

bool is_invisible_break(char32_t c) {
  return c == U'\n' || c == U'\r' || (c >= 0x200B && c <= 0x200F) || c == 0xFEFF;
}

std::string without_invisible_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (auto it = text::CodePointIterator(text, 0), end = text::CodePointIterator(text, text.size());
       it != end; ++it)
    if (!is_invisible_break(*it)) out.append(text.substr(it.offset(), it.length()));
  return out;
}

}  // namespace

EditResult EditTracker::check_edit(std::string_view current, std::string_view reason) const {
  std::string_view tail = current;
  if (!prefix.empty() && current.starts_with(prefix)) tail.remove_prefix(prefix.size());

  const Decoded old_text = decode(inserted_text);
  const Decoded new_text = decode(tail);
  EditResult r;
  for (const auto& run : edit::myers_diff(old_text.chars, new_text.chars)) {
    if (run.op == edit::DiffOp::Insert) r.added_count += byte_sum(new_text.bytes, run.new_index, run.length);
    if (run.op == edit::DiffOp::Delete)
      r.removed_count += byte_sum(old_text.bytes, run.old_index, run.length);
  }
  r.has_change = r.added_count + r.removed_count > 0;
  r.edited_text = r.has_change ? std::string(tail) : inserted_text;

  // Thresholds in bytes of the inserted text: most of it gone, or far more rewritten than it
  // holds, is new typing rather than a fix.
  const std::uint64_t length = inserted_text.size();
  r.is_large_modify = length > 0 && (tail.size() < length / 5 || r.removed_count > length / 2 ||
                                     r.added_count + r.removed_count > 2 * length);
  r.original_text = inserted_text;
  r.trigger_type = std::string(reason);
  return r;
}

bool is_edit_likely_valid(std::string_view original, std::string_view edited) {
  const std::size_t edited_chars = text::count_code_points(edited);
  return edited_chars >= 6 && edited_chars >= text::count_code_points(original) / 5;
}

std::string compute_input_box_id(std::string_view app_name, std::string_view bundle_id,
                                 std::string_view window_title, std::string_view role,
                                 std::string_view element_identifier) {
  std::string id(app_name);
  for (std::string_view part : {bundle_id, window_title, role, element_identifier}) {
    id += '|';
    id += part;
  }
  return id;
}

bool includes_refined_text(std::string_view field_text, std::string_view refined_text) {
  const std::string refined = without_invisible_breaks(refined_text);
  return refined.empty() || without_invisible_breaks(field_text).find(refined) != std::string::npos;
}

}  // namespace quorix_core::edit_tracker
