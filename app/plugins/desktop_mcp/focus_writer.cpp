#include "app/plugins/desktop_mcp/focus_writer.hpp"

#include "app/plugins/system/context_capture.hpp"
#include "app/plugins/system/desktop.hpp"

namespace quorix_app::plugins::desktop_mcp {

namespace {

class DesktopFocusWriter final : public FocusWriter {
 public:
  explicit DesktopFocusWriter(system::Desktop* desktop) : desktop_(desktop) {}
  std::optional<quorix_core::context::AppContext> capture_context() override {
    return system::capture_context(desktop());
  }
  std::expected<InsertOutcome, InsertError> insert_text(
      const std::string& text, const quorix_core::context::AppContext* context) override {
    return input::insert_text(desktop(), text, context);
  }

 private:
  system::Desktop& desktop() { return desktop_ ? *desktop_ : system::process_desktop(); }
  system::Desktop* desktop_;
};

}  // namespace

std::shared_ptr<FocusWriter> desktop_focus_writer(system::Desktop* desktop) {
  return std::make_shared<DesktopFocusWriter>(desktop);
}

}  // namespace quorix_app::plugins::desktop_mcp
