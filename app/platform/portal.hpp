#pragma once
// The desktop portal's services for a session that shows applications no global key and
// takes no synthetic key from them: shortcuts the desktop binds and reports (press and
// release), and a keyboard the desktop lets this process use once the user agreed to it.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/platform/keys.hpp"

namespace quorix_app::platform {

// How long a portal call may wait for the desktop's answer, dialogs included: a user who never
// answers the dialog gets an error instead of a dictation that hangs.
inline constexpr std::chrono::milliseconds kPortalAnswerLimit{30'000};

// Which of the portal's interfaces the session bus offers.
struct PortalInterfaces {
  bool global_shortcuts = false;
  bool remote_desktop = false;
};
PortalInterfaces probe_portal();

struct PortalShortcut {
  std::string id;                 // "dictation", "translation"
  std::string description;        // shown in the desktop's shortcut settings
  std::string preferred_trigger;  // "CTRL+space"; empty lets the desktop (or the user) choose
};

// The id of a bound shortcut, and true when it went down (false: up).
using PortalShortcutSignal = std::function<void(const std::string& id, bool activated)>;

class GlobalShortcutsPortal {
 public:
  virtual ~GlobalShortcutsPortal() = default;
  // Replaces the bound shortcuts with `shortcuts`; the desktop may show its dialog.
  virtual std::expected<void, std::string> bind(const std::vector<PortalShortcut>& shortcuts) = 0;
};

// A shortcut session of the desktop portal on the session bus; `on_signal` is called on the
// bus's own thread and must not wait.
std::expected<std::unique_ptr<GlobalShortcutsPortal>, std::string> open_global_shortcuts(
    PortalShortcutSignal on_signal, std::chrono::milliseconds limit = kPortalAnswerLimit);

// The portal's trigger text for a shortcut of key-table names ("left_control", "space" →
// "CTRL+space"), or why the portal cannot bind it.
std::expected<std::string, std::string> portal_trigger(const std::vector<std::string>& keys);

// Posts chords through the portal's remote-desktop keyboard. The first chord starts the
// session: without a restore token in `token_file` the desktop asks the user; the new token
// it answers is kept there (owner-only), so later starts do not ask again. Listening and
// grabbing are not offered.
std::shared_ptr<Keyboard> make_portal_keyboard(std::filesystem::path token_file,
                                               std::chrono::milliseconds limit = kPortalAnswerLimit);

// The process's one portal keyboard, its token in the data folder: the desktop's consent and its
// session serve every paste.
std::shared_ptr<Keyboard> process_portal_keyboard();

}  // namespace quorix_app::platform
