#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "app/platform/device_events.hpp"

namespace quorix_app::platform {
namespace {

class UdevEventSource final : public DeviceEventSource {
 public:
  UdevEventSource(udev* context, udev_monitor* monitor) : context_(context), monitor_(monitor) {}
  ~UdevEventSource() override {
    udev_monitor_unref(monitor_);
    udev_unref(context_);
  }
  int fd() const override { return udev_monitor_get_fd(monitor_); }
  short poll_events() const override { return POLLIN; }

  // The kernel's announcements pass the socket filter whatever their subsystem; the monitor
  // checks them itself and answers nothing for the others.
  bool drain() override {
    bool any = false;
    while (udev_device* device = udev_monitor_receive_device(monitor_)) {
      any = true;
      udev_device_unref(device);
    }
    return any;
  }

 private:
  udev* context_;
  udev_monitor* monitor_;
};

class PolledDeviceEvents final : public DeviceEvents {
 public:
  PolledDeviceEvents(std::vector<std::unique_ptr<DeviceEventSource>> sources, int wake_fd)
      : sources_(std::move(sources)), wake_fd_(wake_fd) {}
  ~PolledDeviceEvents() override { ::close(wake_fd_); }

  bool wait(std::chrono::milliseconds limit) override {
    // What came since the last call counts, even when it is not readable any more (a bus
    // connection reads ahead while it answers calls).
    bool any = false;
    for (auto& source : sources_) any = source->drain() || any;
    if (any) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({wake_fd_, POLLIN, 0});
      for (auto& source : sources_) fds.push_back({source->fd(), source->poll_events(), 0});
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
        for (auto& source : sources_) any = source->drain() || any;
        return any;
      }
      for (std::size_t i = 0; i < sources_.size(); ++i)
        if (fds[i + 1].revents) any = sources_[i]->drain() || any;
      if (any) return true;
    }
  }

  void interrupt() override {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  bool announces_bluetooth_links() const override {
    return std::any_of(sources_.begin(), sources_.end(),
                       [](const auto& source) { return source->announces_bluetooth_links(); });
  }

 private:
  std::vector<std::unique_ptr<DeviceEventSource>> sources_;
  int wake_fd_;
};

}  // namespace

std::expected<std::unique_ptr<DeviceEventSource>, std::string> udev_event_source(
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
  return std::make_unique<UdevEventSource>(context, monitor);
}

std::unique_ptr<DeviceEvents> device_events_of(std::vector<std::unique_ptr<DeviceEventSource>> sources) {
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return nullptr;
  return std::make_unique<PolledDeviceEvents>(std::move(sources), wake_fd);
}

std::expected<std::unique_ptr<DeviceEvents>, std::string> udev_device_events(
    std::vector<std::string> subsystems) {
  auto source = udev_event_source(std::move(subsystems));
  if (!source) return std::unexpected(source.error());
  std::vector<std::unique_ptr<DeviceEventSource>> sources;
  sources.push_back(std::move(*source));
  auto events = device_events_of(std::move(sources));
  if (!events) return std::unexpected(fmt::format("eventfd: {}", std::strerror(errno)));
  return events;
}

}  // namespace quorix_app::platform
