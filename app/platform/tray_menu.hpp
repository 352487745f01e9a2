#pragma once
// A status-area menu as plain data: what the shell builds and what a desktop's tray shows.
#include <string>
#include <vector>

namespace quorix_app::platform {

struct MenuItem {
  enum class Kind { Item, Check, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;
  std::string label;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;  // "CmdOrCtrl+Q": the platform's command key with the key named
  std::vector<MenuItem> children;
};

}  // namespace quorix_app::platform
