// Keys on X11: XInput 2.2 raw events on the root window for listening (they arrive whatever
// window has the focus and even while a grab is active), passive key grabs for shortcuts,
// XTest for synthetic presses.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "app/platform/keys.hpp"
#include "app/platform/linux/x11/connection.hpp"
#include "app/platform/linux/x11/x11.hpp"
#include "core/text/utf8.hpp"

namespace quorix_app::platform {

std::string fn_standin_keysym() {
  const char* setting = std::getenv("QUORIX_FN_KEY");
  return setting && *setting ? setting : "Menu";
}

namespace {

using namespace std::chrono_literals;
constexpr auto kCallLimit = 3s;

enum class Family { Plain, Shift, Control, Alt, Super };

struct KeyRole {
  const char* name;  // table name, or nullptr
  Family family;
};

// The shared key table's names for X keysyms; "fn" is added from the setting.
std::optional<KeyRole> role_of(KeySym sym, KeySym fn) {
  if (sym == fn) return KeyRole{"fn", Family::Plain};
  switch (sym) {
    case XK_Alt_L:
      return KeyRole{"left_option", Family::Alt};
    case XK_Alt_R:
    case XK_ISO_Level3_Shift:
      return KeyRole{"right_option", Family::Alt};
    case XK_Super_L:
      return KeyRole{"left_command", Family::Super};
    case XK_Super_R:
      return KeyRole{"right_command", Family::Super};
    case XK_Control_L:
      return KeyRole{"left_control", Family::Control};
    case XK_Control_R:
      return KeyRole{"right_control", Family::Control};
    case XK_Shift_L:
      return KeyRole{"left_shift", Family::Shift};
    case XK_Shift_R:
      return KeyRole{"right_shift", Family::Shift};
    case XK_space:
      return KeyRole{"space", Family::Plain};
    case XK_Meta_L:
      return KeyRole{nullptr, Family::Alt};
    case XK_Meta_R:
      return KeyRole{nullptr, Family::Alt};
    default:
      return std::nullopt;
  }
}

// Keysyms that type a character: Latin-1 as themselves, the rest in the Unicode range.
std::string keysym_text(KeySym sym) {
  char32_t cp = 0;
  if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff))
    cp = static_cast<char32_t>(sym);
  else if ((sym & 0xff000000) == 0x01000000)
    cp = static_cast<char32_t>(sym & 0x00ffffff);
  if (cp == 0 || cp > 0x10ffff) return {};
  return quorix_core::text::encode_utf8(cp);
}

std::string keysym_name(KeySym sym) {
  const char* name = sym == NoSymbol ? nullptr : XKeysymToString(sym);
  return name ? name : "";
}

class X11Listener final : public KeyListener {
 public:
  X11Listener(KeyCallback callback, int xi_opcode) : callback_(std::move(callback)), xi_opcode_(xi_opcode) {
    fn_ = XStringToKeysym(fn_standin_keysym().c_str());
  }
  void attach(std::unique_ptr<x11::EventThread> thread) { thread_ = std::move(thread); }
  void on_event(XEvent& event) {
    if (event.xcookie.type != GenericEvent || event.xcookie.extension != xi_opcode_) return;
    Display* display = event.xcookie.display;
    if (!XGetEventData(display, &event.xcookie)) return;
    auto* raw = static_cast<XIRawEvent*>(event.xcookie.data);
    KeyEvent out;
    out.shift = held_[Family::Shift] > 0;
    out.control = held_[Family::Control] > 0;
    out.alt = held_[Family::Alt] > 0;
    out.super = held_[Family::Super] > 0;
    out.code = static_cast<unsigned>(raw->detail);
    bool handled = true;
    switch (event.xcookie.evtype) {
      case XI_RawKeyPress:
      case XI_RawKeyRelease: {
        out.down = event.xcookie.evtype == XI_RawKeyPress;
        KeySym base = XkbKeycodeToKeysym(display, static_cast<KeyCode>(raw->detail), 0, 0);
        KeySym typed = XkbKeycodeToKeysym(display, static_cast<KeyCode>(raw->detail), 0, out.shift ? 1 : 0);
        out.keysym = keysym_name(base);
        out.text = keysym_text(typed == NoSymbol ? base : typed);
        if (auto role = role_of(base, fn_)) {
          if (role->name) out.name = role->name;
          if (role->family != Family::Plain) track(role->family, out.code, out.down);
        }
        break;
      }
      case XI_RawButtonPress:
      case XI_RawButtonRelease:
        out.kind = KeyEvent::Kind::Button;
        out.down = event.xcookie.evtype == XI_RawButtonPress;
        if (raw->detail == 8) out.name = "mouse_back";
        if (raw->detail == 9) out.name = "mouse_forward";
        break;
      default:
        handled = false;
    }
    XFreeEventData(display, &event.xcookie);
    if (handled && callback_) callback_(out);
  }

 private:
  // Counts held keys per family by key code, so a release without its press changes nothing.
  void track(Family family, unsigned code, bool down) {
    bool was = pressed_[code];
    if (down == was) return;
    pressed_[code] = down;
    held_[family] += down ? 1 : -1;
  }

  KeyCallback callback_;
  int xi_opcode_;
  KeySym fn_ = NoSymbol;
  std::unordered_map<unsigned, bool> pressed_;
  std::unordered_map<Family, int> held_;
  std::unique_ptr<x11::EventThread> thread_;  // last: stops before the rest goes
};

struct GrabPlan {
  std::optional<unsigned> key;     // key code of the trigger
  std::optional<unsigned> button;  // or its mouse button
  unsigned modifiers = 0;
};

// Every modifier state that holds `required`: a passive grab matches one state exactly, and the
// combination is to be taken whatever else is held (Caps Lock, Num Lock, AltGr, modifiers no
// shortcut names).
std::vector<unsigned> states_holding(unsigned required) {
  constexpr unsigned kAllModifiers =
      ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;
  std::vector<unsigned> states;
  for (unsigned state = 0; state <= kAllModifiers; ++state)
    if ((state & required) == required) states.push_back(state);
  return states;
}

void ungrab_plan(Display* display, Window root, const GrabPlan& plan) {
  if (plan.key)
    XUngrabKey(display, static_cast<int>(*plan.key), AnyModifier, root);
  else
    XUngrabButton(display, *plan.button, AnyModifier, root);
}

class X11Grab final : public ShortcutGrab {
 public:
  explicit X11Grab(GrabPlan plan) : plan_(plan) {}
  // The connection goes to the thread once the grab is in place; from then on the grab is
  // listed for release_active_grab.
  void attach(std::unique_ptr<x11::EventThread> thread) {
    thread_ = std::move(thread);
    std::lock_guard lock(registry_mutex());
    registry().push_back(this);
  }
  // Released and synced before the connection closes, so input that follows is no longer caught.
  ~X11Grab() override {
    {
      std::lock_guard lock(registry_mutex());
      std::erase(registry(), this);
    }
    Display* display = thread_->connection().display();
    Window root = thread_->connection().root();
    thread_->run(
        [display, root, plan = plan_] {
          ungrab_plan(display, root, plan);
          XSync(display, False);
        },
        kCallLimit);
  }

  // A passive key grab turns into a grab of the whole keyboard when its key goes down, and the
  // server ends it when that key comes up; every key event in between is ours.
  void on_event(const XEvent& event) {
    if (!plan_.key || (event.type != KeyPress && event.type != KeyRelease)) return;
    if (event.xkey.keycode == *plan_.key) active_ = event.type == KeyPress;
  }

  // Every key grab's connection lets go, whether or not its thread has seen the press yet (an
  // ungrab by a connection that holds nothing does nothing).
  // The connections let go side by side: the release is on the way of every insertion.
  static bool release_all() {
    std::lock_guard lock(registry_mutex());
    std::vector<std::future<void>> ungrabs;
    bool released = false;
    for (X11Grab* grab : registry()) {
      if (!grab->plan_.key) continue;
      Display* display = grab->thread_->connection().display();
      ungrabs.push_back(grab->thread_->post([display] {
        XUngrabKeyboard(display, CurrentTime);
        XSync(display, False);
      }));
      released |= grab->active_.exchange(false);
    }
    const auto deadline = std::chrono::steady_clock::now() + kCallLimit;
    for (auto& ungrab : ungrabs) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      x11::EventThread::wait_ran(ungrab, std::max(left, std::chrono::milliseconds(0)));
    }
    return released;
  }

 private:
  static std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<X11Grab*>& registry() {
    static std::vector<X11Grab*> grabs;
    return grabs;
  }

  GrabPlan plan_;
  std::atomic<bool> active_{false};
  std::unique_ptr<x11::EventThread> thread_;  // last: stops before the rest goes
};

std::expected<GrabPlan, std::string> plan_grab(Display* display, const std::vector<std::string>& keys) {
  if (keys.empty()) return std::unexpected(std::string("empty shortcut"));
  struct Part {
    std::string name;
    unsigned mask = 0;  // modifier mask it contributes; 0 for a plain key
    KeySym sym = NoSymbol;
    unsigned button = 0;
  };
  static const std::unordered_map<std::string, std::pair<KeySym, unsigned>> kKeys{
      {"left_option", {XK_Alt_L, Mod1Mask}},
      {"right_option", {XK_Alt_R, Mod1Mask}},
      {"left_command", {XK_Super_L, Mod4Mask}},
      {"right_command", {XK_Super_R, Mod4Mask}},
      {"left_control", {XK_Control_L, ControlMask}},
      {"right_control", {XK_Control_R, ControlMask}},
      {"left_shift", {XK_Shift_L, ShiftMask}},
      {"right_shift", {XK_Shift_R, ShiftMask}},
      {"space", {XK_space, 0}}};
  std::vector<Part> parts;
  for (const auto& name : keys) {
    Part part{name};
    if (name == "fn") {
      part.sym = XStringToKeysym(fn_standin_keysym().c_str());
    } else if (name == "mouse_back" || name == "mouse_forward") {
      part.button = name == "mouse_back" ? 8 : 9;
    } else if (auto it = kKeys.find(name); it != kKeys.end()) {
      part.sym = it->second.first;
      part.mask = it->second.second;
    } else {
      return std::unexpected("unknown key name: " + name);
    }
    parts.push_back(part);
  }
  // The trigger is the plain key or button; a shortcut of modifiers only is triggered by its last.
  size_t trigger = parts.size() - 1;
  for (size_t i = 0; i < parts.size(); ++i)
    if (parts[i].mask == 0) trigger = i;
  GrabPlan plan;
  for (size_t i = 0; i < parts.size(); ++i)
    if (i != trigger) plan.modifiers |= parts[i].mask;
  const Part& t = parts[trigger];
  if (t.button) {
    plan.button = t.button;
  } else {
    KeyCode code = XKeysymToKeycode(display, t.sym);
    if (code == 0) return std::unexpected("key " + t.name + " is not on this keyboard");
    plan.key = code;
  }
  return plan;
}

// The keys bound to a modifier that are down now.
std::vector<KeyCode> held_modifiers(Display* display) {
  std::vector<KeyCode> held;
  char keys[32] = {};
  XQueryKeymap(display, keys);
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return held;
  for (int i = 0; i < 8 * map->max_keypermod; ++i) {
    const KeyCode code = map->modifiermap[i];
    if (code == 0 || !(keys[code / 8] & (1 << (code % 8)))) continue;
    if (std::find(held.begin(), held.end(), code) == held.end()) held.push_back(code);
  }
  XFreeModifiermap(map);
  return held;
}

class X11Keyboard final : public Keyboard {
 public:
  std::expected<std::unique_ptr<KeyListener>, std::string> listen(KeyCallback callback) override {
    auto connection = x11::Connection::open();
    if (!connection) return std::unexpected(connection.error());
    Display* display = (*connection)->display();
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error))
      return std::unexpected(std::string("the X server has no XInput extension"));
    int major = 2, minor = 2;
    if (XIQueryVersion(display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2))
      return std::unexpected(std::string("the X server lacks XInput 2.2"));
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    (*connection)->trap_errors();
    XISelectEvents(display, (*connection)->root(), &mask, 1);
    if (int code = (*connection)->take_error())
      return std::unexpected("selecting raw key events failed: X error " + std::to_string(code));
    auto listener = std::make_unique<X11Listener>(std::move(callback), opcode);
    auto* raw = listener.get();
    listener->attach(
        std::make_unique<x11::EventThread>(std::move(*connection), [raw](XEvent& e) { raw->on_event(e); }));
    return listener;
  }

  std::expected<std::unique_ptr<ShortcutGrab>, std::string> grab(
      const std::vector<std::string>& keys) override {
    auto connection = x11::Connection::open();
    if (!connection) return std::unexpected(connection.error());
    auto& c = **connection;
    auto plan = plan_grab(c.display(), keys);
    if (!plan) return std::unexpected(plan.error());
    auto take = [&c, &plan](unsigned state) {
      if (plan->key)
        XGrabKey(c.display(), static_cast<int>(*plan->key), state, c.root(), False, GrabModeAsync,
                 GrabModeAsync);
      else
        XGrabButton(c.display(), *plan->button, state, c.root(), False, ButtonPressMask | ButtonReleaseMask,
                    GrabModeAsync, GrabModeAsync, None, None);
    };
    const auto states = states_holding(plan->modifiers);
    c.trap_errors();
    for (unsigned state : states) take(state);
    if (c.take_error() != 0) {
      // Some state is another program's (a desktop shortcut on the same key with more
      // modifiers): only the combination itself (the first state) must be ours, the others are
      // taken one by one where they are free.
      ungrab_plan(c.display(), c.root(), *plan);
      c.trap_errors();
      take(states.front());
      if (int code = c.take_error()) {
        ungrab_plan(c.display(), c.root(), *plan);
        XSync(c.display(), False);
        return std::unexpected(code == BadAccess
                                   ? std::string("shortcut already taken by another program")
                                   : "grabbing the shortcut failed: X error " + std::to_string(code));
      }
      for (auto state = states.begin() + 1; state != states.end(); ++state) {
        take(*state);
        (void)c.take_error();
      }
    }
    // The grabbed events come to this connection; a thread reads them, following only whether
    // the grab holds the keyboard.
    auto taken = std::make_unique<X11Grab>(*plan);
    auto* raw = taken.get();
    taken->attach(
        std::make_unique<x11::EventThread>(std::move(*connection), [raw](XEvent& e) { raw->on_event(e); }));
    return taken;
  }

  bool release_active_grab() override { return X11Grab::release_all(); }

  std::expected<void, std::string> post_chord(const std::vector<std::string>& keysyms) override {
    std::lock_guard lock(mutex_);
    if (!poster_ || poster_->dead()) {
      poster_.reset();
      auto connection = x11::Connection::open();
      if (!connection) return std::unexpected(connection.error());
      int event = 0, error = 0, major = 0, minor = 0;
      if (!XTestQueryExtension((*connection)->display(), &event, &error, &major, &minor))
        return std::unexpected(std::string("the X server has no XTEST extension"));
      poster_ = std::move(*connection);
    }
    Display* display = poster_->display();
    std::vector<KeyCode> codes;
    for (const auto& name : keysyms) {
      KeySym sym = XStringToKeysym(name.c_str());
      if (sym == NoSymbol) return std::unexpected("unknown key: " + name);
      KeyCode code = XKeysymToKeycode(display, sym);
      if (code == 0) return std::unexpected("key " + name + " is not on this keyboard");
      codes.push_back(code);
    }
    poster_->trap_errors();
    // A modifier still held (the Shift of a translation shortcut that has just ended it) would
    // join the chord and make Ctrl+V another command: let go of it first. It is not pressed
    // again, as the user is letting go of the shortcut anyway.
    for (KeyCode held : held_modifiers(display))
      if (std::find(codes.begin(), codes.end(), held) == codes.end())
        XTestFakeKeyEvent(display, held, False, CurrentTime);
    for (KeyCode code : codes) XTestFakeKeyEvent(display, code, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it)
      XTestFakeKeyEvent(display, *it, False, CurrentTime);
    if (int code = poster_->take_error())
      return std::unexpected("posting keys failed: X error " + std::to_string(code));
    if (poster_->dead())
      return std::unexpected(std::string(kDesktopNotAvailable) + ": the X server went away");
    return {};
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<x11::Connection> poster_;
};

}  // namespace

std::shared_ptr<Keyboard> x11::make_keyboard() { return std::make_shared<X11Keyboard>(); }

}  // namespace quorix_app::platform
