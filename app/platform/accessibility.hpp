#pragma once
// The accessibility bus: the focused field of the frontmost application, what surrounds it,
// and writing text into it. Every call returns within a bounded time.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/display.hpp"

namespace quorix_app::platform {

inline constexpr std::string_view kAccessibilityNotAvailable = "accessibility bus not available";

struct TextRange {
  int start = 0, end = 0;  // in characters (code points)
};

struct FocusedField {
  std::string role;  // the accessibility role's name: "text", "entry", "terminal", "password text"…
  bool editable = false;
  bool multi_line = false;          // a text area rather than a one-line field
  bool secure = false;              // a password field: its text is never read
  std::string identifier;           // the element's accessible id, often empty
  std::optional<std::string> text;  // the field's whole text, where it exposes one
  std::string selected_text;
  std::optional<TextRange> selection;  // the first selection, if any
  std::optional<int> caret;            // caret offset in characters
  std::optional<Rect> bounds;          // on screen
  // The texts of the parent, grandparent and great-grandparent (their text, else their name;
  // empty when they have none), as far as they exist.
  std::vector<std::string> ancestor_texts;
  // Text gathered from the field's own descendants (depth 5, at most 10,000 bytes, 2 s), for
  // fields that expose no text themselves: one blank between pieces, none after a piece that
  // already ends in a blank or a line feed.
  std::string descendant_text;
  std::string window_title;  // the name of the enclosing frame, window or dialog
  std::string app_name;      // the application's name on the bus (its program name)
  int pid = 0;
};

// The page a browser window shows: its first web document, as far down as four levels below
// the window.
struct WebPage {
  std::string url;    // empty when the document does not say
  std::string title;  // the document's name
};

// One top-level item of an application's menu bar, its rectangle in screen pixels.
struct MenuBarEntry {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
};

// One item of the desktop's dock or panel, its rectangle in screen pixels.
struct DockEntry {
  std::string name;
  std::string description;
  std::string role;  // the accessibility role's name: "push button", "separator"…
  int x = 0, y = 0, width = 0, height = 0;
};

// The top-level window the accessibility bus reports active, and its application.
struct ActiveWindow {
  std::string app_name;  // the application's name on the bus (its program name)
  int pid = 0;
  std::string title;  // the window's name
};

// What became of an accessibility write into the focused element.
enum class FieldWrite {
  Written,  // the element took the text (and, where its text can be read, holds it)
  Refused,  // the focused element shows text but is read-only or did not take the text
  NoField,  // nothing is focused, or the focused element holds no text of its own (a container
            // whose focus may lie in another process's widget)
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // The focused element, searched in the application of `pid` when given (faster), else in
  // every application; none when nothing is focused.
  virtual std::expected<std::optional<FocusedField>, std::string> focused_field(std::optional<int> pid) = 0;
  // Writes `text` into the focused editable element: it replaces the selection, or goes in at
  // the caret. Refused when the element turned the write down or (where its text can be read)
  // the text is not in it afterwards.
  virtual std::expected<FieldWrite, std::string> insert_text(const std::string& text,
                                                             std::optional<int> pid) = 0;
  // The whole text of the focused editable element, read afresh; none when there is no such
  // element, it exposes no text, or it is a password field.
  virtual std::expected<std::optional<std::string>, std::string> focused_text(std::optional<int> pid) = 0;
  // The page shown in the active window of the application `pid`; none when it shows none.
  virtual std::expected<std::optional<WebPage>, std::string> web_page(int pid) = 0;
  // The items of the menu bar in a window of the application `pid` (its active window's first);
  // empty when the application shows none.
  virtual std::expected<std::vector<MenuBarEntry>, std::string> menu_bar(int pid) = 0;
  // The items of the desktop's first dock or panel (a top-level window of the type "dock"),
  // in the order they are laid out: its buttons, launchers and separators. Empty when no
  // application exposes one.
  virtual std::expected<std::vector<DockEntry>, std::string> dock_items() = 0;
  // The active top-level window (a frame, dialog or window in the active state); none when no
  // application reports one.
  virtual std::expected<std::optional<ActiveWindow>, std::string> active_window() = 0;
};

// Adds one piece to the text a walk below a field gathers: a blank first unless the text so
// far ends in a blank or a line feed; the whole stays within 10,000 bytes, cut at a character
// boundary.
void append_walk_text(std::string& gathered, std::string_view piece);

// The desktop's accessibility bus (libatspi on its own thread); kAccessibilityNotAvailable
// where no bus can be reached.
std::shared_ptr<Accessibility> default_accessibility();

}  // namespace quorix_app::platform
