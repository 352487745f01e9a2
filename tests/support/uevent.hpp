#pragma once
// Real device announcements for tests: writing an action to a device's "uevent" file in sysfs
// makes the kernel announce that device again, as it does when one is plugged in. Announcing
// "change" for the null device is harmless (its node and rules stay as they are). It needs
// root; without it the tests that use this skip and say why.
#include <fstream>
#include <string>

namespace quorix_test {

inline constexpr const char* kNullDeviceUevent = "/sys/class/mem/null/uevent";

// True when the kernel took the request.
inline bool announce_device_change(const std::string& uevent_file = kNullDeviceUevent) {
  std::ofstream out(uevent_file);
  if (!out) return false;
  out << "change";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace quorix_test
