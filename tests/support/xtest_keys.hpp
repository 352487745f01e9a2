#pragma once
// Single key presses and releases on the rig's X server through XTest, for tests that must
// hold a key while something happens (the platform's own poster sends whole chords).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorix_test {

class XTestKeys {
 public:
  XTestKeys() : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("XTestKeys: no X display");
  }
  ~XTestKeys() { XCloseDisplay(display_); }
  XTestKeys(const XTestKeys&) = delete;
  XTestKeys& operator=(const XTestKeys&) = delete;

  void press(const std::string& keysym) { send(keysym, true); }
  void release(const std::string& keysym) { send(keysym, false); }
  // Presses (true) and releases (false) in one go: the server handles them back to back, before
  // any other program can react to the first.
  void together(const std::vector<std::pair<std::string, bool>>& steps) {
    for (const auto& [keysym, down] : steps) XTestFakeKeyEvent(display_, code_of(keysym), down, CurrentTime);
    XSync(display_, False);
  }

 private:
  KeyCode code_of(const std::string& keysym) {
    KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(keysym.c_str()));
    if (code == 0) throw std::runtime_error("XTestKeys: no key for " + keysym);
    return code;
  }
  void send(const std::string& keysym, bool down) {
    XTestFakeKeyEvent(display_, code_of(keysym), down ? True : False, CurrentTime);
    XSync(display_, False);
  }
  Display* display_;
};

}  // namespace quorix_test
