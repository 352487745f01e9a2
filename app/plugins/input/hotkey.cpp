#include "app/plugins/input/hotkey.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <set>

#include <fmt/ranges.h>

#include "app/plugins/input/portal_shortcuts.hpp"
#include "app/plugins/input/shortcut_machine.hpp"
#include "app/plugins/input/shortcuts.hpp"
#include "core/runtime/logging.hpp"

namespace quorix_app::plugins::input {
namespace {

namespace log = quorix_core::runtime::log;
using hotkey_types::KeyMask;
constexpr std::string_view kHotkeyLog = "quorix_app::plugins::input::hotkey";
using namespace std::chrono_literals;

// Keys the X server counts as modifiers: a grab names those its shortcut needs, and the
// platform takes the key whenever they are held, whatever other modifiers are held too.
constexpr KeyMask kModifierBits = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x80 | 0x200;

// Every change the observer's threads wait for (a key, a setting) counts one up and wakes them.
std::mutex change_mutex;
std::condition_variable change_cv;
std::uint64_t change_count = 0;
// The held keys after each key event, in order, until the broadcast loop reports them. Reading
// only the mask as it is when the loop gets to run would lose a release and a press that came
// in between (a tap to start, then the press that ends the dictation, on a busy machine).
std::deque<KeyMask> key_changes;

void note_key_change(KeyMask mask) {
  {
    std::lock_guard lock(change_mutex);
    key_changes.push_back(mask);
    ++change_count;
  }
  change_cv.notify_all();
}

std::mutex companion_mutex;
CompanionKeyHandler companion_handler;

std::optional<std::uint8_t> companion_vkey(const std::string& keysym) {
  if (keysym == "F18") return 0x81;
  if (keysym == "F19") return 0x82;
  if (keysym == "F20") return 0x83;
  return std::nullopt;
}

}  // namespace

bool should_consume(KeyMask bit, KeyMask pressed) {
  if (bit == 0) return false;
  for (const auto& combo : MAC_COMBOS) {
    const KeyMask c = combo.load();
    if ((c & bit) != 0 && (c & ~(pressed | bit)) == 0) return true;
  }
  return false;
}

bool should_consume_keycode(KeyMask bit) { return should_consume(bit, PRESSED_MASK.load()); }

bool should_consume_mouse(KeyMask bit, bool down, KeyMask pressed_after) {
  if (!down && pressed_after == 0) return true;
  return should_consume(bit, pressed_after);
}

std::vector<std::vector<std::string>> grabs_for(KeyMask pressed) {
  std::vector<std::vector<std::string>> out;
  for (const auto& key : hotkey_types::KEY_TABLE) {
    // Per shortcut the key completes now: the modifier keys of that shortcut, which the grab
    // asks to be held (the other keys are held already, or no modifier state could say so).
    std::vector<KeyMask> needs;
    for (const auto& combo : MAC_COMBOS) {
      const KeyMask c = combo.load();
      if ((c & key.bit) == 0 || (c & ~(pressed | key.bit)) != 0) continue;
      needs.push_back(c & ~key.bit & kModifierBits);
    }
    // A grab takes its key whatever other modifiers are held, so one that needs fewer covers
    // every one that needs more of the same.
    std::sort(needs.begin(), needs.end());
    needs.erase(std::unique(needs.begin(), needs.end()), needs.end());
    std::erase_if(needs, [&](KeyMask need) {
      return std::any_of(needs.begin(), needs.end(),
                         [need](KeyMask other) { return other != need && (other & ~need) == 0; });
    });
    for (const KeyMask need : needs) {
      std::vector<std::string> grab;
      for (const auto& held : hotkey_types::KEY_TABLE)
        if (held.bit & need) grab.emplace_back(held.name);
      grab.emplace_back(key.name);
      out.push_back(std::move(grab));
    }
  }
  return out;
}

void wake_key_observer() {
  {
    std::lock_guard lock(change_mutex);
    ++change_count;
  }
  change_cv.notify_all();
}

void reset_pressed_mask() {
  PRESSED_MASK.store(0);
  // Reported by a running observer; without one, nobody would take the change from the queue.
  if (GLOBAL_MONITOR_INSTALLED.load())
    note_key_change(0);
  else
    wake_key_observer();
}

void set_companion_key_handler(CompanionKeyHandler handler) {
  std::lock_guard lock(companion_mutex);
  companion_handler = std::move(handler);
}

bool handle_key_event(const platform::KeyEvent& event) {
  if (event.kind == platform::KeyEvent::Kind::Key) {
    if (auto vkey = companion_vkey(event.keysym)) {
      CompanionKeyHandler handler;
      {
        std::lock_guard lock(companion_mutex);
        handler = companion_handler;
      }
      if (handler) {
        handler(*vkey, event.down);
        return true;
      }
      log::debug(kHotkeyLog, "tamiro_hid: macOS companion keycode={} dispatched before APP_HANDLE set",
                 event.code);
      return false;
    }
  }
  auto bit = hotkey_types::key_bit(event.name);
  if (!bit) return false;
  hotkey_types::update_atomic_mask(PRESSED_MASK, *bit, event.down);
  const KeyMask after = PRESSED_MASK.load();
  if (event.kind == platform::KeyEvent::Kind::Button) return should_consume_mouse(*bit, event.down, after);
  return should_consume(*bit, after);
}

namespace {

// One change of the held keys from a shortcut source, reported as the broadcast loop would.
void report_shortcut_keys(KeyMask bits, bool down) {
  hotkey_types::update_atomic_mask(PRESSED_MASK, bits, down);
  // Reported here, not left to a running observer: it samples the mask, and would miss a
  // release and a press that follow each other at once.
  const KeyMask mask = PRESSED_MASK.load();
  auto app = shortcut_machine().app();
  if (RECORDING_MODE.load()) {
    if (app) app->emit_event("hotkey:recording", mask);
    return;
  }
  std::vector<std::string> names;
  for (auto name : hotkey_types::mask_to_names(mask)) names.emplace_back(name);
  if (app) app->emit_event("hotkey:pressing-keys", names);
  shortcut_machine().push_pressing_keys(std::move(names));
}

}  // namespace

void press_configured_shortcut(ShortcutSlot slot, bool down) {
  const auto lists = current_shortcuts();
  const auto& keys = slot == ShortcutSlot::Dictation ? lists.dictate : lists.translate;
  const KeyMask bits = hotkey_types::keys_to_mask(keys);
  if (bits == 0) {
    log::warn(kHotkeyLog, "[hotkey] the {} shortcut has no keys to press",
              slot == ShortcutSlot::Dictation ? "dictation" : "translation");
    return;
  }
  static std::mutex source_mutex;
  static std::array<bool, 2> held{};
  std::lock_guard lock(source_mutex);
  bool& is_held = held[slot == ShortcutSlot::Dictation ? 0 : 1];
  // A press while the source still holds the shortcut: its release never came (a desktop
  // binding that runs on presses only), so the earlier press was a tap and is let go first.
  // Press after press then cycles the dictation as a tap after a tap does.
  if (is_held) report_shortcut_keys(bits, false);
  is_held = false;
  if (!down) return;
  report_shortcut_keys(bits, true);
  is_held = true;
}

KeyObserver::KeyObserver(AppHandle app, std::shared_ptr<platform::Keyboard> keyboard,
                         ShortcutMachine& machine)
    : app_(std::move(app)), keyboard_(std::move(keyboard)), machine_(machine) {
  auto listener = keyboard_->listen([this](const platform::KeyEvent& event) {
    const KeyMask before = PRESSED_MASK.load();
    (void)handle_key_event(event);
    if (const KeyMask after = PRESSED_MASK.load(); after != before) note_key_change(after);
  });
  if (!listener) {
    log::warn(kHotkeyLog, "[hotkey] key source not available: {}", listener.error());
    return;
  }
  listener_ = std::move(*listener);
  GLOBAL_MONITOR_INSTALLED.store(true);
  MONITOR_ACTIVE.store(true);
  grab_thread_ = std::thread([this] { grab_loop(); });
  broadcast_thread_ = std::thread([this] { broadcast_loop(); });
}

KeyObserver::~KeyObserver() {
  running_.store(false);
  wake_key_observer();
  if (broadcast_thread_.joinable()) broadcast_thread_.join();
  if (grab_thread_.joinable()) grab_thread_.join();
  listener_.reset();
  {
    // What this observer's listener heard last is no news to the next one.
    std::lock_guard lock(change_mutex);
    key_changes.clear();
  }
  if (installed()) {
    MONITOR_ACTIVE.store(false);
    GLOBAL_MONITOR_INSTALLED.store(false);
  }
}

bool KeyObserver::wait_grabs_settled(std::chrono::milliseconds limit) {
  std::unique_lock lock(change_mutex);
  const std::uint64_t target = ++change_count;
  change_cv.notify_all();
  return grab_settled_.wait_for(lock, limit, [&] { return grab_applied_ >= target; });
}

void KeyObserver::broadcast_loop() {
  KeyMask last = 0;
  std::unique_lock lock(change_mutex);
  while (running_.load() && MONITOR_ACTIVE.load()) {
    // Taken before the mask is read: a change from here on wakes the wait below at once.
    const std::uint64_t seen = change_count;
    std::deque<KeyMask> masks;
    masks.swap(key_changes);
    lock.unlock();
    // Woken by something other than a key (a setting, a reset): the keys as they are now.
    if (masks.empty()) masks.push_back(PRESSED_MASK.load());
    for (const KeyMask mask : masks) {
      if (mask == last) continue;
      if (RECORDING_MODE.load()) {
        app_.emit_event("hotkey:recording", mask);
      } else {
        std::vector<std::string> names;
        for (auto name : hotkey_types::mask_to_names(mask)) names.emplace_back(name);
        app_.emit_event("hotkey:pressing-keys", names);
        machine_.push_pressing_keys(std::move(names));
      }
      last = mask;
    }
    lock.lock();
    change_cv.wait(lock, [&] { return !running_.load() || change_count != seen; });
  }
}

void KeyObserver::grab_loop() {
  std::map<std::vector<std::string>, std::unique_ptr<platform::ShortcutGrab>> held;
  std::set<std::vector<std::string>> refused;  // reported once until no longer wanted
  std::unique_lock lock(change_mutex);
  while (running_.load()) {
    const std::uint64_t serving = change_count;
    lock.unlock();
    std::set<std::vector<std::string>> wanted;
    for (auto& grab : grabs_for(PRESSED_MASK.load())) wanted.insert(std::move(grab));
    std::erase_if(held, [&](const auto& entry) { return !wanted.contains(entry.first); });
    std::erase_if(refused, [&](const auto& keys) { return !wanted.contains(keys); });
    for (const auto& keys : wanted) {
      if (held.contains(keys) || refused.contains(keys)) continue;
      auto grab = keyboard_->grab(keys);
      if (grab) {
        held.emplace(keys, std::move(*grab));
      } else {
        refused.insert(keys);
        log::warn(kHotkeyLog, "[hotkey] cannot keep {} from other windows: {}", fmt::join(keys, "+"),
                  grab.error());
      }
    }
    lock.lock();
    grab_applied_ = serving;
    grab_settled_.notify_all();
    change_cv.wait(lock, [&] { return !running_.load() || change_count != serving; });
  }
  lock.unlock();
  held.clear();
}

void start_monitoring(const AppHandle& app) {
  static std::once_flag once;
  static std::unique_ptr<KeyObserver> observer;
  std::call_once(once, [&] {
    observer = std::make_unique<KeyObserver>(app, platform::default_keyboard(), shortcut_machine());
    // Where applications see no global key, the desktop's shortcut portal reports the shortcuts.
    start_portal_shortcuts();
  });
}

}  // namespace quorix_app::plugins::input
