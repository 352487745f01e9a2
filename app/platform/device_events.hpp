#pragma once
// Devices coming and going, as the system announces them, so that a watcher can sleep until
// something changes instead of looking again every few seconds.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace quorix_app::platform {

class DeviceEvents {
 public:
  virtual ~DeviceEvents() = default;
  // Waits until a device of the watched subsystems is added, removed or changed, or until
  // `limit` passed, or until interrupt(). True when a device event came; the events that came
  // since the last call count, and a burst of them is one answer.
  virtual bool wait(std::chrono::milliseconds limit) = 0;
  // Ends the current wait, or the next one if none runs, at once. Any thread.
  virtual void interrupt() = 0;
};

// udev's netlink monitor for the named subsystems ("hidraw", "bluetooth"). It listens to the
// udev daemon's announcements, which come once the device node is ready, and to the kernel's
// own where no daemon runs (containers). An error when the system lets no monitor open.
std::expected<std::unique_ptr<DeviceEvents>, std::string> udev_device_events(
    std::vector<std::string> subsystems);

}  // namespace quorix_app::platform
