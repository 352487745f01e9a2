#pragma once
// Writing a finished text into the focused field of the frontmost application: through the
// accessibility interface where the application takes it, otherwise by a paste.
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "app/platform/workspace.hpp"
#include "core/context/context.hpp"

namespace quorix_app::plugins::system {
struct Desktop;
}

namespace quorix_app::plugins::input {

enum class InsertOutcome { DirectInsert, ClipboardPaste };
std::string_view to_string(InsertOutcome outcome);  // "DirectInsert", "ClipboardPaste"
inline std::ostream& operator<<(std::ostream& out, InsertOutcome outcome) {
  return out << to_string(outcome);
}

struct InsertError {
  std::string message;
  const std::string& display() const { return message; }
};

// What the method choice knows of the frontmost application.
struct FrontApp {
  int pid = 0;
  std::string app_id;  // its WM_CLASS class
  std::optional<std::filesystem::path> executable;
};

enum class InsertMethod { Direct, Paste };

// Browsers, this process's own windows and applications on an embedded browser engine take
// no accessibility write that sticks: they get the paste at once.
InsertMethod choose_method(const quorix_core::context::AppContext* context,
                           const std::optional<FrontApp>& front, int own_pid);

// Whether the program at `executable` ships a browser engine beside itself.
bool embeds_browser_engine(const std::filesystem::path& executable);

// One accessibility write into the focused field (replacing its selection); true when the
// field took it. `pid` narrows the search to one application.
bool ax_insert_via_focused(system::Desktop& desktop, const std::string& text, std::optional<int> pid);

// Inserts `text` into the focused field. Success means the text arrived: a direct write or a
// paste whose field, where it can be read, holds the text afterwards; a paste nobody fetched, or
// whose text a readable field never showed, is an error and leaves the text on the clipboard.
// A successful paste puts back what the user had copied when the clipboard still holds our
// text. Blocking: accessibility calls, and for a paste up to about a second and a half while the
// application fetches and inserts the text.
std::expected<InsertOutcome, InsertError> insert_text(system::Desktop& desktop, const std::string& text,
                                                      const quorix_core::context::AppContext* context);
std::expected<InsertOutcome, InsertError> insert_text(const std::string& text,
                                                      const quorix_core::context::AppContext* context);

// The frontmost application as the method choice sees it; none when nothing is in front.
std::optional<FrontApp> front_app(system::Desktop& desktop);
FrontApp front_app_of(const platform::AppInfo& app);

// insert_text for a caller that already let go of the shortcut's grab and looked up `front`
// just now: the lookup is not made twice.
std::expected<InsertOutcome, InsertError> insert_text_into(system::Desktop& desktop, const std::string& text,
                                                           const quorix_core::context::AppContext* context,
                                                           const std::optional<FrontApp>& front);

}  // namespace quorix_app::plugins::input
