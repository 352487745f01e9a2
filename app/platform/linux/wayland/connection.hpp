#pragma once
// One client connection to the Wayland compositor named by WAYLAND_DISPLAY: the globals it
// offers, the seat and the monitors, and (for objects that must answer the compositor while
// they live, like a clipboard source) an event thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_output;
struct wl_interface;

namespace quorix_app::platform::wayland {

struct Global {
  std::uint32_t name = 0;
  std::string interface;
  std::uint32_t version = 0;
};

// A monitor as wl_output describes it: position in the compositor's space, current mode in
// pixels, scale.
struct Output {
  wl_output* proxy = nullptr;
  std::int32_t x = 0, y = 0;
  std::int32_t width = 0, height = 0;
  std::int32_t scale = 1;
};

class Connection {
 public:
  // Connects and lists the globals (one round trip); an error naming the display otherwise.
  static std::expected<std::unique_ptr<Connection>, std::string> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  wl_display* display() const { return display_; }
  const std::vector<Global>& globals() const { return globals_; }
  bool offers(std::string_view interface) const;
  // Binds the global of `interface` at the lower of `version` and what is offered; null when
  // the compositor does not offer it.
  void* bind(const wl_interface* interface, std::uint32_t version);
  // The first seat, bound on first use; null when there is none.
  wl_seat* seat();
  // Every monitor with its geometry and mode (bound and described on first use).
  std::expected<std::vector<Output>, std::string> outputs();

  // Before the event thread runs: sends everything queued and waits until the compositor has
  // handled it. An error when the connection broke (a protocol error names its interface).
  std::expected<void, std::string> roundtrip();

  // From here on a thread of this connection reads and dispatches the compositor's events.
  // Proxies and listeners are then set up inside `locked`, where no event is dispatched.
  void start_event_thread();
  void locked(const std::function<void()>& work);
  // With the event thread: waits until the compositor has handled every request sent so far
  // and the events it answered with have been dispatched.
  std::expected<void, std::string> sync(std::chrono::milliseconds limit);
  // Wakes waiters of sync() and others waiting on the dispatch lock's condition.
  std::mutex& dispatch_mutex() { return mutex_; }
  std::condition_variable& dispatched() { return dispatched_; }

  // Why the connection broke, or empty while it works.
  std::string failure() const;

 private:
  Connection() = default;
  void run_events();

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  std::vector<Global> globals_;
  wl_seat* seat_ = nullptr;
  bool outputs_bound_ = false;
  std::vector<std::unique_ptr<Output>> outputs_;
  std::mutex mutex_;
  std::condition_variable dispatched_;
  std::thread events_;
  int wake_fd_ = -1;
  bool stopping_ = false;
};

}  // namespace quorix_app::platform::wayland
