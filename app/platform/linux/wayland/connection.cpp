#include "app/platform/linux/wayland/connection.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quorix_app::platform::wayland {
namespace {

void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
  static_cast<std::vector<Global>*>(data)->push_back({name, interface, version});
}

void on_global_remove(void* data, wl_registry*, std::uint32_t name) {
  auto* globals = static_cast<std::vector<Global>*>(data);
  std::erase_if(*globals, [name](const Global& g) { return g.name == name; });
}

const wl_registry_listener kRegistryListener{on_global, on_global_remove};

void on_geometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t,
                 std::int32_t, const char*, const char*, std::int32_t) {
  auto* output = static_cast<Output*>(data);
  output->x = x;
  output->y = y;
}

void on_mode(void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height,
             std::int32_t) {
  if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
  auto* output = static_cast<Output*>(data);
  output->width = width;
  output->height = height;
}

void on_done(void*, wl_output*) {}

void on_scale(void* data, wl_output*, std::int32_t factor) { static_cast<Output*>(data)->scale = factor; }

void on_name(void*, wl_output*, const char*) {}

const wl_output_listener kOutputListener{on_geometry, on_mode, on_done, on_scale, on_name, on_name};

// A sync() whose waiter may give up before the compositor answers: whoever comes second frees it.
struct PendingSync {
  bool done = false;
  bool abandoned = false;
};

void on_sync_done(void* data, wl_callback* callback, std::uint32_t) {
  auto* pending = static_cast<PendingSync*>(data);
  wl_callback_destroy(callback);
  if (pending->abandoned)
    delete pending;
  else
    pending->done = true;
}

const wl_callback_listener kSyncListener{on_sync_done};

}  // namespace

std::expected<std::unique_ptr<Connection>, std::string> Connection::open() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return std::unexpected(std::string("no Wayland display (WAYLAND_DISPLAY is not set)"));
  std::unique_ptr<Connection> connection(new Connection);
  connection->display_ = wl_display_connect(nullptr);
  if (!connection->display_)
    return std::unexpected("cannot connect to the Wayland display " + std::string(name) + ": " +
                           std::strerror(errno));
  connection->registry_ = wl_display_get_registry(connection->display_);
  wl_registry_add_listener(connection->registry_, &kRegistryListener, &connection->globals_);
  if (auto listed = connection->roundtrip(); !listed) return std::unexpected(listed.error());
  return connection;
}

Connection::~Connection() {
  if (events_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    events_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  for (auto& output : outputs_) wl_output_destroy(output->proxy);
  if (seat_) wl_seat_destroy(seat_);
  if (registry_) wl_registry_destroy(registry_);
  if (display_) wl_display_disconnect(display_);
}

bool Connection::offers(std::string_view interface) const {
  return std::any_of(globals_.begin(), globals_.end(),
                     [&](const Global& g) { return g.interface == interface; });
}

void* Connection::bind(const wl_interface* interface, std::uint32_t version) {
  for (const auto& global : globals_)
    if (global.interface == interface->name)
      return wl_registry_bind(registry_, global.name, interface, std::min(version, global.version));
  return nullptr;
}

wl_seat* Connection::seat() {
  if (!seat_) seat_ = static_cast<wl_seat*>(bind(&wl_seat_interface, 1));
  return seat_;
}

std::expected<std::vector<Output>, std::string> Connection::outputs() {
  if (!outputs_bound_) {
    outputs_bound_ = true;
    for (const auto& global : globals_) {
      if (global.interface != wl_output_interface.name) continue;
      auto output = std::make_unique<Output>();
      output->proxy = static_cast<wl_output*>(wl_registry_bind(registry_, global.name, &wl_output_interface,
                                                               std::min<std::uint32_t>(2, global.version)));
      wl_output_add_listener(output->proxy, &kOutputListener, output.get());
      outputs_.push_back(std::move(output));
    }
    if (auto described = roundtrip(); !described) return std::unexpected(described.error());
  }
  std::vector<Output> result;
  for (const auto& output : outputs_) result.push_back(*output);
  return result;
}

std::expected<void, std::string> Connection::roundtrip() {
  if (wl_display_roundtrip(display_) < 0) return std::unexpected(failure());
  return {};
}

std::string Connection::failure() const {
  int code = wl_display_get_error(display_);
  if (code == 0) return "";
  if (code != EPROTO) return std::string("the Wayland connection broke: ") + std::strerror(code);
  const wl_interface* interface = nullptr;
  std::uint32_t id = 0;
  std::uint32_t protocol_code = wl_display_get_protocol_error(display_, &interface, &id);
  return "the compositor ended the connection: protocol error " + std::to_string(protocol_code) + " on " +
         (interface ? interface->name : "an unknown interface");
}

void Connection::start_event_thread() {
  if (events_.joinable()) return;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  events_ = std::thread([this] { run_events(); });
}

void Connection::locked(const std::function<void()>& work) {
  {
    std::lock_guard lock(mutex_);
    work();
  }
  wl_display_flush(display_);
}

std::expected<void, std::string> Connection::sync(std::chrono::milliseconds limit) {
  auto* pending = new PendingSync;
  locked([&] {
    wl_callback* callback = wl_display_sync(display_);
    wl_callback_add_listener(callback, &kSyncListener, pending);
  });
  std::unique_lock lock(mutex_);
  dispatched_.wait_for(lock, limit, [&] { return pending->done || wl_display_get_error(display_) != 0; });
  if (pending->done) {
    delete pending;
    return {};
  }
  pending->abandoned = true;
  if (auto why = failure(); !why.empty()) return std::unexpected(why);
  return std::unexpected(std::string("the compositor did not answer in time"));
}

void Connection::run_events() {
  const int fd = wl_display_get_fd(display_);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      while (wl_display_prepare_read(display_) != 0) {
        if (wl_display_dispatch_pending(display_) < 0) {
          dispatched_.notify_all();
          return;
        }
      }
    }
    dispatched_.notify_all();
    if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display_);
      dispatched_.notify_all();
      return;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      wl_display_cancel_read(display_);
      return;
    }
    if (fds[0].revents != 0) {
      if (wl_display_read_events(display_) < 0) {
        dispatched_.notify_all();
        return;
      }
    } else {
      wl_display_cancel_read(display_);
    }
    if (fds[1].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
    {
      std::lock_guard lock(mutex_);
      if (wl_display_dispatch_pending(display_) < 0) {
        dispatched_.notify_all();
        return;
      }
    }
    dispatched_.notify_all();
  }
}

}  // namespace quorix_app::platform::wayland
