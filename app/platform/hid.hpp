#pragma once
// HID devices: enumerating the interfaces present and talking to one through its path.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quorix_app::platform {

// One HID interface (one top-level collection) as the enumeration lists it. A device with
// several collections is listed once per collection, possibly under one path.
struct HidDeviceInfo {
  // The operating-system path, as bytes (not necessarily UTF-8).
  std::string path;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  int interface_number = -1;
};

class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // Writes one report (byte 0 is the report number); the number of bytes written.
  virtual std::expected<std::size_t, std::string> write(std::span<const std::uint8_t> report) = 0;
  // Reads one input report, waiting at most `timeout` (zero: do not wait); 0 when none came.
  virtual std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer,
                                                       std::chrono::milliseconds timeout) = 0;
  virtual std::expected<void, std::string> set_nonblocking(bool nonblocking) = 0;
};

class HidBackend {
 public:
  virtual ~HidBackend() = default;
  // Every HID interface present, in enumeration order. An error when the HID layer cannot be
  // used at all.
  virtual std::expected<std::vector<HidDeviceInfo>, std::string> enumerate() = 0;
  virtual std::expected<std::unique_ptr<HidDevice>, std::string> open_path(const std::string& path) = 0;
};

// hidapi on its hidraw back-end. Its process-wide initialisation happens once and is never
// undone, so no device is ever open across a shutdown of the library.
std::shared_ptr<HidBackend> default_hid_backend();

}  // namespace quorix_app::platform
