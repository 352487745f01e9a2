#pragma once
// What the desktop tool needs of the desktop: read the focused field's context, then write a
// text into that field. Both calls block (accessibility round trips, a paste that waits for
// the application), so callers run them on the blocking pool.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/plugins/input/paste_native.hpp"
#include "core/context/context.hpp"

namespace quorix_app::plugins::system {
struct Desktop;
}

namespace quorix_app::plugins::desktop_mcp {

using input::InsertError;
using input::InsertOutcome;

class FocusWriter {
 public:
  virtual ~FocusWriter() = default;
  // The frontmost application and its focused field; none when nothing can be read.
  virtual std::optional<quorix_core::context::AppContext> capture_context() = 0;
  // Writes `text` into the focused field, replacing its selection; `context` is what
  // capture_context gave (null when it gave nothing).
  virtual std::expected<InsertOutcome, InsertError> insert_text(
      const std::string& text, const quorix_core::context::AppContext* context) = 0;
};

// The accessibility capture and the insertion of dictated text on `desktop` (which must outlive
// the writer), or on the process's own desktop when null.
std::shared_ptr<FocusWriter> desktop_focus_writer(system::Desktop* desktop = nullptr);

}  // namespace quorix_app::plugins::desktop_mcp
