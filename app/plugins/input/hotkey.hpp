#pragma once
// The global key observer: keeps the mask of held shortcut keys from the platform's key
// source, keeps the configured shortcuts away from the focused window, hands the companion
// devices' keys (F18 to F20) over, and turns every change of the mask into the front-end's
// "hotkey:pressing-keys" (or, while a shortcut is recorded, "hotkey:recording") and into the
// shortcut machine's key lists. Its threads sleep until a key or a setting changes.
//
// On X11 the key source only listens; swallowing is done by passive grabs that follow the
// consumption rule. A grab names the modifiers its shortcut needs and takes the key whatever
// other modifiers are held, so modifiers going up and down (the paste's own Ctrl among them)
// never take a grab away, not even for a moment; only keys that no modifier state can express
// (fn, space, the mouse buttons) make grabs come and go as they are held.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/keys.hpp"
#include "app/framework/app_handle.hpp"
#include "hotkey_types/key_mask.hpp"

namespace quorix_app::plugins::input {

class ShortcutMachine;

inline std::atomic<hotkey_types::KeyMask> PRESSED_MASK{0};
inline std::atomic<bool> MONITOR_ACTIVE{false};
inline std::atomic<bool> RECORDING_MODE{false};
inline std::atomic<bool> GLOBAL_MONITOR_INSTALLED{false};

// Whether an event of the key with `bit` is to be swallowed with `pressed` held (the event's
// own key counted as held): it belongs to a configured shortcut whose other keys are all held.
bool should_consume(hotkey_types::KeyMask bit, hotkey_types::KeyMask pressed);
// The same against the live masks (PRESSED_MASK, MAC_COMBOS).
bool should_consume_keycode(hotkey_types::KeyMask bit);
// A mouse button: the shortcut test, and in addition every release that leaves nothing held.
bool should_consume_mouse(hotkey_types::KeyMask bit, bool down, hotkey_types::KeyMask pressed_after);

// The grabs the consumption rule asks for with `pressed` held: per key and shortcut it would
// complete, the modifier keys of that shortcut followed by the key, as the platform's grab takes
// them (fewest modifiers first wins: a grab that needs fewer covers one that needs more).
std::vector<std::vector<std::string>> grabs_for(hotkey_types::KeyMask pressed);

// Tells the running observer that PRESSED_MASK, RECORDING_MODE or the configured shortcuts
// changed outside its key source, so that it reports and grabs anew.
void wake_key_observer();
// PRESSED_MASK back to nothing held, reported like a key change.
void reset_pressed_mask();

// The companion devices' key hand-off: the virtual key (0x81, 0x82, 0x83 for F18, F19, F20)
// and whether it went down. Unset until the companion-device module registers itself.
using CompanionKeyHandler = std::function<void(std::uint8_t vkey, bool down)>;
void set_companion_key_handler(CompanionKeyHandler handler);

// Applies one event of the key source to PRESSED_MASK (and hands F18 to F20 over); returns
// whether the consumption rule swallows it.
bool handle_key_event(const platform::KeyEvent& event);

// The configured dictation or translation shortcut going down or up, from a source that reports
// whole shortcuts instead of keys (the desktop's shortcut portal, `quorix --shortcut`): its keys
// are held or let go in PRESSED_MASK and reach the front-end and the shortcut machine exactly as
// observed keys would.
enum class ShortcutSlot { Dictation, Translation };
void press_configured_shortcut(ShortcutSlot slot, bool down);

class KeyObserver {
 public:
  // Installs the listener and the grabs and starts the broadcast loop. Without a key source
  // (no X display) nothing is installed and MONITOR_ACTIVE stays clear.
  KeyObserver(AppHandle app, std::shared_ptr<platform::Keyboard> keyboard, ShortcutMachine& machine);
  ~KeyObserver();
  KeyObserver(const KeyObserver&) = delete;
  KeyObserver& operator=(const KeyObserver&) = delete;

  bool installed() const { return listener_ != nullptr; }
  // Waits (at most `limit`) until the grabs match the held keys and the configured shortcuts
  // of this moment; false on time-out.
  bool wait_grabs_settled(std::chrono::milliseconds limit);

 private:
  void broadcast_loop();
  void grab_loop();

  AppHandle app_;
  std::shared_ptr<platform::Keyboard> keyboard_;
  ShortcutMachine& machine_;
  std::unique_ptr<platform::KeyListener> listener_;
  std::atomic<bool> running_{true};
  std::condition_variable grab_settled_;
  std::uint64_t grab_applied_ = 0;  // the change count the grabs last matched
  std::thread broadcast_thread_, grab_thread_;
};

// Starts the process's key observer (once; later calls do nothing).
void start_monitoring(const AppHandle& app);

}  // namespace quorix_app::plugins::input
