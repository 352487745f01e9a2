#include "tests/support/x_toplevels.hpp"

// Before Xlib, whose macros (None, Bool, Status) would break the headers it brings in.
#include "tests/support/bounded_wait.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

namespace quorix_test {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr open_display() {
  DisplayPtr d(XOpenDisplay(nullptr));
  if (!d) throw std::runtime_error("no X display");
  return d;
}

// A property's items (format 32 comes back as longs), none when it is absent.
template <typename Item>
std::optional<std::vector<Item>> property(Display* d, Window w, const char* name, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, type, &actual, &format, &count,
                         &after, &data) != Success ||
      !data)
    return std::nullopt;
  std::vector<Item> items(reinterpret_cast<Item*>(data), reinterpret_cast<Item*>(data) + count);
  XFree(data);
  return items;
}

XToplevel read(Display* d, Window w) {
  XToplevel t;
  t.id = w;
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint)) {
    t.instance = hint.res_name ? hint.res_name : "";
    t.klass = hint.res_class ? hint.res_class : "";
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  if (auto name = property<char>(d, w, "_NET_WM_NAME", XInternAtom(d, "UTF8_STRING", False)))
    t.name.assign(name->begin(), name->end());
  if (auto role = property<char>(d, w, "WM_WINDOW_ROLE", XA_STRING))
    t.role.assign(role->begin(), role->end());
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(d, w, &attrs)) {
    t.x = attrs.x;
    t.y = attrs.y;
    t.width = attrs.width;
    t.height = attrs.height;
    t.mapped = attrs.map_state == IsViewable;
  }
  if (auto states = property<long>(d, w, "_NET_WM_STATE", XA_ATOM))
    for (long a : *states)
      if (char* n = XGetAtomName(d, static_cast<Atom>(a))) {
        t.states.emplace_back(n);
        XFree(n);
      }
  if (auto types = property<long>(d, w, "_NET_WM_WINDOW_TYPE", XA_ATOM))
    for (long a : *types)
      if (char* n = XGetAtomName(d, static_cast<Atom>(a))) {
        t.types.emplace_back(n);
        XFree(n);
      }
  if (XWMHints* h = XGetWMHints(d, w)) {
    if (h->flags & InputHint) t.accepts_input = h->input != 0;
    XFree(h);
  }
  if (auto motif = property<long>(d, w, "_MOTIF_WM_HINTS", AnyPropertyType); motif && motif->size() >= 3)
    if ((*motif)[0] & 2) t.motif_decorations = (*motif)[2];
  return t;
}

}  // namespace

bool XToplevel::has_state(const std::string& atom) const {
  for (const auto& s : states)
    if (s == atom) return true;
  return false;
}

std::vector<XToplevel> toplevels_of(const std::string& instance) {
  auto d = open_display();
  Window root = DefaultRootWindow(d.get()), parent = 0, *children = nullptr;
  unsigned int count = 0;
  std::vector<XToplevel> found;
  if (!XQueryTree(d.get(), root, &root, &parent, &children, &count)) return found;
  for (unsigned int i = 0; i < count; ++i) {
    auto t = read(d.get(), children[i]);
    if (t.instance == instance) found.push_back(std::move(t));
    if (!t.instance.empty()) continue;
    // A window manager's frame (XWayland's, say): the client's window is inside it.
    Window frame_root = 0, frame_parent = 0, *inside = nullptr;
    unsigned int inside_count = 0;
    if (!XQueryTree(d.get(), children[i], &frame_root, &frame_parent, &inside, &inside_count)) continue;
    for (unsigned int j = 0; j < inside_count; ++j) {
      auto client = read(d.get(), inside[j]);
      if (client.instance != instance) continue;
      Window below = 0;
      XTranslateCoordinates(d.get(), inside[j], root, 0, 0, &client.x, &client.y, &below);
      found.push_back(std::move(client));
    }
    if (inside) XFree(inside);
  }
  if (children) XFree(children);
  return found;
}

std::optional<XToplevel> toplevel_with_role(const std::string& instance, const std::string& role) {
  for (auto& t : toplevels_of(instance))
    if (t.role == role) return t;
  return std::nullopt;
}

std::optional<XToplevel> wait_toplevel(const std::string& instance, const std::string& role,
                                       const std::function<bool(const XToplevel&)>& accept,
                                       std::chrono::milliseconds limit) {
  std::optional<XToplevel> last;
  // The X server sends no event to a client that does not own the window; its properties are read.
  quorix_test::poll_until(
      [&] {
        last = toplevel_with_role(instance, role);
        return last && accept(*last);
      },
      limit, std::chrono::milliseconds(20));
  return last;
}

unsigned long input_focus() {
  auto d = open_display();
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d.get(), &focus, &revert);
  return focus;
}

std::size_t distinct_colours(int x, int y, int width, int height) {
  auto d = open_display();
  // Only the part on the screen: the server refuses a read beyond it (BadMatch), and Xlib's
  // default handler then ends this process. A window still being placed may reach past it.
  const int screen_width = DisplayWidth(d.get(), DefaultScreen(d.get()));
  const int screen_height = DisplayHeight(d.get(), DefaultScreen(d.get()));
  const int left = std::max(x, 0), top = std::max(y, 0);
  width = std::min(x + width, screen_width) - left;
  height = std::min(y + height, screen_height) - top;
  if (width <= 0 || height <= 0) return 0;
  XImage* image = XGetImage(d.get(), DefaultRootWindow(d.get()), left, top, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!image) return 0;
  std::set<unsigned long> colours;
  for (int row = 0; row < height; ++row) {
    // Whole rows of 32-bit pixels, read straight from the image's memory.
    const auto* line = reinterpret_cast<const std::uint32_t*>(image->data + row * image->bytes_per_line);
    for (int col = 0; col < width; ++col) colours.insert(line[col] & 0xffffff);
  }
  XDestroyImage(image);
  return colours.size();
}

struct MapWatch::Impl {
  DisplayPtr display = open_display();
  Window window = 0;
  int x = 0, y = 0;
};

MapWatch::MapWatch(unsigned long window) : impl_(std::make_unique<Impl>()) {
  Display* d = impl_->display.get();
  impl_->window = window;
  // Listening first: a move between the look below and the first event arrives as an event.
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(d, window, &attrs)) throw std::runtime_error("MapWatch: no such window");
  impl_->x = attrs.x;
  impl_->y = attrs.y;
}

MapWatch::~MapWatch() = default;

std::optional<std::pair<int, int>> MapWatch::next_map(std::chrono::milliseconds limit) {
  Display* d = impl_->display.get();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (XPending(d) > 0) {
      XEvent event{};
      XNextEvent(d, &event);
      if (event.type == ConfigureNotify && event.xconfigure.window == impl_->window) {
        impl_->x = event.xconfigure.x;
        impl_->y = event.xconfigure.y;
      } else if (event.type == MapNotify && event.xmap.window == impl_->window) {
        return std::pair{impl_->x, impl_->y};
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

void move_toplevel(unsigned long window, int x, int y) {
  auto d = open_display();
  XMoveWindow(d.get(), window, x, y);
  XSync(d.get(), False);
}

void set_work_area(int x, int y, int width, int height) {
  auto d = open_display();
  const long area[4] = {x, y, width, height};
  XChangeProperty(d.get(), DefaultRootWindow(d.get()), XInternAtom(d.get(), "_NET_WORKAREA", False),
                  XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(area), 4);
  XSync(d.get(), False);
}

void pointer_move(int x, int y) {
  auto d = open_display();
  XTestFakeMotionEvent(d.get(), -1, x, y, CurrentTime);
  XSync(d.get(), False);
}

void pointer_button(unsigned int button, bool pressed) {
  auto d = open_display();
  XTestFakeButtonEvent(d.get(), button, pressed ? True : False, CurrentTime);
  XSync(d.get(), False);
}

struct FocusTakingWindow::Impl {
  Display* display = nullptr;
  Window window = 0;
};

FocusTakingWindow::FocusTakingWindow() : impl_(std::make_unique<Impl>()) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  impl_->display = display;
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, 0);
  impl_->window = window;
  XClassHint hint{const_cast<char*>("other"), const_cast<char*>("Other")};
  XSetClassHint(display, window, &hint);
  long pid = getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
  XMapRaised(display, window);
  (void)poll_until(
      [&] {
        XWindowAttributes attrs{};
        return !XGetWindowAttributes(display, window, &attrs) || attrs.map_state == IsViewable;
      },
      std::chrono::seconds(5));
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
}

FocusTakingWindow::~FocusTakingWindow() {
  if (!impl_->display) return;
  XDestroyWindow(impl_->display, impl_->window);
  XCloseDisplay(impl_->display);
}

bool FocusTakingWindow::open() const { return impl_->display != nullptr; }

}  // namespace quorix_test
