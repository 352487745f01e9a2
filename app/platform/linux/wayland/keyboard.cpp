// Keys on Wayland: one lasting virtual keyboard of the compositor, with a keymap of its own sent
// before its first key. Every key is followed by the modifiers message the keymap gives for the
// keys then held, as a real keyboard's driver would send it: clients take Ctrl+V as a paste only
// with the control modifier set explicitly.
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "app/platform/linux/wayland/connection.hpp"
#include "app/platform/linux/wayland/wayland.hpp"
#include "virtual-keyboard-unstable-v1-client.h"

namespace quorix_app::platform::wayland {
namespace {

constexpr std::string_view kNoGlobalKeys =
    "no program sees the keys of other windows in a Wayland session: the shortcut comes from the "
    "desktop portal or from the compositor's own key binding (quorix --shortcut press)";

struct XkbFree {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
  void operator()(xkb_state* s) const { xkb_state_unref(s); }
};

std::uint32_t now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

class VirtualKeyboard final : public Keyboard {
 public:
  ~VirtualKeyboard() override {
    std::lock_guard lock(mutex_);
    close();
  }

  std::expected<std::unique_ptr<KeyListener>, std::string> listen(KeyCallback) override {
    return std::unexpected(std::string(kNoGlobalKeys));
  }

  std::expected<std::unique_ptr<ShortcutGrab>, std::string> grab(const std::vector<std::string>&) override {
    return std::unexpected(std::string(kNoGlobalKeys));
  }

  std::expected<void, std::string> post_chord(const std::vector<std::string>& keysyms) override {
    std::lock_guard lock(mutex_);
    if (auto ready = ensure(); !ready) return ready;
    std::vector<xkb_keycode_t> codes;
    for (const auto& name : keysyms) {
      xkb_keysym_t sym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS);
      if (sym == XKB_KEY_NoSymbol) return std::unexpected("unknown key: " + name);
      auto code = keycode_of(sym);
      if (!code) return std::unexpected("key " + name + " is not on this keyboard");
      codes.push_back(*code);
    }
    for (xkb_keycode_t code : codes) send_key(code, true);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) send_key(*it, false);
    if (auto handled = connection_->roundtrip(); !handled) {
      auto why = handled.error();
      close();
      return std::unexpected("posting keys failed: " + why);
    }
    return {};
  }

  void prepare_to_post() override {
    std::lock_guard lock(mutex_);
    (void)ensure();
  }

  bool release_active_grab() override { return false; }

 private:
  // Connects, makes the keyboard and hands over its keymap, once; again after a failure.
  std::expected<void, std::string> ensure() {
    if (keyboard_) return {};
    auto connection = Connection::open();
    if (!connection) return std::unexpected(connection.error());
    auto* manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        (*connection)->bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
    if (!manager)
      return std::unexpected(
          std::string("the compositor offers no virtual keyboard (zwp_virtual_keyboard_manager_v1)"));
    wl_seat* seat = (*connection)->seat();
    if (!seat) {
      zwp_virtual_keyboard_manager_v1_destroy(manager);
      return std::unexpected(std::string("the compositor has no seat"));
    }
    if (auto keymap = make_keymap(); !keymap) {
      zwp_virtual_keyboard_manager_v1_destroy(manager);
      return std::unexpected(keymap.error());
    }
    auto* keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, seat);
    zwp_virtual_keyboard_manager_v1_destroy(manager);
    auto sent = send_keymap(keyboard);
    // The compositor must have taken the keymap before the first key, or that key is lost.
    if (sent) sent = (*connection)->roundtrip();
    if (!sent) {
      zwp_virtual_keyboard_v1_destroy(keyboard);
      return std::unexpected("the virtual keyboard was refused: " + sent.error());
    }
    connection_ = std::move(*connection);
    keyboard_ = keyboard;
    return {};
  }

  // A standard US keymap: only this keyboard's keys are read through it.
  std::expected<void, std::string> make_keymap() {
    context_.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!context_) return std::unexpected(std::string("xkbcommon could not start"));
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    keymap_.reset(xkb_keymap_new_from_names(context_.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap_) return std::unexpected(std::string("no keymap could be compiled (is xkb-data installed?)"));
    state_.reset(xkb_state_new(keymap_.get()));
    if (!state_) return std::unexpected(std::string("xkbcommon could not start"));
    return {};
  }

  std::expected<void, std::string> send_keymap(zwp_virtual_keyboard_v1* keyboard) {
    std::unique_ptr<char, decltype(&std::free)> text(
        xkb_keymap_get_as_string(keymap_.get(), XKB_KEYMAP_FORMAT_TEXT_V1), &std::free);
    if (!text) return std::unexpected(std::string("the keymap could not be written"));
    const size_t size = std::strlen(text.get()) + 1;  // the terminating NUL belongs to it
    int fd = ::memfd_create("quorix-keymap", MFD_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string("memfd_create: ") + std::strerror(errno));
    size_t written = 0;
    while (written < size) {
      ssize_t n = ::write(fd, text.get() + written, size - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return std::unexpected(std::string("keymap write: ") + std::strerror(errno));
      }
      written += static_cast<size_t>(n);
    }
    zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<std::uint32_t>(size));
    ::close(fd);  // the request has taken its own copy of the descriptor
    return {};
  }

  // The key that types `sym` without a modifier, else one that types it on any level (pressed
  // alone it gives that key's first level, as a keyboard would).
  std::optional<xkb_keycode_t> keycode_of(xkb_keysym_t sym) const {
    std::optional<xkb_keycode_t> any_level;
    const xkb_keycode_t first = xkb_keymap_min_keycode(keymap_.get());
    const xkb_keycode_t last = xkb_keymap_max_keycode(keymap_.get());
    for (xkb_keycode_t code = first; code <= last; ++code) {
      const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap_.get(), code, 0);
      for (xkb_level_index_t level = 0; level < levels; ++level) {
        const xkb_keysym_t* syms = nullptr;
        const int n = xkb_keymap_key_get_syms_by_level(keymap_.get(), code, 0, level, &syms);
        for (int i = 0; i < n; ++i) {
          if (syms[i] != sym) continue;
          if (level == 0) return code;
          if (!any_level) any_level = code;
        }
      }
    }
    return any_level;
  }

  void send_key(xkb_keycode_t code, bool down) {
    // Wayland key codes are evdev codes: the XKB code less 8.
    zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), code - 8,
                                down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    xkb_state_update_key(state_.get(), code, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    zwp_virtual_keyboard_v1_modifiers(keyboard_,
                                      xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_DEPRESSED),
                                      xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_LATCHED),
                                      xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_LOCKED),
                                      xkb_state_serialize_layout(state_.get(), XKB_STATE_LAYOUT_EFFECTIVE));
  }

  void close() {
    if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
    keyboard_ = nullptr;
    if (connection_) wl_display_flush(connection_->display());
    connection_.reset();
    state_.reset();
    keymap_.reset();
    context_.reset();
  }

  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  std::unique_ptr<xkb_context, XkbFree> context_;
  std::unique_ptr<xkb_keymap, XkbFree> keymap_;
  std::unique_ptr<xkb_state, XkbFree> state_;
};

}  // namespace

std::shared_ptr<Keyboard> make_keyboard() { return std::make_shared<VirtualKeyboard>(); }

}  // namespace quorix_app::platform::wayland
