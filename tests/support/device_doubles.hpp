#pragma once
// Scriptable stand-ins for the HID devices and the Bluetooth LE central the companion-device
// code talks to: this machine has neither a HID companion device nor a Bluetooth adapter. A
// test sets what the machine shows, feeds input reports and GATT events, and reads back what
// the code wrote. Waits are bounded (kWaitLimit).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/platform/ble.hpp"
#include "app/platform/hid.hpp"

namespace quorix_test {

class HidDouble : public quorix_app::platform::HidBackend {
 public:
  struct Written {
    std::string path;
    std::vector<std::uint8_t> bytes;
  };

  void set_devices(std::vector<quorix_app::platform::HidDeviceInfo> devices);
  void fail_enumeration(std::string error);  // empty: enumerate again
  void fail_open(const std::string& path);
  void fail_writes(const std::string& path);
  // Every read on `path` fails from now on (the device went away).
  void fail_reads(const std::string& path);
  void push_report(const std::string& path, std::vector<std::uint8_t> report);

  std::vector<Written> writes();
  std::vector<std::vector<std::uint8_t>> writes_to(const std::string& path);
  int opens(const std::string& path);
  // Reports fed to `path` that no read has taken yet.
  std::size_t queued(const std::string& path);
  int enumerations();
  int open_devices();
  // Waits until `done` holds over the double's state; false when the limit passed first.
  bool wait_until(const std::function<bool()>& done);

  std::expected<std::vector<quorix_app::platform::HidDeviceInfo>, std::string> enumerate() override;
  std::expected<std::unique_ptr<quorix_app::platform::HidDevice>, std::string> open_path(
      const std::string& path) override;

 private:
  friend class HidDoubleDevice;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<quorix_app::platform::HidDeviceInfo> devices_;
  std::string enumeration_error_;
  std::set<std::string> open_failures_, write_failures_, read_failures_;
  std::map<std::string, std::deque<std::vector<std::uint8_t>>> reports_;
  std::vector<Written> writes_;
  std::map<std::string, int> opens_;
  int enumerations_ = 0;
  int open_now_ = 0;
};

class BleDouble : public quorix_app::platform::BleCentral {
 public:
  struct GattDevice {
    std::vector<quorix_app::platform::GattService> services;
  };
  struct Write {
    std::string device;
    std::string characteristic;
    std::vector<std::uint8_t> bytes;
  };

  void set_state(quorix_app::platform::BleAdapterState state);
  void set_adapters(std::vector<std::string> adapters);
  void set_advertising(std::vector<quorix_app::platform::BlePeripheral> seen);
  void set_connected(std::vector<quorix_app::platform::BlePeripheral> connected);
  void set_gatt(const std::string& device_id, GattDevice device);
  void push_value(const std::string& device_id, const std::string& characteristic_id,
                  std::vector<std::uint8_t> value);
  void disconnect(const std::string& device_id);

  std::vector<Write> writes();
  std::vector<std::string> notified();
  int scans();
  int gatt_opens(const std::string& device_id);
  int open_clients();
  bool wait_until(const std::function<bool()>& done);

  quorix_app::platform::BleAdapterState adapter_state() override;
  std::optional<quorix_app::platform::BleAdapterState> wait_adapter_change(
      quorix_app::platform::BleAdapterState seen, std::chrono::milliseconds limit) override;
  std::expected<std::vector<std::string>, std::string> adapters() override;
  std::expected<void, std::string> start_scan(const std::string& adapter) override;
  std::expected<void, std::string> stop_scan(const std::string& adapter) override;
  std::expected<std::vector<quorix_app::platform::BlePeripheral>, std::string> peripherals(
      const std::string& adapter) override;
  std::vector<quorix_app::platform::BlePeripheral> connected_with_services(
      std::span<const std::uint16_t> services) override;
  std::expected<std::unique_ptr<quorix_app::platform::GattClient>, std::string> open_gatt(
      const quorix_app::platform::BlePeripheral& device) override;

 private:
  friend class GattDoubleClient;
  std::mutex mutex_;
  std::condition_variable changed_;
  quorix_app::platform::BleAdapterState state_ = quorix_app::platform::BleAdapterState::Unsupported;
  std::vector<std::string> adapters_;
  std::vector<quorix_app::platform::BlePeripheral> advertising_, connected_;
  std::map<std::string, GattDevice> gatt_;
  std::map<std::string, std::deque<quorix_app::platform::GattEvent>> events_;
  std::vector<Write> writes_;
  std::vector<std::string> notified_;
  std::map<std::string, int> gatt_opens_;
  int scans_ = 0;
  int open_clients_ = 0;
};

}  // namespace quorix_test
