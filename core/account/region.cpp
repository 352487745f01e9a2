#include "core/account/region.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/text/bytes.hpp"

namespace quorix_core::account {
namespace {

// The part after ".../zoneinfo/", when the path has one.
std::optional<std::string> zone_from_path(const std::string& path) {
  constexpr std::string_view marker = "zoneinfo/";
  auto at = path.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  std::string name = path.substr(at + marker.size());
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

std::optional<std::string> system_time_zone_name() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string value = tz[0] == ':' ? tz + 1 : tz;
    if (!value.empty() && value[0] == '/') return zone_from_path(value);
    if (!value.empty()) return value;
  }
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) {
    if (auto name = zone_from_path(target.string())) return name;
  }
  std::ifstream in("/etc/timezone");
  std::string line;
  if (in && std::getline(in, line)) {
    line = std::string(text::trim_bytes(line));
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

std::string region_for(std::optional<std::string_view> env_value,
                       const std::optional<std::string>& time_zone) {
  if (env_value && (*env_value == "cn" || *env_value == "test" || *env_value == "global"))
    return std::string(*env_value);
  if (!time_zone) return "cn";
  static constexpr std::array<std::string_view, 4> kMainland = {"Asia/Shanghai", "Asia/Chongqing",
                                                                "Asia/Harbin", "Asia/Urumqi"};
  for (auto zone : kMainland)
    if (*time_zone == zone) return "cn";
  return "global";
}

std::string detect_region() {
  const char* env = std::getenv(kRegionEnv);
  std::optional<std::string_view> value;
  if (env) value = env;
  return region_for(value, system_time_zone_name());
}

}  // namespace quorix_core::account
