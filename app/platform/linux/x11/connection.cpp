#include "app/platform/linux/x11/connection.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <unordered_map>

#include "app/platform/keys.hpp"

namespace quorix_app::platform::x11 {

// Xlib's default handlers end the process; these keep it running and tell the connection.
struct Handlers {
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::unordered_map<Display*, Connection*>& live() {
    static std::unordered_map<Display*, Connection*> map;
    return map;
  }
  static int on_error(Display* display, XErrorEvent* event) {
    std::lock_guard lock(mutex());
    if (auto it = live().find(display); it != live().end()) {
      int expected = 0;
      it->second->error_.compare_exchange_strong(expected, event->error_code);
    }
    return 0;
  }
  static int on_io_error(Display* display) {
    mark_dead(display);
    return 0;
  }
  static void on_io_exit(Display* display, void*) { mark_dead(display); }
  static void mark_dead(Display* display) {
    std::lock_guard lock(mutex());
    if (auto it = live().find(display); it != live().end()) it->second->dead_ = true;
  }
};

std::expected<std::unique_ptr<Connection>, std::string> Connection::open() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return std::unexpected(std::string(kDesktopNotAvailable) +
                           (wayland && *wayland ? ": DISPLAY is not set (a Wayland session without XWayland)"
                                                : ": DISPLAY is not set"));
  }
  static std::once_flag installed;
  std::call_once(installed, [] {
    XSetErrorHandler(&Handlers::on_error);
    XSetIOErrorHandler(&Handlers::on_io_error);
  });
  Display* display = XOpenDisplay(name);
  if (!display) return std::unexpected(std::string(kDesktopNotAvailable) + ": cannot open display " + name);
  XSetIOErrorExitHandler(display, &Handlers::on_io_exit, nullptr);
  std::unique_ptr<Connection> connection(new Connection(display));
  std::lock_guard lock(Handlers::mutex());
  Handlers::live()[display] = connection.get();
  return connection;
}

Connection::~Connection() {
  {
    std::lock_guard lock(Handlers::mutex());
    Handlers::live().erase(display_);
  }
  XCloseDisplay(display_);
}

Atom Connection::atom(const char* name) const {
  std::lock_guard lock(atoms_mutex_);
  auto [at, added] = atoms_.try_emplace(name, None);
  if (added || at->second == None) at->second = XInternAtom(display_, name, False);
  return at->second;
}

void Connection::trap_errors() {
  XSync(display_, False);
  error_ = 0;
}

int Connection::take_error() {
  XSync(display_, False);
  return error_.exchange(0);
}

EventThread::EventThread(std::unique_ptr<Connection> connection, EventHandler on_event)
    : connection_(std::move(connection)), on_event_(std::move(on_event)) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { loop(); });
}

EventThread::~EventThread() {
  stop_ = true;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(wake_fd_);
}

std::future<void> EventThread::post(std::function<void()> task) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  {
    std::lock_guard lock(mutex_);
    if (stop_ || connection_->dead()) return {};
    tasks_.push_back([task = std::move(task), done] {
      task();
      done->set_value();
    });
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  return finished;
}

bool EventThread::wait_ran(std::future<void>& ran, std::chrono::milliseconds limit) {
  if (!ran.valid() || ran.wait_for(limit) != std::future_status::ready) return false;
  try {
    ran.get();
    return true;
  } catch (const std::future_error&) {  // dropped unrun: the server went away
    return false;
  }
}

bool EventThread::run(std::function<void()> task, std::chrono::milliseconds limit) {
  auto finished = post(std::move(task));
  return wait_ran(finished, limit);
}

void EventThread::loop() {
  Display* display = connection_->display();
  while (!stop_ && !connection_->dead()) {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) break;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
    while (!connection_->dead() && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      on_event_(event);
    }
    if (connection_->dead()) break;
    pollfd fds[2] = {{connection_->fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
    }
  }
  // Tasks that arrive now find the connection gone and time out in run(); drop the rest.
  std::lock_guard lock(mutex_);
  tasks_.clear();
}

std::string window_property(Display* display, Window window, Atom property, Atom type, int* format,
                            Atom* actual_type_out) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(display, window, property, 0, 1 << 20, False, type, &actual_type, &actual_format,
                         &items, &after, &data) == Success &&
      data) {
    size_t unit = actual_format == 32 ? sizeof(long) : static_cast<size_t>(actual_format / 8);
    out.assign(reinterpret_cast<const char*>(data), items * unit);
  }
  if (data) XFree(data);
  if (format) *format = actual_format;
  if (actual_type_out) *actual_type_out = actual_type;
  return out;
}

bool window_class(Display* display, Window window, std::string& instance, std::string& klass) {
  XClassHint hint{};
  if (!XGetClassHint(display, window, &hint)) return false;
  instance = hint.res_name ? hint.res_name : "";
  klass = hint.res_class ? hint.res_class : "";
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return true;
}

Window toplevel_of(Display* display, Window window) {
  Window root = DefaultRootWindow(display);
  for (int depth = 0; window != None && window != root && depth < 64; ++depth) {
    Window r = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &r, &parent, &children, &count)) return None;
    if (children) XFree(children);
    if (parent == root) return window;
    window = parent;
  }
  return None;
}

Window client_of(Display* display, Window toplevel) {
  std::string instance, klass;
  if (window_class(display, toplevel, instance, klass)) return toplevel;
  Window r = None, parent = None, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, toplevel, &r, &parent, &children, &count)) return toplevel;
  Window found = toplevel;
  for (unsigned i = 0; i < count; ++i) {
    if (window_class(display, children[i], instance, klass)) {
      found = children[i];
      break;
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace quorix_app::platform::x11
