#pragma once
// One X connection, opened with error handlers that never end the process: protocol errors are
// recorded for the connection that caused them, and a lost server marks the connection dead.
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace quorix_app::platform::x11 {

class Connection {
 public:
  // DISPLAY decides; an absent or unreachable display gives kDesktopNotAvailable with the reason.
  static std::expected<std::unique_ptr<Connection>, std::string> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  int fd() const { return ConnectionNumber(display_); }
  bool dead() const { return dead_; }
  // An atom never changes while the server runs: each name is asked for once per connection.
  Atom atom(const char* name) const;

  // Starts recording protocol errors of this connection; `take_error` syncs with the server and
  // returns the first error code seen since (0 for none).
  void trap_errors();
  int take_error();

 private:
  explicit Connection(Display* display) : display_(display) {}
  friend struct Handlers;
  Display* display_;
  std::atomic<bool> dead_{false};
  std::atomic<int> error_{0};
  mutable std::mutex atoms_mutex_;
  mutable std::unordered_map<std::string, Atom> atoms_;
};

// One connection shared by calls that take turns, opened on first use and again after the
// server went away.
class SharedConnection {
 public:
  // Runs `f(Connection&)`, which returns std::expected<T, std::string>, with the connection held.
  template <class F>
  auto with(F&& f) -> decltype(f(std::declval<Connection&>())) {
    std::lock_guard lock(mutex_);
    if (!connection_ || connection_->dead()) {
      connection_.reset();
      auto opened = Connection::open();
      if (!opened) return std::unexpected(opened.error());
      connection_ = std::move(*opened);
    }
    return f(*connection_);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
};

// A thread that owns one connection: it hands every event to `on_event` and runs the tasks
// given to it between events, so the connection is only ever used from that thread. It ends
// when destroyed or when the server goes away.
class EventThread {
 public:
  using EventHandler = std::function<void(XEvent&)>;
  EventThread(std::unique_ptr<Connection> connection, EventHandler on_event);
  ~EventThread();
  EventThread(const EventThread&) = delete;
  EventThread& operator=(const EventThread&) = delete;

  // Runs `task` on the thread and waits for it; false when it did not run within `limit`. A task
  // may still run after a time-out, so it holds what it touches by value or shared pointer.
  bool run(std::function<void()> task, std::chrono::milliseconds limit);
  // Queues `task` on the thread without waiting; the future is ready once it ran, and holds a
  // broken promise when the thread ended without running it. Invalid when the thread is gone.
  std::future<void> post(std::function<void()> task);
  // Waits for a posted task as run does: false when it did not run within `limit`.
  static bool wait_ran(std::future<void>& ran, std::chrono::milliseconds limit);
  Connection& connection() { return *connection_; }

 private:
  void loop();
  std::unique_ptr<Connection> connection_;
  EventHandler on_event_;
  int wake_fd_ = -1;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A property of `window` as bytes (`format`/8 bytes per item; 32-bit items are longs, as Xlib
// returns them); empty when absent.
std::string window_property(Display* display, Window window, Atom property, Atom type, int* format = nullptr,
                            Atom* actual_type = nullptr);
// The window's WM_CLASS parts (instance, class), if it carries one.
bool window_class(Display* display, Window window, std::string& instance, std::string& klass);
// The top-level window (a child of the root) that contains `window`.
Window toplevel_of(Display* display, Window window);
// The window of that top level that carries WM_CLASS (itself, or a descendant when a window
// manager reparented it).
Window client_of(Display* display, Window toplevel);

}  // namespace quorix_app::platform::x11
