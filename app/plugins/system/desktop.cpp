#include "app/plugins/system/desktop.hpp"

#include "app/plugins/system/clipboard.hpp"

namespace quorix_app::plugins::system {

// Never destroyed, like the clipboard: its X connections may outlive the server at exit.
Desktop& process_desktop() {
  static auto* desktop = new Desktop{platform::default_workspace(), platform::default_accessibility(),
                                     process_clipboard(), platform::default_keyboard()};
  return *desktop;
}

}  // namespace quorix_app::plugins::system
