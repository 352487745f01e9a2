#pragma once
// The captured context of one dictation: the frontmost application and, where it can be
// read, the focused input field with the text around the caret. Plain values, copied whole;
// their JSON form is stored in the history and exchanged with the front-end.
#include <cstdint>
#include <optional>
#include <string>

#include "core/serde/record.hpp"

namespace quorix_core::context {

enum class AppType { NativeApp, WebBrowser };
QUORIX_ENUM(AppType, "NativeApp", "WebBrowser")

enum class InputAreaType { TextField, TextArea, CodeEditor, RichTextEditor, Unknown };
QUORIX_ENUM(InputAreaType, "TextField", "TextArea", "CodeEditor", "RichTextEditor", "Unknown")

struct BrowserContext {
  std::string page_title;
  std::string page_url;
  std::string domain;
  bool operator==(const BrowserContext&) const = default;
};
QUORIX_RECORD(BrowserContext, page_title, page_url, domain)

struct ActiveApp {
  std::string app_name;
  std::string bundle_id;
  std::string window_title;
  AppType app_type = AppType::NativeApp;
  std::optional<std::string> visible_screen_content;
  std::optional<BrowserContext> browser_context;
  bool operator==(const ActiveApp&) const = default;
};
QUORIX_RECORD(ActiveApp, app_name, bundle_id, window_title, app_type, visible_screen_content, browser_context)

struct CursorState {
  // May be negative: it is whatever the accessibility interface reported.
  std::int64_t cursor_position = 0;
  bool has_text_selected = false;
  std::string selected_text;
  std::string text_before_cursor;
  std::string text_after_cursor;
  std::string full_field_content;
  bool operator==(const CursorState&) const = default;
};
QUORIX_RECORD(CursorState, cursor_position, has_text_selected, selected_text, text_before_cursor,
              text_after_cursor, full_field_content)

struct SurroundingContext {
  std::string text_before_input_area;
  std::string text_after_input_area;
  bool operator==(const SurroundingContext&) const = default;
};
QUORIX_RECORD(SurroundingContext, text_before_input_area, text_after_input_area)

struct TextInsertionPoint {
  InputAreaType input_area_type = InputAreaType::Unknown;
  std::string accessibility_role;
  // Absent in the JSON: editable, without an identifier.
  bool is_editable = true;
  std::string element_identifier;
  CursorState cursor_state;
  std::optional<SurroundingContext> surrounding_context;
  bool operator==(const TextInsertionPoint&) const = default;
};
constexpr auto serde_record(serde::tag<TextInsertionPoint>) {
  using namespace serde;
  using T = TextInsertionPoint;
  return record<T>(
      "TextInsertionPoint", field("input_area_type", &T::input_area_type),
      field("accessibility_role", &T::accessibility_role), field("is_editable", &T::is_editable).or_default(),
      field("element_identifier", &T::element_identifier).or_default(),
      field("cursor_state", &T::cursor_state), field("surrounding_context", &T::surrounding_context));
}

struct AppContext {
  ActiveApp active_app;
  std::optional<TextInsertionPoint> text_insertion_point;
  bool operator==(const AppContext&) const = default;
};
QUORIX_RECORD(AppContext, active_app, text_insertion_point)

}  // namespace quorix_core::context
