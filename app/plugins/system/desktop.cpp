#include "app/plugins/system/desktop.hpp"

#include "app/plugins/system/clipboard.hpp"

namespace quorix_app::plugins::system {

Desktop& process_desktop() {
  static Desktop desktop{platform::default_workspace(), platform::default_accessibility(), process_clipboard(),
                         platform::default_keyboard()};
  return desktop;
}

}  // namespace quorix_app::plugins::system
