#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "app/platform/device_events.hpp"

namespace quorix_app::platform {
namespace {

class UdevDeviceEvents final : public DeviceEvents {
 public:
  UdevDeviceEvents(udev* context, udev_monitor* monitor, int wake_fd)
      : context_(context), monitor_(monitor), wake_fd_(wake_fd) {}
  ~UdevDeviceEvents() override {
    udev_monitor_unref(monitor_);
    udev_unref(context_);
    ::close(wake_fd_);
  }

  bool wait(std::chrono::milliseconds limit) override {
    pollfd fds[2] = {{udev_monitor_get_fd(monitor_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int n = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
        return drain();
      }
      // The kernel's announcements pass the socket filter whatever their subsystem; the
      // monitor checks them itself and answers nothing for the others.
      if (drain()) return true;
    }
  }

  void interrupt() override {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

 private:
  // Takes every announcement waiting; true when one concerned a watched subsystem.
  bool drain() {
    bool any = false;
    while (udev_device* device = udev_monitor_receive_device(monitor_)) {
      any = true;
      udev_device_unref(device);
    }
    return any;
  }

  udev* context_;
  udev_monitor* monitor_;
  int wake_fd_;
};

}  // namespace

std::expected<std::unique_ptr<DeviceEvents>, std::string> udev_device_events(
    std::vector<std::string> subsystems) {
  udev* context = udev_new();
  if (!context) return std::unexpected(std::string("udev_new failed"));
  // Without the daemon's control socket nobody sends the daemon's announcements.
  const char* source = ::access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
  udev_monitor* monitor = udev_monitor_new_from_netlink(context, source);
  if (!monitor) {
    const int error = errno;
    udev_unref(context);
    return std::unexpected(fmt::format("udev monitor ({}): {}", source, std::strerror(error)));
  }
  for (const auto& subsystem : subsystems)
    udev_monitor_filter_add_match_subsystem_devtype(monitor, subsystem.c_str(), nullptr);
  if (const int r = udev_monitor_enable_receiving(monitor); r < 0) {
    udev_monitor_unref(monitor);
    udev_unref(context);
    return std::unexpected(fmt::format("udev monitor ({}): {}", source, std::strerror(-r)));
  }
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const int error = errno;
    udev_monitor_unref(monitor);
    udev_unref(context);
    return std::unexpected(fmt::format("eventfd: {}", std::strerror(error)));
  }
  return std::make_unique<UdevDeviceEvents>(context, monitor, wake_fd);
}

}  // namespace quorix_app::platform
