// Bluetooth LE through BlueZ on D-Bus (org.bluez: Adapter1, Device1, GattService1,
// GattCharacteristic1 under the service's object manager).
#include <poll.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "app/platform/ble.hpp"
#include "app/platform/device_events.hpp"

namespace quorix_app::platform {
namespace {

constexpr const char* kService = "org.bluez";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kGattService = "org.bluez.GattService1";
constexpr const char* kGattChar = "org.bluez.GattCharacteristic1";
constexpr const char* kProps = "org.freedesktop.DBus.Properties";
constexpr std::chrono::microseconds kBusCallLimit{2'000'000};

using Value =
    std::variant<std::monostate, std::string, bool, std::vector<std::string>, std::vector<std::uint8_t>>;
using Props = std::map<std::string, Value>;
using Interfaces = std::map<std::string, Props>;
using Objects = std::map<std::string, Interfaces>;

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
struct MsgDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Msg = std::unique_ptr<sd_bus_message, MsgDeleter>;

// sd-bus reports failures as negated errno values.
std::string bus_error_text(int r) { return fmt::format("{}", std::strerror(-r)); }

std::expected<Bus, std::string> connect(const std::optional<std::string>& address) {
  sd_bus* bus = nullptr;
  int r;
  if (address) {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address->c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  } else {
    r = sd_bus_open_system(&bus);
  }
  if (r < 0) {
    if (bus) sd_bus_unref(bus);
    return std::unexpected(fmt::format("D-Bus connection failed: {}", bus_error_text(r)));
  }
  (void)sd_bus_set_method_call_timeout(bus, kBusCallLimit.count());
  return Bus(bus);
}

// Reads one variant's content where it is of a kind this code uses; skips anything else.
int read_variant(sd_bus_message* m, Value& out) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r <= 0) return r < 0 ? r : -EINVAL;
  const std::string sig = contents ? contents : "";
  r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents);
  if (r < 0) return r;
  if (sig == "s" || sig == "o") {
    const char* s = nullptr;
    r = sd_bus_message_read_basic(m, sig[0], &s);
    if (r < 0) return r;
    out = std::string(s ? s : "");
  } else if (sig == "b") {
    int b = 0;
    r = sd_bus_message_read_basic(m, 'b', &b);
    if (r < 0) return r;
    out = b != 0;
  } else if (sig == "as") {
    std::vector<std::string> list;
    r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "s");
    if (r < 0) return r;
    const char* s = nullptr;
    while ((r = sd_bus_message_read_basic(m, 's', &s)) > 0) list.emplace_back(s);
    if (r < 0) return r;
    r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
    out = std::move(list);
  } else if (sig == "ay") {
    const void* data = nullptr;
    size_t size = 0;
    r = sd_bus_message_read_array(m, 'y', &data, &size);
    if (r < 0) return r;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out = std::vector<std::uint8_t>(bytes, bytes + size);
  } else {
    r = sd_bus_message_skip(m, sig.c_str());
    if (r < 0) return r;
  }
  return sd_bus_message_exit_container(m);
}

// a{sv}
int read_props(sd_bus_message* m, Props& props) {
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
    const char* key = nullptr;
    r = sd_bus_message_read_basic(m, 's', &key);
    if (r < 0) return r;
    Value v;
    r = read_variant(m, v);
    if (r < 0) return r;
    props[key] = std::move(v);
    r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// a{sa{sv}}
int read_interfaces(sd_bus_message* m, Interfaces& out) {
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sa{sv}}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sa{sv}")) > 0) {
    const char* name = nullptr;
    r = sd_bus_message_read_basic(m, 's', &name);
    if (r < 0) return r;
    r = read_props(m, out[name]);
    if (r < 0) return r;
    r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

std::expected<Objects, std::string> managed_objects(sd_bus* bus) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, kService, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                             &error, &reply, "");
  if (r < 0) {
    std::string text = error.message ? error.message : bus_error_text(r);
    sd_bus_error_free(&error);
    return std::unexpected(text);
  }
  Msg hold(reply);
  Objects objects;
  r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "{oa{sa{sv}}}");
  while (r >= 0 && (r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_DICT_ENTRY, "oa{sa{sv}}")) > 0) {
    const char* path = nullptr;
    r = sd_bus_message_read_basic(reply, 'o', &path);
    if (r < 0) break;
    r = read_interfaces(reply, objects[path]);
    if (r < 0) break;
    r = sd_bus_message_exit_container(reply);
  }
  if (r < 0)
    return std::unexpected(fmt::format("reading the Bluetooth objects failed: {}", bus_error_text(r)));
  return objects;
}

template <typename T>
const T* prop(const Props& props, const std::string& key) {
  auto it = props.find(key);
  return it == props.end() ? nullptr : std::get_if<T>(&it->second);
}

const Props* iface(const Interfaces& ifaces, const char* name) {
  auto it = ifaces.find(name);
  return it == ifaces.end() ? nullptr : &it->second;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::expected<void, std::string> call_simple(sd_bus* bus, const std::string& path, const char* interface,
                                             const char* member) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus, kService, path.c_str(), interface, member, &error, nullptr, "");
  if (r < 0) {
    std::string text = error.message ? error.message : bus_error_text(r);
    sd_bus_error_free(&error);
    return std::unexpected(text);
  }
  return {};
}

BlePeripheral peripheral_of(const std::string& path, const Props& device) {
  BlePeripheral p;
  if (const auto* name = prop<std::string>(device, "Name")) p.name = *name;
  if (const auto* address = prop<std::string>(device, "Address")) p.address = *address;
  p.id = path;
  return p;
}

class BluezGatt final : public GattClient {
 public:
  BluezGatt(Bus bus, std::string device_path) : bus_(std::move(bus)), device_(std::move(device_path)) {}
  ~BluezGatt() override {
    if (slot_) sd_bus_slot_unref(slot_);
  }

  std::expected<void, std::string> subscribe() {
    int r = sd_bus_match_signal(bus_.get(), &slot_, kService, nullptr, kProps, "PropertiesChanged",
                                &BluezGatt::on_changed, this);
    if (r < 0) return std::unexpected(fmt::format("subscribing to changes failed: {}", bus_error_text(r)));
    return {};
  }

  std::expected<std::vector<GattService>, std::string> services() override {
    auto objects = managed_objects(bus_.get());
    if (!objects) return std::unexpected(objects.error());
    std::vector<GattService> out;
    for (const auto& [path, ifaces] : *objects) {
      const Props* svc = iface(ifaces, kGattService);
      if (!svc) continue;
      const auto* owner = prop<std::string>(*svc, "Device");
      if (!owner || *owner != device_) continue;
      GattService service;
      if (const auto* uuid = prop<std::string>(*svc, "UUID")) service.uuid = *uuid;
      for (const auto& [cpath, cifaces] : *objects) {
        const Props* ch = iface(cifaces, kGattChar);
        if (!ch) continue;
        const auto* parent = prop<std::string>(*ch, "Service");
        if (!parent || *parent != path) continue;
        GattCharacteristic c;
        if (const auto* uuid = prop<std::string>(*ch, "UUID")) c.uuid = *uuid;
        if (const auto* flags = prop<std::vector<std::string>>(*ch, "Flags"))
          for (const auto& f : *flags) {
            if (f == "broadcast") c.properties |= 0x01;
            if (f == "read") c.properties |= 0x02;
            if (f == "write-without-response") c.properties |= 0x04;
            if (f == "write") c.properties |= 0x08;
            if (f == "notify") c.properties |= 0x10;
            if (f == "indicate") c.properties |= 0x20;
          }
        c.id = cpath;
        service.characteristics.push_back(std::move(c));
      }
      out.push_back(std::move(service));
    }
    return out;
  }

  std::expected<void, std::string> start_notify(const std::string& id) override {
    return call_simple(bus_.get(), id, kGattChar, "StartNotify");
  }
  void stop_notify(const std::string& id) override {
    (void)call_simple(bus_.get(), id, kGattChar, "StopNotify");
  }

  std::expected<void, std::string> write_command(const std::string& id,
                                                 std::span<const std::uint8_t> bytes) override {
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus_.get(), &call, kService, id.c_str(), kGattChar, "WriteValue");
    if (r < 0) return std::unexpected(bus_error_text(r));
    Msg hold(call);
    r = sd_bus_message_append_array(call, 'y', bytes.data(), bytes.size());
    if (r >= 0) r = sd_bus_message_append(call, "a{sv}", 1, "type", "s", "command");
    if (r < 0) return std::unexpected(bus_error_text(r));
    sd_bus_error error = SD_BUS_ERROR_NULL;
    r = sd_bus_call(bus_.get(), call, kBusCallLimit.count(), &error, nullptr);
    if (r < 0) {
      std::string text = error.message ? error.message : bus_error_text(r);
      sd_bus_error_free(&error);
      return std::unexpected(text);
    }
    return {};
  }

  std::optional<GattEvent> next_event(std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (events_.empty()) {
        int r = sd_bus_process(bus_.get(), nullptr);
        if (r < 0) {
          events_.push_back(GattDisconnected{fmt::format("bus lost: {}", bus_error_text(r))});
          break;
        }
        if (r == 0) break;
      }
      if (!events_.empty()) {
        GattEvent e = std::move(events_.front());
        events_.pop_front();
        return e;
      }
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
      (void)sd_bus_wait(bus_.get(), std::chrono::duration_cast<std::chrono::microseconds>(left).count());
    }
  }

 private:
  static int on_changed(sd_bus_message* m, void* user, sd_bus_error*) {
    auto* self = static_cast<BluezGatt*>(user);
    const char* path = sd_bus_message_get_path(m);
    const char* name = nullptr;
    if (!path || sd_bus_message_read_basic(m, 's', &name) < 0 || !name) return 0;
    Props changed;
    if (read_props(m, changed) < 0) return 0;
    const std::string p(path), n(name);
    if (n == kGattChar && p.starts_with(self->device_ + "/")) {
      if (const auto* value = prop<std::vector<std::uint8_t>>(changed, "Value"))
        self->events_.push_back(GattValueChanged{p, *value});
    } else if (n == kDevice && p == self->device_) {
      if (const auto* connected = prop<bool>(changed, "Connected"); connected && !*connected)
        self->events_.push_back(GattDisconnected{std::string("device disconnected")});
    } else if (n == kAdapter && self->device_.starts_with(p + "/")) {
      if (const auto* powered = prop<bool>(changed, "Powered"))
        self->events_.push_back(
            BleAdapterChanged{*powered ? BleAdapterState::PoweredOn : BleAdapterState::PoweredOff});
    }
    return 0;
  }

  Bus bus_;
  std::string device_;
  sd_bus_slot* slot_ = nullptr;
  std::deque<GattEvent> events_;
};

class BluezCentral final : public BleCentral {
 public:
  explicit BluezCentral(std::optional<std::string> address) : address_(std::move(address)) {}

  BleAdapterState adapter_state() override {
    auto objects = objects_now();
    if (!objects) return BleAdapterState::Unsupported;
    for (const auto& [path, ifaces] : *objects)
      if (const Props* adapter = iface(ifaces, kAdapter)) {
        const auto* powered = prop<bool>(*adapter, "Powered");
        return powered && *powered ? BleAdapterState::PoweredOn : BleAdapterState::PoweredOff;
      }
    return BleAdapterState::Unsupported;
  }

  std::optional<BleAdapterState> wait_adapter_change(BleAdapterState seen,
                                                     std::chrono::milliseconds limit) override {
    std::this_thread::sleep_for(limit);
    const auto now = adapter_state();
    if (now == seen) return std::nullopt;
    return now;
  }

  std::expected<std::vector<std::string>, std::string> adapters() override {
    auto objects = objects_now();
    // No bus or no Bluetooth service: a machine without Bluetooth.
    if (!objects) return std::vector<std::string>{};
    std::vector<std::string> out;
    for (const auto& [path, ifaces] : *objects)
      if (iface(ifaces, kAdapter)) out.push_back(path);
    return out;
  }

  std::expected<void, std::string> start_scan(const std::string& adapter) override {
    std::lock_guard lock(mutex_);
    auto bus = bus_locked();
    if (!bus) return std::unexpected(bus.error());
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(*bus, kService, adapter.c_str(), kAdapter, "SetDiscoveryFilter", &error,
                               nullptr, "a{sv}", 0);
    if (r < 0) {
      std::string text = error.message ? error.message : bus_error_text(r);
      sd_bus_error_free(&error);
      return std::unexpected(text);
    }
    return call_simple(*bus, adapter, kAdapter, "StartDiscovery");
  }

  std::expected<void, std::string> stop_scan(const std::string& adapter) override {
    std::lock_guard lock(mutex_);
    auto bus = bus_locked();
    if (!bus) return std::unexpected(bus.error());
    return call_simple(*bus, adapter, kAdapter, "StopDiscovery");
  }

  std::expected<std::vector<BlePeripheral>, std::string> peripherals(const std::string& adapter) override {
    auto objects = objects_now();
    if (!objects) return std::unexpected(objects.error());
    std::vector<BlePeripheral> out;
    for (const auto& [path, ifaces] : *objects) {
      const Props* device = iface(ifaces, kDevice);
      if (!device) continue;
      const auto* owner = prop<std::string>(*device, "Adapter");
      if (owner && *owner != adapter) continue;
      out.push_back(peripheral_of(path, *device));
    }
    return out;
  }

  std::vector<BlePeripheral> connected_with_services(std::span<const std::uint16_t> services) override {
    auto objects = objects_now();
    if (!objects) return {};
    std::vector<BlePeripheral> out;
    for (const auto& [path, ifaces] : *objects) {
      const Props* device = iface(ifaces, kDevice);
      if (!device) continue;
      const auto* connected = prop<bool>(*device, "Connected");
      const auto* uuids = prop<std::vector<std::string>>(*device, "UUIDs");
      if (!connected || !*connected || !uuids) continue;
      const bool offers = std::any_of(services.begin(), services.end(), [&](std::uint16_t s) {
        const std::string wanted = ble_uuid_128(s);
        return std::any_of(uuids->begin(), uuids->end(),
                           [&](const std::string& u) { return lower(u) == wanted; });
      });
      if (offers) out.push_back(peripheral_of(path, *device));
    }
    return out;
  }

  std::expected<std::unique_ptr<GattClient>, std::string> open_gatt(const BlePeripheral& device) override {
    auto bus = connect(address_);
    if (!bus) return std::unexpected(bus.error());
    auto client = std::make_unique<BluezGatt>(std::move(*bus), device.id);
    if (auto ok = client->subscribe(); !ok) return std::unexpected(ok.error());
    return std::unique_ptr<GattClient>(std::move(client));
  }

 private:
  std::expected<sd_bus*, std::string> bus_locked() {
    if (!bus_) {
      auto bus = connect(address_);
      if (!bus) return std::unexpected(bus.error());
      bus_ = std::move(*bus);
    }
    return bus_.get();
  }

  std::expected<Objects, std::string> objects_now() {
    std::lock_guard lock(mutex_);
    auto bus = bus_locked();
    if (!bus) return std::unexpected(bus.error());
    auto objects = managed_objects(*bus);
    // A broken connection is made anew on the next call.
    if (!objects && !sd_bus_is_open(*bus)) bus_.reset();
    return objects;
  }

  std::optional<std::string> address_;
  std::mutex mutex_;
  Bus bus_;
};

// The service's signals that change what the watcher would find: adapters and devices coming
// and going, a device's link, name or services, an adapter's power, and the service itself.
// A connected remote's notifications and a scan's signal strengths come as property changes
// too, many a second; they are read and dropped here.
class BluezEventSource final : public DeviceEventSource {
 public:
  explicit BluezEventSource(Bus bus) : bus_(std::move(bus)) {}
  ~BluezEventSource() override {
    for (sd_bus_slot* slot : slots_) sd_bus_slot_unref(slot);
  }

  std::expected<void, std::string> subscribe() {
    const std::string manager = std::string("type='signal',sender='") + kService +
                                "',interface='org.freedesktop.DBus.ObjectManager',member=";
    const std::string changed = std::string("type='signal',sender='") + kService + "',interface='" + kProps +
                                "',member='PropertiesChanged',arg0=";
    const std::pair<std::string, sd_bus_message_handler_t> matches[] = {
        {manager + "'InterfacesAdded'", &BluezEventSource::on_added},
        {manager + "'InterfacesRemoved'", &BluezEventSource::on_removed},
        {changed + "'" + kDevice + "'", &BluezEventSource::on_changed},
        {changed + "'" + kAdapter + "'", &BluezEventSource::on_changed},
        {std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                     "member='NameOwnerChanged',arg0='") +
             kService + "'",
         &BluezEventSource::on_owner},
    };
    for (const auto& [rule, handler] : matches) {
      sd_bus_slot* slot = nullptr;
      const int r = sd_bus_add_match(bus_.get(), &slot, rule.c_str(), handler, this);
      if (r < 0)
        return std::unexpected(
            fmt::format("subscribing to the Bluetooth service failed: {}", bus_error_text(r)));
      slots_.push_back(slot);
    }
    return {};
  }

  int fd() const override { return broken_ ? -1 : sd_bus_get_fd(bus_.get()); }
  short poll_events() const override {
    const int wanted = sd_bus_get_events(bus_.get());
    return static_cast<short>(wanted > 0 ? wanted : POLLIN);
  }

  bool drain() override {
    if (broken_) return false;
    int r;
    while ((r = sd_bus_process(bus_.get(), nullptr)) > 0) {}
    if (r < 0) {
      // The bus went away: the service with it, as far as anyone here can tell.
      broken_ = true;
      return true;
    }
    const bool any = pending_;
    pending_ = false;
    return any;
  }

  bool announces_bluetooth_links() const override { return true; }

 private:
  static bool watched(std::string_view interface) { return interface == kAdapter || interface == kDevice; }

  // InterfacesAdded(o, a{sa{sv}})
  static int on_added(sd_bus_message* m, void* user, sd_bus_error*) {
    const char* path = nullptr;
    if (sd_bus_message_read_basic(m, 'o', &path) < 0) return 0;
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sa{sv}}") < 0) return 0;
    while (sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sa{sv}") > 0) {
      const char* name = nullptr;
      if (sd_bus_message_read_basic(m, 's', &name) < 0 || !name) return 0;
      if (watched(name)) {
        static_cast<BluezEventSource*>(user)->pending_ = true;
        return 0;
      }
      if (sd_bus_message_skip(m, "a{sv}") < 0 || sd_bus_message_exit_container(m) < 0) return 0;
    }
    return 0;
  }

  // InterfacesRemoved(o, as)
  static int on_removed(sd_bus_message* m, void* user, sd_bus_error*) {
    const char* path = nullptr;
    if (sd_bus_message_read_basic(m, 'o', &path) < 0) return 0;
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "s") < 0) return 0;
    const char* name = nullptr;
    while (sd_bus_message_read_basic(m, 's', &name) > 0)
      if (name && watched(name)) {
        static_cast<BluezEventSource*>(user)->pending_ = true;
        return 0;
      }
    return 0;
  }

  // PropertiesChanged(s, a{sv}, as) of a device or an adapter: only the properties the
  // watcher's answers depend on count.
  static int on_changed(sd_bus_message* m, void* user, sd_bus_error*) {
    static constexpr std::string_view kWatched[] = {"Connected", "Name", "UUIDs", "Powered"};
    const auto counts = [](const char* key) {
      return key &&
             std::find(std::begin(kWatched), std::end(kWatched), std::string_view(key)) != std::end(kWatched);
    };
    const char* interface = nullptr;
    if (sd_bus_message_read_basic(m, 's', &interface) < 0) return 0;
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}") < 0) return 0;
    while (sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
      const char* key = nullptr;
      if (sd_bus_message_read_basic(m, 's', &key) < 0) return 0;
      if (counts(key)) {
        static_cast<BluezEventSource*>(user)->pending_ = true;
        return 0;
      }
      if (sd_bus_message_skip(m, "v") < 0 || sd_bus_message_exit_container(m) < 0) return 0;
    }
    if (sd_bus_message_exit_container(m) < 0) return 0;
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "s") < 0) return 0;
    const char* key = nullptr;
    while (sd_bus_message_read_basic(m, 's', &key) > 0)
      if (counts(key)) {
        static_cast<BluezEventSource*>(user)->pending_ = true;
        return 0;
      }
    return 0;
  }

  static int on_owner(sd_bus_message*, void* user, sd_bus_error*) {
    static_cast<BluezEventSource*>(user)->pending_ = true;
    return 0;
  }

  Bus bus_;
  std::vector<sd_bus_slot*> slots_;
  bool pending_ = false;
  bool broken_ = false;
};

}  // namespace

std::expected<std::unique_ptr<DeviceEventSource>, std::string> bluez_event_source(
    std::optional<std::string> bus_address) {
  auto bus = connect(bus_address);
  if (!bus) return std::unexpected(bus.error());
  auto source = std::make_unique<BluezEventSource>(std::move(*bus));
  if (auto subscribed = source->subscribe(); !subscribed) return std::unexpected(subscribed.error());
  return std::unique_ptr<DeviceEventSource>(std::move(source));
}

std::string ble_uuid_128(std::uint16_t short_id) {
  return fmt::format("0000{:04x}-0000-1000-8000-00805f9b34fb", short_id);
}

std::shared_ptr<BleCentral> make_bluez_central(std::optional<std::string> bus_address) {
  return std::make_shared<BluezCentral>(std::move(bus_address));
}

std::shared_ptr<BleCentral> default_ble_central() {
  static const auto central = make_bluez_central();
  return central;
}

}  // namespace quorix_app::platform
