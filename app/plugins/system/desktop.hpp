#pragma once
// The desktop services the input features use, gathered so that one process-wide set serves
// the application and a test can hand its own.
#include <memory>

#include "app/platform/accessibility.hpp"
#include "app/platform/clipboard.hpp"
#include "app/platform/keys.hpp"
#include "app/platform/workspace.hpp"

namespace quorix_app::plugins::system {

struct Desktop {
  std::shared_ptr<platform::Workspace> workspace;
  std::shared_ptr<platform::Accessibility> accessibility;
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<platform::Keyboard> keyboard;
};

// The process's own desktop services, made on first use.
Desktop& process_desktop();

}  // namespace quorix_app::plugins::system
