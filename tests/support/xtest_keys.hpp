#pragma once
// Single key presses and releases on the rig's X server through XTest, for tests that must
// hold a key while something happens (the platform's own poster sends whole chords).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <stdexcept>
#include <string>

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

 private:
  void send(const std::string& keysym, bool down) {
    KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(keysym.c_str()));
    if (code == 0) throw std::runtime_error("XTestKeys: no key for " + keysym);
    XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
    XSync(display_, False);
  }
  Display* display_;
};

}  // namespace quorix_test
