#pragma once
// The front-end's view of the companion-device models and their reported status.
#include <string>
#include <vector>

#include "app/plugins/companion_device/profiles.hpp"

namespace quorix_app::commands {

struct SupportedDevice {
  std::string id;
  std::string brand;
  std::string model;
  std::string ui_component;
  std::vector<plugins::companion_device::DeviceFeature> features;
};
QUORIX_RECORD(SupportedDevice, id, brand, model, ui_component, features)

// One row per profile, in table order.
std::vector<SupportedDevice> list_supported_devices();

}  // namespace quorix_app::commands
