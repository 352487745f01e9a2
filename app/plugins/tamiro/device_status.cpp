#include "app/plugins/tamiro/device_status.hpp"

#include <mutex>
#include <variant>

#include "app/plugins/tamiro/frame.hpp"
#include "app/plugins/tamiro/hid.hpp"
#include "app/framework/app_handle.hpp"
#include "core/runtime/logging.hpp"
#include "core/serde/debug.hpp"

namespace quorix_app::plugins::tamiro::gatt {
namespace {

namespace log = quorix_core::runtime::log;
constexpr std::string_view kDeviceStatusLog = "quorix_app::plugins::tamiro::gatt";

std::mutex cache_mutex;
std::map<std::string, DeviceStatusSnapshot, std::less<>> STATUS_CACHE;

void update_cache(std::string_view profile_id, std::optional<std::uint8_t> percent,
                  std::optional<std::uint8_t> sub, const std::optional<std::string>& model) {
  std::lock_guard lock(cache_mutex);
  auto it = STATUS_CACHE.find(profile_id);
  if (it == STATUS_CACHE.end())
    it = STATUS_CACHE.emplace(std::string(profile_id), DeviceStatusSnapshot{}).first;
  if (percent) {
    it->second.battery_percent = percent;
    it->second.battery_sub = sub;
  }
  if (model) it->second.model = model;
}

}  // namespace

nlohmann::ordered_json to_json(const DeviceStatusSnapshot& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (s.battery_percent) out["battery_percent"] = *s.battery_percent;
  if (s.battery_sub) out["battery_sub"] = *s.battery_sub;
  if (s.model) out["model"] = *s.model;
  return out;
}

void dispatch_status_event(std::string_view profile_id, std::span<const std::uint8_t> payload) {
  const auto event = frame::parse_status_event(payload);
  if (!event) return;
  if (const auto* other = std::get_if<frame::OtherStatus>(&*event)) {
    log::debug(kDeviceStatusLog, "tamiro_gatt[{}]: 0x54 sub_op=0x{:02X} (no structured mapping)", profile_id,
               other->sub_op);
    return;
  }
  std::string_view kind;
  std::optional<std::uint8_t> percent, sub;
  std::optional<std::string> model;
  if (const auto* battery = std::get_if<frame::BatteryStatus>(&*event)) {
    kind = "battery";
    percent = battery->percent;
    sub = battery->sub;
  } else {
    kind = "model";
    model = std::get<frame::ModelStatus>(*event).model;
  }
  using quorix_core::serde::debug;
  log::info(kDeviceStatusLog, "tamiro_gatt[{}]: status kind={} percent={} sub={} model={}", profile_id, kind,
            debug(percent), debug(sub), debug(model));
  if (const AppHandle* app = hid::app_handle())
    emit_device_status(*app, profile_id, kind, percent, sub, std::move(model));
  else
    update_cache(profile_id, percent, sub, model);
}

void emit_device_status(const AppHandle& app, std::string_view profile_id, std::string_view kind,
                        std::optional<std::uint8_t> percent, std::optional<std::uint8_t> sub,
                        std::optional<std::string> model) {
  update_cache(profile_id, percent, sub, model);
  nlohmann::ordered_json payload = {{"profile_id", profile_id}, {"kind", kind}};
  if (percent) payload["percent"] = *percent;
  if (sub) payload["sub"] = *sub;
  if (model) payload["model"] = *model;
  hid::emit_quietly(app, "companion-device:status", payload);
}

std::map<std::string, DeviceStatusSnapshot> status_snapshot_all() {
  std::lock_guard lock(cache_mutex);
  return {STATUS_CACHE.begin(), STATUS_CACHE.end()};
}

nlohmann::ordered_json status_snapshot_json() {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [id, snapshot] : status_snapshot_all()) out[id] = to_json(snapshot);
  return out;
}

namespace testing {
void clear_cache() {
  std::lock_guard lock(cache_mutex);
  STATUS_CACHE.clear();
}
}  // namespace testing

}  // namespace quorix_app::plugins::tamiro::gatt
