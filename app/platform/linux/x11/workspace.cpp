// The X11 desktop: the focused application (EWMH where a window manager runs, the input focus
// where none does), activation, monitors, the pointer and window images.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "app/platform/display.hpp"
#include "app/platform/keys.hpp"
#include "app/platform/linux/x11/connection.hpp"
#include "app/platform/linux/x11/x11.hpp"
#include "app/platform/screen.hpp"
#include "app/platform/workspace.hpp"

namespace quorix_app::platform {
namespace {

using x11::Connection;

unsigned long first_long(const std::string& bytes) {
  if (bytes.size() < sizeof(long)) return 0;
  unsigned long value;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

std::string window_title(Connection& c, Window window) {
  std::string title =
      x11::window_property(c.display(), window, c.atom("_NET_WM_NAME"), c.atom("UTF8_STRING"));
  if (!title.empty()) return title;
  return x11::window_property(c.display(), window, XA_WM_NAME, AnyPropertyType);
}

int window_pid(Connection& c, Window window) {
  return static_cast<int>(
      first_long(x11::window_property(c.display(), window, c.atom("_NET_WM_PID"), XA_CARDINAL)));
}

// The client windows of the top levels: the window manager's list where there is one.
std::vector<Window> client_windows(Connection& c) {
  std::vector<Window> out;
  std::string list = x11::window_property(c.display(), c.root(), c.atom("_NET_CLIENT_LIST"), XA_WINDOW);
  for (size_t i = 0; i + sizeof(long) <= list.size(); i += sizeof(long)) {
    unsigned long w;
    std::memcpy(&w, list.data() + i, sizeof w);
    out.push_back(w);
  }
  if (!out.empty()) return out;
  Window r = None, parent = None, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(c.display(), c.root(), &r, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attrs;
      if (XGetWindowAttributes(c.display(), children[i], &attrs) && attrs.map_state == IsViewable)
        out.push_back(x11::client_of(c.display(), children[i]));
    }
  }
  if (children) XFree(children);
  return out;
}

bool window_manager_running(Connection& c) {
  return first_long(
             x11::window_property(c.display(), c.root(), c.atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW)) != 0;
}

class X11Workspace final : public Workspace {
 public:
  std::expected<std::optional<AppInfo>, std::string> frontmost_app() override {
    return shared_.with([](Connection& c) -> std::expected<std::optional<AppInfo>, std::string> {
      Window focus =
          first_long(x11::window_property(c.display(), c.root(), c.atom("_NET_ACTIVE_WINDOW"), XA_WINDOW));
      if (focus == None) {
        int revert = 0;
        XGetInputFocus(c.display(), &focus, &revert);
      }
      if (focus == None || focus == PointerRoot || focus == c.root()) return std::nullopt;
      c.trap_errors();
      Window top = x11::toplevel_of(c.display(), focus);
      if (top == None) return std::nullopt;
      Window client = x11::client_of(c.display(), top);
      AppInfo app;
      std::string instance;
      x11::window_class(c.display(), client, instance, app.app_id);
      app.name = app.app_id.empty() ? instance : app.app_id;
      app.pid = window_pid(c, client);
      app.window = client;
      app.window_title = window_title(c, client);
      if (c.take_error()) return std::nullopt;  // the window went away while being read
      return app;
    });
  }

  std::expected<void, std::string> activate(int pid, const std::string& app_id) override {
    return shared_.with([&](Connection& c) -> std::expected<void, std::string> {
      Window target = None;
      auto clients = client_windows(c);
      for (Window w : clients)
        if (pid > 0 && window_pid(c, w) == pid) target = w;
      for (size_t i = 0; target == None && !app_id.empty() && i < clients.size(); ++i) {
        std::string instance, klass;
        if (x11::window_class(c.display(), clients[i], instance, klass) && klass == app_id)
          target = clients[i];
      }
      if (target == None) return std::unexpected(std::string("no window of that application"));
      c.trap_errors();
      if (window_manager_running(c)) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = target;
        event.xclient.message_type = c.atom("_NET_ACTIVE_WINDOW");
        event.xclient.format = 32;
        event.xclient.data.l[0] = 1;  // from an application
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(c.display(), c.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
      } else {
        XRaiseWindow(c.display(), x11::toplevel_of(c.display(), target));
        XSetInputFocus(c.display(), target, RevertToParent, CurrentTime);
      }
      if (int code = c.take_error())
        return std::unexpected("activating the window failed: X error " + std::to_string(code));
      return {};
    });
  }

  // A window manager names the active window on the root; without one the input focus moves
  // between the top levels, and each top level hears when the focus enters it or a window
  // within it (the root hears when the focus goes nowhere). Nothing wakes while the focus stays.
  std::shared_ptr<void> watch_focus(std::function<void()> changed) override {
    auto opened = Connection::open();
    if (!opened) return nullptr;
    Connection& c = **opened;
    Display* display = c.display();
    const Atom active = c.atom("_NET_ACTIVE_WINDOW");
    c.trap_errors();
    XSelectInput(display, c.root(), PropertyChangeMask | FocusChangeMask | SubstructureNotifyMask);
    Window r = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, c.root(), &r, &parent, &children, &count))
      for (unsigned i = 0; i < count; ++i) XSelectInput(display, children[i], FocusChangeMask);
    if (children) XFree(children);
    (void)c.take_error();  // a top level that went while being listed
    return std::make_shared<x11::EventThread>(
        std::move(*opened), [display, active, changed = std::move(changed)](XEvent& event) {
          if (event.type == CreateNotify)
            XSelectInput(display, event.xcreatewindow.window, FocusChangeMask);
          else if (event.type == FocusIn || (event.type == PropertyNotify && event.xproperty.atom == active))
            changed();
        });
  }

 private:
  x11::SharedConnection shared_;
};

class X11Display final : public DisplayProvider {
 public:
  std::expected<std::vector<Monitor>, std::string> monitors() override {
    return shared_.with([](Connection& c) -> std::expected<std::vector<Monitor>, std::string> {
      double scale = 1.0;
      if (const char* resources = XResourceManagerString(c.display())) {
        std::string text(resources);
        if (auto at = text.find("Xft.dpi:"); at != std::string::npos) {
          double dpi = std::atof(text.c_str() + at + 8);
          if (dpi >= 48 && dpi <= 480) scale = dpi / 96.0;
        }
      }
      // The window manager's work area (desktop 0), where it publishes one.
      std::optional<Rect> work;
      std::string area = x11::window_property(c.display(), c.root(), c.atom("_NET_WORKAREA"), XA_CARDINAL);
      if (area.size() >= 4 * sizeof(long)) {
        long v[4];
        std::memcpy(v, area.data(), sizeof v);
        work = Rect{double(v[0]), double(v[1]), double(v[2]), double(v[3])};
      }
      std::vector<Monitor> out;
      int count = 0;
      XRRMonitorInfo* info = XRRGetMonitors(c.display(), c.root(), True, &count);
      for (int i = 0; info && i < count; ++i) {
        Rect frame{double(info[i].x), double(info[i].y), double(info[i].width), double(info[i].height)};
        out.push_back({frame, frame, scale});
      }
      if (info) XRRFreeMonitors(info);
      if (out.empty()) {
        Screen* screen = DefaultScreenOfDisplay(c.display());
        Rect frame{0, 0, double(WidthOfScreen(screen)), double(HeightOfScreen(screen))};
        out.push_back({frame, frame, scale});
      }
      if (work) {
        for (auto& m : out) {
          double x0 = std::max(m.frame.x, work->x), y0 = std::max(m.frame.y, work->y);
          double x1 = std::min(m.frame.x + m.frame.width, work->x + work->width);
          double y1 = std::min(m.frame.y + m.frame.height, work->y + work->height);
          if (x1 > x0 && y1 > y0) m.work_area = Rect{x0, y0, x1 - x0, y1 - y0};
        }
      }
      return out;
    });
  }

  std::expected<Point, std::string> cursor_position() override {
    return shared_.with([](Connection& c) -> std::expected<Point, std::string> {
      Window root_return = None, child = None;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      if (!XQueryPointer(c.display(), c.root(), &root_return, &child, &rx, &ry, &wx, &wy, &mask))
        return std::unexpected(std::string("the pointer is on another screen"));
      return Point{double(rx), double(ry)};
    });
  }

 private:
  x11::SharedConnection shared_;
};

// Copies an XImage into BGRA rows; whole rows at once for the usual 32-bit little-endian layout.
Image to_bgra(XImage* ximage) {
  Image image;
  image.width = static_cast<uint32_t>(ximage->width);
  image.height = static_cast<uint32_t>(ximage->height);
  image.bgra.resize(size_t(image.width) * image.height * 4);
  const size_t row = size_t(image.width) * 4;
  if (ximage->bits_per_pixel == 32 && ximage->byte_order == LSBFirst && ximage->red_mask == 0xff0000 &&
      ximage->green_mask == 0xff00 && ximage->blue_mask == 0xff) {
    for (uint32_t y = 0; y < image.height; ++y)
      std::memcpy(image.bgra.data() + y * row, ximage->data + size_t(y) * size_t(ximage->bytes_per_line),
                  row);
    for (size_t i = 3; i < image.bgra.size(); i += 4) image.bgra[i] = 0xff;
    return image;
  }
  // Other visuals (16-bit displays): rare enough for the slow path.
  for (uint32_t y = 0; y < image.height; ++y)
    for (uint32_t x = 0; x < image.width; ++x) {
      unsigned long p = XGetPixel(ximage, int(x), int(y));
      auto channel = [p](unsigned long mask) -> uint8_t {
        if (!mask) return 0;
        int shift = __builtin_ctzl(mask);
        unsigned long max = mask >> shift;
        return static_cast<uint8_t>(((p & mask) >> shift) * 255 / max);
      };
      uint8_t* px = image.bgra.data() + y * row + x * 4;
      px[0] = channel(ximage->blue_mask);
      px[1] = channel(ximage->green_mask);
      px[2] = channel(ximage->red_mask);
      px[3] = 0xff;
    }
  return image;
}

std::expected<Image, std::string> grab(Connection& c, Window window, int x, int y, unsigned w, unsigned h) {
  if (w == 0 || h == 0) return std::unexpected(std::string("empty region"));
  c.trap_errors();
  XImage* ximage = XGetImage(c.display(), window, x, y, w, h, AllPlanes, ZPixmap);
  int error = c.take_error();
  if (!ximage)
    return std::unexpected("window image not available" +
                           (error ? ": X error " + std::to_string(error) : std::string()));
  Image image = to_bgra(ximage);
  XDestroyImage(ximage);
  return image;
}

class X11ScreenCapture final : public ScreenCapture {
 public:
  std::expected<Image, std::string> window_image(unsigned long window) override {
    return shared_.with([window](Connection& c) -> std::expected<Image, std::string> {
      XWindowAttributes attrs{};
      c.trap_errors();
      bool known = XGetWindowAttributes(c.display(), window, &attrs) && !c.take_error();
      if (!known) return std::unexpected(std::string("no such window"));
      if (attrs.map_state != IsViewable) return std::unexpected(std::string("the window is not on screen"));
      return grab(c, window, 0, 0, unsigned(attrs.width), unsigned(attrs.height));
    });
  }

  std::expected<Image, std::string> screen_image(const Rect& region) override {
    return shared_.with([region](Connection& c) -> std::expected<Image, std::string> {
      Screen* screen = DefaultScreenOfDisplay(c.display());
      double x0 = std::max(0.0, region.x), y0 = std::max(0.0, region.y);
      double x1 = std::min(double(WidthOfScreen(screen)), region.x + region.width);
      double y1 = std::min(double(HeightOfScreen(screen)), region.y + region.height);
      if (x1 <= x0 || y1 <= y0) return std::unexpected(std::string("empty region"));
      return grab(c, c.root(), int(x0), int(y0), unsigned(x1 - x0), unsigned(y1 - y0));
    });
  }

 private:
  x11::SharedConnection shared_;
};

}  // namespace

std::shared_ptr<Workspace> x11::make_workspace() { return std::make_shared<X11Workspace>(); }
std::shared_ptr<ScreenCapture> x11::make_screen_capture() { return std::make_shared<X11ScreenCapture>(); }
std::unique_ptr<DisplayProvider> x11::make_display_provider() { return std::make_unique<X11Display>(); }

}  // namespace quorix_app::platform
