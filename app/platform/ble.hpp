#pragma once
// Bluetooth LE as a central: the adapter's state, an advertisement scan, the devices the system
// already holds connected, and a GATT client on one of those. Nothing here connects or
// disconnects a device: links belong to the system and carry more than this program uses.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quorix_app::platform {

// The adapter's state in the numbering the companion code logs: powered on, off, or no adapter.
enum class BleAdapterState : int { Unsupported = 2, PoweredOff = 4, PoweredOn = 5 };

struct BlePeripheral {
  // Absent when the device has not told its name.
  std::optional<std::string> name;
  // "AA:BB:CC:DD:EE:FF"
  std::string address;
  // The handle open_gatt takes (the device's object path under the Bluetooth service).
  std::string id;
};

struct GattCharacteristic {
  std::string uuid;  // 128-bit text form, as the device reports it
  // The characteristic's property bits (0x10 notify, 0x04 write without response, ...).
  std::uint8_t properties = 0;
  std::string id;  // the handle GattClient takes
};

struct GattService {
  std::string uuid;
  std::vector<GattCharacteristic> characteristics;
};

struct GattValueChanged {
  std::string characteristic_id;
  std::vector<std::uint8_t> value;
};
struct GattDisconnected {
  std::optional<std::string> reason;
};
struct BleAdapterChanged {
  BleAdapterState state = BleAdapterState::Unsupported;
};
using GattEvent = std::variant<GattValueChanged, GattDisconnected, BleAdapterChanged>;

// A GATT client on one connected device; every call is made from one thread.
class GattClient {
 public:
  virtual ~GattClient() = default;
  virtual std::expected<std::vector<GattService>, std::string> services() = 0;
  virtual std::expected<void, std::string> start_notify(const std::string& characteristic_id) = 0;
  virtual void stop_notify(const std::string& characteristic_id) = 0;
  // A write without response.
  virtual std::expected<void, std::string> write_command(const std::string& characteristic_id,
                                                         std::span<const std::uint8_t> bytes) = 0;
  // The next value change, the device's disconnect or an adapter change; none when `limit`
  // passed first.
  virtual std::optional<GattEvent> next_event(std::chrono::milliseconds limit) = 0;
};

class BleCentral {
 public:
  virtual ~BleCentral() = default;
  virtual BleAdapterState adapter_state() = 0;
  // Waits up to `limit` for the adapter's state to change; the new state, or none.
  virtual std::optional<BleAdapterState> wait_adapter_change(BleAdapterState seen,
                                                             std::chrono::milliseconds limit) = 0;
  // The adapters present (their handles); an error when the Bluetooth service cannot be asked.
  virtual std::expected<std::vector<std::string>, std::string> adapters() = 0;
  // Scanning with an empty filter on one adapter.
  virtual std::expected<void, std::string> start_scan(const std::string& adapter) = 0;
  virtual std::expected<void, std::string> stop_scan(const std::string& adapter) = 0;
  // Every device the adapter knows of, in the order the service lists them.
  virtual std::expected<std::vector<BlePeripheral>, std::string> peripherals(const std::string& adapter) = 0;
  // Devices that are connected and offer one of the services (16-bit ids such as 0xAE50).
  virtual std::vector<BlePeripheral> connected_with_services(std::span<const std::uint16_t> services) = 0;
  // A GATT client on a connected device; it subscribes to that device's changes.
  virtual std::expected<std::unique_ptr<GattClient>, std::string> open_gatt(const BlePeripheral& device) = 0;
};

// BlueZ over D-Bus: the system bus, or the bus at `bus_address` when given. Without a bus,
// without the Bluetooth service or without an adapter it answers like a machine with no
// Bluetooth: no adapters, nothing connected, the state Unsupported.
std::shared_ptr<BleCentral> make_bluez_central(std::optional<std::string> bus_address = std::nullopt);
std::shared_ptr<BleCentral> default_ble_central();

// The 128-bit text form of a 16-bit Bluetooth SIG id: "0000ae50-0000-1000-8000-00805f9b34fb".
std::string ble_uuid_128(std::uint16_t short_id);

}  // namespace quorix_app::platform
