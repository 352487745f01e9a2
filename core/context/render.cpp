#include "core/context/render.hpp"

#include <vector>

#include "core/serde/serde.hpp"
#include "core/text/utf8.hpp"

namespace quorix_core::context {

namespace {

// Character limits of each quoted piece of field or screen text.
constexpr std::size_t kBeforeCursorChars = 400;
constexpr std::size_t kAfterCursorChars = 200;
constexpr std::size_t kSelectionChars = 300;
constexpr std::size_t kBeforeInputAreaChars = 300;
constexpr std::size_t kAfterInputAreaChars = 200;
constexpr std::size_t kScreenChars = 800;

std::string concat(std::string_view a, std::string_view b) {
  std::string s(a);
  s += b;
  return s;
}

// A labelled pair of texts around something (the caret, the input area): nothing when both
// are empty, otherwise a blank line, the heading and each non-empty text under its marker.
bool add_around_section(std::vector<std::string>& lines, std::string_view heading,
                        std::string_view before_marker, std::string_view before,
                        std::string_view after_marker, std::string_view after) {
  if (before.empty() && after.empty()) return false;
  lines.emplace_back();
  lines.emplace_back(heading);
  if (!before.empty()) {
    lines.emplace_back(before_marker);
    lines.emplace_back(before);
  }
  if (!after.empty()) {
    lines.emplace_back(after_marker);
    lines.emplace_back(after);
  }
  return true;
}

}  // namespace

std::string_view first_n_chars(std::string_view text, std::size_t n) {
  return text::take_code_points(text, n);
}

std::string render_context(const AppContext& context) {
  const ActiveApp& app = context.active_app;
  std::vector<std::string> lines;
  lines.emplace_back("Application context:");
  lines.push_back("Current app: " + app.app_name + " (" + app.bundle_id + ")");
  if (!app.window_title.empty()) lines.push_back(concat("Window title: ", app.window_title));
  if (const auto& page = app.browser_context; page && (!page->page_title.empty() || !page->domain.empty()))
    lines.push_back("Page: " + page->page_title + " (" + page->domain + ")");

  bool field_text_shown = false;
  if (const auto& point = context.text_insertion_point) {
    lines.push_back(concat("Input area type: ", serde::enum_name(point->input_area_type)));
    lines.push_back(concat("Editable: ", point->is_editable ? "true" : "false"));

    const CursorState& cursor = point->cursor_state;
    field_text_shown |=
        add_around_section(lines, "Cursor context (text immediately around the caret):", "[BEFORE_CURSOR]",
                           text::take_last_code_points(cursor.text_before_cursor, kBeforeCursorChars),
                           "[AFTER_CURSOR]", first_n_chars(cursor.text_after_cursor, kAfterCursorChars));

    if (cursor.has_text_selected && !cursor.selected_text.empty()) {
      lines.emplace_back();
      lines.emplace_back("Selected text (will be replaced):");
      lines.emplace_back(first_n_chars(cursor.selected_text, kSelectionChars));
    }

    if (const auto& around = point->surrounding_context)
      field_text_shown |= add_around_section(
          lines, "Surrounding context (page/screen text around the input area):", "[BEFORE]",
          text::take_last_code_points(around->text_before_input_area, kBeforeInputAreaChars), "[AFTER]",
          first_n_chars(around->text_after_input_area, kAfterInputAreaChars));
  }

  // Screen text is the fallback for fields whose own text could not be read.
  if (app.visible_screen_content && !app.visible_screen_content->empty() && !field_text_shown) {
    lines.emplace_back();
    lines.push_back(
        concat("Visible screen content (OCR):\n", first_n_chars(*app.visible_screen_content, kScreenChars)));
  }

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace quorix_core::context
