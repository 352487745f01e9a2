#pragma once
// Devices coming and going, as the system announces them, so that a watcher can sleep until
// something changes instead of looking again every few seconds.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorix_app::platform {

class DeviceEvents {
 public:
  virtual ~DeviceEvents() = default;
  // Waits until a device of the watched kinds is added, removed or changed, or until `limit`
  // passed, or until interrupt(). True when a device event came; the events that came since
  // the last call count, and a burst of them is one answer.
  virtual bool wait(std::chrono::milliseconds limit) = 0;
  // Ends the current wait, or the next one if none runs, at once. Any thread.
  virtual void interrupt() = 0;
  // Whether the Bluetooth service's own announcements are among the events: a link that opens
  // or an adapter that comes is then announced, and nobody needs to look again to see it.
  virtual bool announces_bluetooth_links() const { return false; }
};

// One announcer a DeviceEvents sleeps on: a descriptor to poll and what came on it.
class DeviceEventSource {
 public:
  virtual ~DeviceEventSource() = default;
  // Negative once the source can tell nothing more (poll then skips it).
  virtual int fd() const = 0;
  // The poll events the descriptor is waited for.
  virtual short poll_events() const = 0;
  // Takes every announcement waiting; true when one concerned a watched device.
  virtual bool drain() = 0;
  virtual bool announces_bluetooth_links() const { return false; }
};

// udev's netlink monitor for the named subsystems ("hidraw", "bluetooth"). It listens to the
// udev daemon's announcements, which come once the device node is ready, and to the kernel's
// own where no daemon runs (containers). An error when the system lets no monitor open.
std::expected<std::unique_ptr<DeviceEventSource>, std::string> udev_event_source(
    std::vector<std::string> subsystems);

// The Bluetooth service's signals on the system bus (or the bus at `bus_address`): adapters
// and devices added or removed, a device's link, name or services changing, an adapter
// switched on or off, and the service itself starting or ending. An error without a bus.
std::expected<std::unique_ptr<DeviceEventSource>, std::string> bluez_event_source(
    std::optional<std::string> bus_address = std::nullopt);

// Sleeps on every source at once.
std::unique_ptr<DeviceEvents> device_events_of(std::vector<std::unique_ptr<DeviceEventSource>> sources);

// udev alone, for the named subsystems.
std::expected<std::unique_ptr<DeviceEvents>, std::string> udev_device_events(
    std::vector<std::string> subsystems);

}  // namespace quorix_app::platform
