#pragma once
// The companion-device models the application knows, how a sighting is matched to one, and the
// record each detected device is reported to the front-end as.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/serde/serde.hpp"

namespace quorix_app::plugins::companion_device {

enum class LinkKind : std::uint8_t { Hid = 0, Ble = 1, Both = 2 };
QUORIX_ENUM(LinkKind, "hid", "ble", "both")
// "Hid", "Ble" or "Both", as log lines name the link.
std::string_view debug_name(LinkKind link);

enum class DeviceFeature : std::uint8_t { Dictation = 0, Translation = 1, Assistant = 2, Wheel = 3 };
QUORIX_ENUM(DeviceFeature, "dictation", "translation", "assistant", "wheel")

struct DeviceProfile {
  std::string_view id;
  std::string_view brand;
  std::string_view model;
  std::span<const std::uint16_t> hid_vendor_ids;
  // Empty: any product id.
  std::span<const std::uint16_t> hid_product_ids;
  // Empty: never recognised by its Bluetooth LE name.
  std::span<const std::string_view> ble_name_patterns;
  std::span<const DeviceFeature> features;
  std::string_view ui_component;
};

// The profile table in matching order: both matching rules take the first row that fits.
std::span<const DeviceProfile> profiles();

// The first profile with a name pattern contained in `name`, ASCII letters compared without case.
std::optional<DeviceProfile> match_profile_by_ble_name(std::string_view name);
// The first profile listing the vendor id and the product id (or any product id).
std::optional<DeviceProfile> match_profile_by_hid(std::uint16_t vendor_id, std::uint16_t product_id);
// Exact, case-sensitive id lookup.
std::optional<DeviceProfile> profile_by_id(std::string_view id);

struct DetectedDevice {
  std::string profile_id;
  std::string brand;
  std::string model;
  std::string ui_component;
  std::vector<DeviceFeature> features;
  LinkKind link = LinkKind::Hid;
  std::optional<std::string> ble_address;
  std::optional<std::string> hid_path;
  bool connected = false;
  std::optional<bool> ready;
  std::optional<std::uint8_t> battery_percent;
  std::optional<std::string> firmware;
  std::optional<bool> sample_16k;

  // A fresh sighting: the profile's fields, the link, address and path, nothing reported yet.
  static DetectedDevice from_profile(const DeviceProfile& profile, LinkKind link,
                                     std::optional<std::string> ble_address,
                                     std::optional<std::string> hid_path);

  // Whether the published device list changed: descriptive fields and the firmware text take
  // no part.
  friend bool operator==(const DetectedDevice& a, const DetectedDevice& b) {
    return a.profile_id == b.profile_id && a.link == b.link && a.hid_path == b.hid_path &&
           a.ble_address == b.ble_address && a.connected == b.connected && a.ready == b.ready &&
           a.battery_percent == b.battery_percent && a.sample_16k == b.sample_16k;
  }
};
QUORIX_RECORD(DetectedDevice, profile_id, brand, model, ui_component, features, link, ble_address, hid_path,
              connected, ready, battery_percent, firmware, sample_16k)

struct WatcherSnapshot {
  bool watching = false;
  std::vector<DetectedDevice> devices;
};
QUORIX_RECORD(WatcherSnapshot, watching, devices)

}  // namespace quorix_app::plugins::companion_device
