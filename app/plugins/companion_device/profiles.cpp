#include "app/plugins/companion_device/profiles.hpp"

#include <algorithm>
#include <array>

namespace quorix_app::plugins::companion_device {
namespace {

using enum DeviceFeature;

constexpr std::array<std::uint16_t, 4> TAMIRO_VENDORS{0x139E, 0x9E13, 0x4C4A, 0x4A4C};
constexpr std::array<std::uint16_t, 1> PALOMO_VENDORS{0x248A};
constexpr std::array<std::uint16_t, 1> MOUSE_24G_PRODUCTS{0x60AB};
constexpr std::array<std::uint16_t, 1> MOUSE_BT_PRODUCTS{0x61AB};
constexpr std::array<std::string_view, 1> ALDER_NAMES{"ALDER"};
constexpr std::array<std::string_view, 1> BIRCH_NAMES{"BIRCH"};
constexpr std::array<std::string_view, 1> CEDAR_NAMES{"CEDAR"};
constexpr std::array<std::string_view, 1> MOUSE_BT_NAMES{"Palomo"};
constexpr std::array<DeviceFeature, 4> WITH_WHEEL{Dictation, Translation, Assistant, Wheel};
constexpr std::array<DeviceFeature, 3> VOICE_ONLY{Dictation, Translation, Assistant};

constexpr std::array<DeviceProfile, 5> PROFILES{{
    {"tamiro-alder", "Tamiro / Orvane", "ALDER", TAMIRO_VENDORS, {}, ALDER_NAMES, WITH_WHEEL, "tamiro-alder"},
    {"tamiro-birch", "Tamiro / Orvane", "BIRCH", TAMIRO_VENDORS, {}, BIRCH_NAMES, VOICE_ONLY, "tamiro-alder"},
    {"tamiro-cedar", "Tamiro / Orvane", "CEDAR", TAMIRO_VENDORS, {}, CEDAR_NAMES, VOICE_ONLY, "tamiro-alder"},
    {"voice-mouse-24g",
     "Palomo",
     "Dunlin (2.4G)",
     PALOMO_VENDORS,
     MOUSE_24G_PRODUCTS,
     {},
     VOICE_ONLY,
     "voice-mouse"},
    {"voice-mouse-bt", "Palomo", "Dunlin", PALOMO_VENDORS, MOUSE_BT_PRODUCTS, MOUSE_BT_NAMES, VOICE_ONLY,
     "voice-mouse"},
}};

// Upper case for a to z only: a non-ASCII look-alike of a letter must not match.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool contains(std::span<const std::uint16_t> list, std::uint16_t value) {
  return std::ranges::find(list, value) != list.end();
}

}  // namespace

std::string_view debug_name(LinkKind link) {
  switch (link) {
    case LinkKind::Hid:
      return "Hid";
    case LinkKind::Ble:
      return "Ble";
    case LinkKind::Both:
      return "Both";
  }
  return "Hid";
}

std::span<const DeviceProfile> profiles() { return PROFILES; }

std::optional<DeviceProfile> match_profile_by_ble_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::string upper = ascii_upper(name);
  for (const DeviceProfile& profile : PROFILES)
    for (std::string_view pattern : profile.ble_name_patterns)
      if (upper.find(ascii_upper(pattern)) != std::string::npos) return profile;
  return std::nullopt;
}

std::optional<DeviceProfile> match_profile_by_hid(std::uint16_t vendor_id, std::uint16_t product_id) {
  for (const DeviceProfile& profile : PROFILES)
    if (contains(profile.hid_vendor_ids, vendor_id) &&
        (profile.hid_product_ids.empty() || contains(profile.hid_product_ids, product_id)))
      return profile;
  return std::nullopt;
}

std::optional<DeviceProfile> profile_by_id(std::string_view id) {
  for (const DeviceProfile& profile : PROFILES)
    if (profile.id == id) return profile;
  return std::nullopt;
}

DetectedDevice DetectedDevice::from_profile(const DeviceProfile& profile, LinkKind link,
                                            std::optional<std::string> ble_address,
                                            std::optional<std::string> hid_path) {
  DetectedDevice d;
  d.profile_id = profile.id;
  d.brand = profile.brand;
  d.model = profile.model;
  d.ui_component = profile.ui_component;
  d.features.assign(profile.features.begin(), profile.features.end());
  d.link = link;
  d.ble_address = std::move(ble_address);
  d.hid_path = std::move(hid_path);
  return d;
}

}  // namespace quorix_app::plugins::companion_device
