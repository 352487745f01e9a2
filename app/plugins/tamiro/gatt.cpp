#include "app/plugins/tamiro/gatt.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "app/plugins/companion_device/device_tasks.hpp"
#include "app/plugins/companion_device/environment.hpp"
#include "app/plugins/tamiro/audio.hpp"
#include "app/plugins/tamiro/frame.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/logging.hpp"
#include "core/serde/debug.hpp"

namespace quorix_app::plugins::tamiro::gatt {
namespace {

namespace log = quorix_core::runtime::log;
namespace rt = quorix_core::runtime;
namespace cd = companion_device;
using platform::BleAdapterState;
constexpr std::string_view kTaskTarget = "quorix_app::plugins::tamiro::gatt";
// The frame layer logs under the same target, so one filter shows a session whole.
constexpr std::string_view kGattLog = "quorix_app::plugins::tamiro::gatt::macos_impl";

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// One session's state; touched only by the session's thread.
class Session {
 public:
  Session(const std::string& profile_id, const std::string& name_pattern, const rt::CancellationToken& cancel)
      : profile_id_(profile_id),
        pattern_(upper_ascii(name_pattern)),
        cancel_(cancel),
        central_(cd::ble_central()) {}

  void run() {
    log::info(kGattLog, "tamiro_gatt[{}]: macOS session starting", profile_id_);
    auto commands = audio::register_cmd_channel();
    const cd::Timings& t = cd::timings();
    auto state = central_->adapter_state();
    did_update_state(state);
    auto next_heartbeat = rt::clock().mono_now() + t.gatt_heartbeat;
    const auto step = std::max(std::chrono::milliseconds(1), t.gatt_cancel_poll / 4);
    while (!finished_) {
      if (cancel_.is_cancelled()) break;
      while (auto cmd = commands.try_recv()) {
        if (*cmd == audio::TamiroCmd::AudioStart)
          write_cmd_ae51(CMD_AUDIO_START, "CMD_AUDIO_START");
        else
          log::trace(kGattLog, "tamiro_gatt: AudioStop received; Tamiro macOS path has no explicit stop cmd");
      }
      if (const auto at = rt::clock().mono_now(); at >= next_heartbeat) {
        write_cmd_ae51(CMD_HEARTBEAT_ON, "CMD_HEARTBEAT_ON");
        next_heartbeat = at + t.gatt_heartbeat;
      }
      if (client_) {
        auto event = client_->next_event(step);
        if (event) handle(*event);
      } else if (auto changed = central_->wait_adapter_change(state, step)) {
        state = *changed;
        did_update_state(state);
      }
    }
    commands.close();
    { auto dropped = std::move(commands); }
    audio::unregister_cmd_channel();
    // The link belongs to the system (it also carries the remote's keys): only our
    // subscriptions end here.
    if (client_)
      for (const auto& id : subscribed_) client_->stop_notify(id);
    client_.reset();
    log::info(kGattLog, "tamiro_gatt[{}]: macOS session exited", profile_id_);
  }

 private:
  void did_update_state(BleAdapterState state) {
    log::info(kGattLog, "tamiro_gatt[{}]: centralManagerDidUpdateState raw={}", profile_id_,
              static_cast<int>(state));
    if (state != BleAdapterState::PoweredOn || client_) return;
    const std::uint16_t services[] = {SERVICE_AE50};
    auto connected = central_->connected_with_services(services);
    log::info(kGattLog, "tamiro_gatt[{}]: retrieveConnectedPeripheralsWithServices[AE50] -> {}", profile_id_,
              connected.size());
    // Each session takes the first connected remote of its own model: two remotes must not
    // both stream one device's audio.
    auto it = std::find_if(connected.begin(), connected.end(), [&](const platform::BlePeripheral& p) {
      return p.name && !pattern_.empty() && contains(upper_ascii(*p.name), pattern_);
    });
    if (it == connected.end()) {
      log::warn(
          kGattLog,
          "tamiro_gatt[{}]: no system-connected Tamiro peripheral. Pair the device in System Settings → "
          "Bluetooth first.",
          profile_id_);
      return;
    }
    log::info(kGattLog, "tamiro_gatt[{}]: connecting peripheral name={}", profile_id_,
              quorix_core::serde::debug(it->name.value_or("")));
    auto client = central_->open_gatt(*it);
    if (!client) {
      log::warn(kGattLog, "tamiro_gatt[{}]: didFailToConnectPeripheral error={}", profile_id_,
                quorix_core::serde::debug(client.error()));
      finished_ = true;
      return;
    }
    client_ = std::move(*client);
    log::info(kGattLog, "tamiro_gatt[{}]: didConnectPeripheral", profile_id_);
    discover();
  }

  void discover() {
    auto services = client_->services();
    if (!services) {
      log::warn(kGattLog, "tamiro_gatt[{}]: didDiscoverServices error={}", profile_id_,
                quorix_core::serde::debug(services.error()));
      return;
    }
    log::info(kGattLog, "tamiro_gatt[{}]: didDiscoverServices count={}", profile_id_, services->size());
    for (const auto& s : *services)
      log::info(kGattLog, "tamiro_gatt[{}]:   svc {}", profile_id_, upper_ascii(s.uuid));
    for (const auto& s : *services) {
      const std::string svc = upper_ascii(s.uuid);
      log::info(kGattLog, "tamiro_gatt[{}]: didDiscoverChars[{}] count={}", profile_id_, svc,
                s.characteristics.size());
      bool has_cmd = false;
      for (const auto& c : s.characteristics) {
        const std::string uuid = upper_ascii(c.uuid);
        const bool notify = (c.properties & 0x10) != 0;
        const bool target = contains(uuid, "AE52") || contains(uuid, "AE42");
        const bool cmd = contains(uuid, "AE51");
        log::info(kGattLog, "tamiro_gatt[{}]:   char {} props=0x{:X}{}{}{}", profile_id_, uuid, c.properties,
                  notify ? " N" : "", target ? " <target>" : "", cmd ? " <ae51-cmd>" : "");
        uuids_[c.id] = uuid;
        if (notify && target) {
          if (auto on = client_->start_notify(c.id); !on) {
            log::warn(kGattLog, "tamiro_gatt[{}]: setNotifyValue[{}] error={}", profile_id_, uuid,
                      quorix_core::serde::debug(on.error()));
          } else {
            subscribed_.insert(c.id);
            log::info(kGattLog, "tamiro_gatt[{}]: notify ON {}", profile_id_, uuid);
          }
        }
        if (cmd) {
          cmd_char_ = c.id;
          has_cmd = true;
        }
      }
      if (has_cmd && !init_sent_ && cmd_char_) {
        if (auto w = client_->write_command(*cmd_char_, CMD_INIT); !w)
          log::warn(kGattLog, "tamiro_gatt[{}]: CMD_INIT write failed: {}", profile_id_, w.error());
        init_sent_ = true;
        log::info(kGattLog, "tamiro_gatt[{}]: CMD_INIT written to AE51 ({} bytes)", profile_id_,
                  CMD_INIT.size());
      }
    }
  }

  void handle(const platform::GattEvent& event) {
    if (const auto* v = std::get_if<platform::GattValueChanged>(&event)) {
      auto it = uuids_.find(v->characteristic_id);
      if (it == uuids_.end() || v->value.empty()) return;
      frame::handle_notification(profile_id_, decoder_, it->second, v->value);
    } else if (const auto* d = std::get_if<platform::GattDisconnected>(&event)) {
      log::info(kGattLog, "tamiro_gatt[{}]: didDisconnectPeripheral error={}", profile_id_,
                quorix_core::serde::debug(d->reason));
      finished_ = true;
    } else if (const auto* a = std::get_if<platform::BleAdapterChanged>(&event)) {
      log::info(kGattLog, "tamiro_gatt[{}]: centralManagerDidUpdateState raw={}", profile_id_,
                static_cast<int>(a->state));
      if (a->state != BleAdapterState::PoweredOn) {
        // The adapter went away with the device's link.
        log::info(kGattLog, "tamiro_gatt[{}]: didDisconnectPeripheral error={}", profile_id_,
                  quorix_core::serde::debug(std::optional<std::string>("adapter powered off")));
        finished_ = true;
      }
    }
  }

  template <std::size_t N>
  void write_cmd_ae51(const std::array<std::uint8_t, N>& bytes, std::string_view label) {
    if (!client_) {
      log::warn(kGattLog, "tamiro_gatt[{}]: {} requested but peripheral not connected", profile_id_, label);
      return;
    }
    if (!cmd_char_) {
      log::warn(kGattLog, "tamiro_gatt[{}]: {} requested but AE51 not discovered", profile_id_, label);
      return;
    }
    if (auto w = client_->write_command(*cmd_char_, bytes); !w) {
      log::warn(kGattLog, "tamiro_gatt[{}]: {} write failed: {}", profile_id_, label, w.error());
      return;
    }
    log::debug(kGattLog, "tamiro_gatt[{}]: {} written to AE51 ({} bytes)", profile_id_, label, N);
  }

  std::string profile_id_;
  std::string pattern_;
  rt::CancellationToken cancel_;
  std::shared_ptr<platform::BleCentral> central_;
  std::unique_ptr<platform::GattClient> client_;
  frame::MsbcDecoder decoder_;
  std::map<std::string, std::string> uuids_;
  std::set<std::string> subscribed_;
  std::optional<std::string> cmd_char_;
  bool init_sent_ = false;
  bool finished_ = false;
};

}  // namespace

void run_session(const std::string& profile_id, const std::string& name_pattern,
                 const rt::CancellationToken& cancel) {
  Session session(profile_id, name_pattern, cancel);
  session.run();
}

boost::asio::awaitable<void> run(std::string profile_id, std::string name_pattern,
                                 std::optional<std::string> ble_address, rt::CancellationToken cancel) {
  log::info(kTaskTarget, "tamiro_gatt[{}]: starting (name={} addr={})", profile_id,
            quorix_core::serde::debug(name_pattern), quorix_core::serde::debug(ble_address));
  for (;;) {
    if (cancel.is_cancelled()) {
      log::info(kTaskTarget, "tamiro_gatt[{}]: cancelled, exiting", profile_id);
      break;
    }
    auto session = cd::run_on_own_thread([&] { run_session(profile_id, name_pattern, cancel); });
    if (auto failure = co_await std::move(session)) {
      const std::string what = cd::failure_text(failure);
      log::error(kTaskTarget, "tamiro_gatt[{}]: macOS task join error: {}", profile_id, what);
    } else {
      log::info(kTaskTarget, "tamiro_gatt[{}]: macOS session ended", profile_id);
    }
    auto pause = cd::pause_or_cancel(cancel, cd::timings().gatt_session_pause);
    if (co_await std::move(pause)) break;
  }
}

}  // namespace quorix_app::plugins::tamiro::gatt
