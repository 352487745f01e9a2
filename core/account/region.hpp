#pragma once
// The region every configuration request names: "cn", "test" or "global". Computed anew for
// each request.
#include <optional>
#include <string>
#include <string_view>

namespace quorix_core::account {

inline constexpr const char* kRegionEnv = "QUORIX_REGION";

// QUORIX_REGION when it is exactly "cn", "test" or "global"; otherwise "cn" for the time zones
// of mainland China or a zone that cannot be told, "global" for every other zone.
std::string detect_region();

// The same rule on given inputs.
std::string region_for(std::optional<std::string_view> env_value,
                       const std::optional<std::string>& time_zone);

// The IANA name of the local time zone: TZ when it names one, else the target of
// /etc/localtime, else /etc/timezone.
std::optional<std::string> system_time_zone_name();

}  // namespace quorix_core::account
