#include "tests/support/device_doubles.hpp"

#include <algorithm>

#include "tests/support/bounded_wait.hpp"

namespace quorix_test {

namespace platform = quorix_app::platform;

namespace {

// Checks `done` (which takes the double's lock itself) until it holds or kWaitLimit passes,
// looking again whenever the double changes and at least every 20 ms.
bool wait_for_change(std::mutex& mutex, std::condition_variable& changed, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  std::unique_lock lock(mutex);
  for (;;) {
    lock.unlock();
    if (done()) return true;
    lock.lock();
    if (std::chrono::steady_clock::now() >= deadline) return false;
    changed.wait_for(lock, std::chrono::milliseconds(20));
  }
}

}  // namespace

class HidDoubleDevice final : public platform::HidDevice {
 public:
  HidDoubleDevice(HidDouble& owner, std::string path) : owner_(owner), path_(std::move(path)) {}
  ~HidDoubleDevice() override {
    std::lock_guard lock(owner_.mutex_);
    --owner_.open_now_;
    owner_.changed_.notify_all();
  }

  std::expected<std::size_t, std::string> write(std::span<const std::uint8_t> report) override {
    std::lock_guard lock(owner_.mutex_);
    if (owner_.write_failures_.contains(path_)) return std::unexpected(std::string("write refused"));
    owner_.writes_.push_back({path_, {report.begin(), report.end()}});
    owner_.changed_.notify_all();
    return report.size();
  }
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer,
                                               std::chrono::milliseconds timeout) override {
    std::unique_lock lock(owner_.mutex_);
    auto ready = [&] { return owner_.read_failures_.contains(path_) || !owner_.reports_[path_].empty(); };
    if (timeout.count() > 0) owner_.changed_.wait_for(lock, timeout, ready);
    if (owner_.read_failures_.contains(path_)) return std::unexpected(std::string("device disconnected"));
    auto& queue = owner_.reports_[path_];
    if (queue.empty()) return 0;
    auto report = std::move(queue.front());
    queue.pop_front();
    const std::size_t n = std::min(report.size(), buffer.size());
    std::copy_n(report.begin(), n, buffer.begin());
    owner_.changed_.notify_all();
    return n;
  }
  std::expected<void, std::string> set_nonblocking(bool) override { return {}; }

 private:
  HidDouble& owner_;
  std::string path_;
};

void HidDouble::set_devices(std::vector<platform::HidDeviceInfo> devices) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
}
void HidDouble::fail_enumeration(std::string error) {
  std::lock_guard lock(mutex_);
  enumeration_error_ = std::move(error);
}
void HidDouble::fail_open(const std::string& path) {
  std::lock_guard lock(mutex_);
  open_failures_.insert(path);
}
void HidDouble::fail_writes(const std::string& path) {
  std::lock_guard lock(mutex_);
  write_failures_.insert(path);
}
void HidDouble::fail_reads(const std::string& path) {
  std::lock_guard lock(mutex_);
  read_failures_.insert(path);
  changed_.notify_all();
}
void HidDouble::push_report(const std::string& path, std::vector<std::uint8_t> report) {
  std::lock_guard lock(mutex_);
  reports_[path].push_back(std::move(report));
  changed_.notify_all();
}
std::vector<HidDouble::Written> HidDouble::writes() {
  std::lock_guard lock(mutex_);
  return writes_;
}
std::vector<std::vector<std::uint8_t>> HidDouble::writes_to(const std::string& path) {
  std::lock_guard lock(mutex_);
  std::vector<std::vector<std::uint8_t>> out;
  for (auto& w : writes_)
    if (w.path == path) out.push_back(w.bytes);
  return out;
}
int HidDouble::opens(const std::string& path) {
  std::lock_guard lock(mutex_);
  return opens_[path];
}
std::size_t HidDouble::queued(const std::string& path) {
  std::lock_guard lock(mutex_);
  return reports_[path].size();
}
int HidDouble::enumerations() {
  std::lock_guard lock(mutex_);
  return enumerations_;
}
int HidDouble::open_devices() {
  std::lock_guard lock(mutex_);
  return open_now_;
}
bool HidDouble::wait_until(const std::function<bool()>& done) {
  return wait_for_change(mutex_, changed_, done);
}
std::expected<std::vector<platform::HidDeviceInfo>, std::string> HidDouble::enumerate() {
  std::lock_guard lock(mutex_);
  ++enumerations_;
  changed_.notify_all();
  if (!enumeration_error_.empty()) return std::unexpected(enumeration_error_);
  return devices_;
}
std::expected<std::unique_ptr<platform::HidDevice>, std::string> HidDouble::open_path(
    const std::string& path) {
  std::lock_guard lock(mutex_);
  if (open_failures_.contains(path)) return std::unexpected(std::string("Permission denied"));
  ++opens_[path];
  ++open_now_;
  changed_.notify_all();
  return std::make_unique<HidDoubleDevice>(*this, path);
}

class GattDoubleClient final : public platform::GattClient {
 public:
  GattDoubleClient(BleDouble& owner, std::string device) : owner_(owner), device_(std::move(device)) {}
  ~GattDoubleClient() override {
    std::lock_guard lock(owner_.mutex_);
    --owner_.open_clients_;
    owner_.changed_.notify_all();
  }
  std::expected<std::vector<platform::GattService>, std::string> services() override {
    std::lock_guard lock(owner_.mutex_);
    return owner_.gatt_[device_].services;
  }
  std::expected<void, std::string> start_notify(const std::string& id) override {
    std::lock_guard lock(owner_.mutex_);
    owner_.notified_.push_back(id);
    return {};
  }
  void stop_notify(const std::string&) override {}
  std::expected<void, std::string> write_command(const std::string& id,
                                                 std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(owner_.mutex_);
    owner_.writes_.push_back({device_, id, {bytes.begin(), bytes.end()}});
    owner_.changed_.notify_all();
    return {};
  }
  std::optional<platform::GattEvent> next_event(std::chrono::milliseconds limit) override {
    std::unique_lock lock(owner_.mutex_);
    auto& queue = owner_.events_[device_];
    owner_.changed_.wait_for(lock, limit, [&] { return !queue.empty(); });
    if (queue.empty()) return std::nullopt;
    auto e = std::move(queue.front());
    queue.pop_front();
    owner_.changed_.notify_all();
    return e;
  }

 private:
  BleDouble& owner_;
  std::string device_;
};

void BleDouble::set_state(platform::BleAdapterState state) {
  std::lock_guard lock(mutex_);
  state_ = state;
  changed_.notify_all();
}
void BleDouble::set_adapters(std::vector<std::string> adapters) {
  std::lock_guard lock(mutex_);
  adapters_ = std::move(adapters);
}
void BleDouble::set_advertising(std::vector<platform::BlePeripheral> seen) {
  std::lock_guard lock(mutex_);
  advertising_ = std::move(seen);
}
void BleDouble::set_connected(std::vector<platform::BlePeripheral> connected) {
  std::lock_guard lock(mutex_);
  connected_ = std::move(connected);
}
void BleDouble::set_gatt(const std::string& device_id, GattDevice device) {
  std::lock_guard lock(mutex_);
  gatt_[device_id] = std::move(device);
}
void BleDouble::push_value(const std::string& device_id, const std::string& characteristic_id,
                           std::vector<std::uint8_t> value) {
  std::lock_guard lock(mutex_);
  events_[device_id].push_back(platform::GattValueChanged{characteristic_id, std::move(value)});
  changed_.notify_all();
}
void BleDouble::disconnect(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  events_[device_id].push_back(platform::GattDisconnected{std::string("link lost")});
  changed_.notify_all();
}
std::vector<BleDouble::Write> BleDouble::writes() {
  std::lock_guard lock(mutex_);
  return writes_;
}
std::vector<std::string> BleDouble::notified() {
  std::lock_guard lock(mutex_);
  return notified_;
}
int BleDouble::scans() {
  std::lock_guard lock(mutex_);
  return scans_;
}
int BleDouble::gatt_opens(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  return gatt_opens_[device_id];
}
int BleDouble::open_clients() {
  std::lock_guard lock(mutex_);
  return open_clients_;
}
bool BleDouble::wait_until(const std::function<bool()>& done) {
  return wait_for_change(mutex_, changed_, done);
}
platform::BleAdapterState BleDouble::adapter_state() {
  std::lock_guard lock(mutex_);
  return state_;
}
std::optional<platform::BleAdapterState> BleDouble::wait_adapter_change(platform::BleAdapterState seen,
                                                                        std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return state_ != seen; })) return std::nullopt;
  return state_;
}
std::expected<std::vector<std::string>, std::string> BleDouble::adapters() {
  std::lock_guard lock(mutex_);
  return adapters_;
}
std::expected<void, std::string> BleDouble::start_scan(const std::string&) {
  std::lock_guard lock(mutex_);
  ++scans_;
  changed_.notify_all();
  return {};
}
std::expected<void, std::string> BleDouble::stop_scan(const std::string&) { return {}; }
std::expected<std::vector<platform::BlePeripheral>, std::string> BleDouble::peripherals(const std::string&) {
  std::lock_guard lock(mutex_);
  return advertising_;
}
std::vector<platform::BlePeripheral> BleDouble::connected_with_services(std::span<const std::uint16_t>) {
  std::lock_guard lock(mutex_);
  return connected_;
}
std::expected<std::unique_ptr<platform::GattClient>, std::string> BleDouble::open_gatt(
    const platform::BlePeripheral& device) {
  std::lock_guard lock(mutex_);
  ++gatt_opens_[device.id];
  ++open_clients_;
  changed_.notify_all();
  return std::make_unique<GattDoubleClient>(*this, device.id);
}

}  // namespace quorix_test
