#include "app/plugins/companion_device/watcher.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "app/plugins/companion_device/device_tasks.hpp"
#include "app/plugins/companion_device/environment.hpp"
#include "app/plugins/tamiro/gatt.hpp"
#include "app/plugins/tamiro/hid.hpp"
#include "app/plugins/tamiro/hid_24g.hpp"
#include "app/plugins/voice_mouse/hid.hpp"
#include "app/framework/app_handle.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/logging.hpp"
#include "core/serde/debug.hpp"
#include "core/serde/serde.hpp"
#include "core/text/utf8.hpp"

namespace quorix_app::plugins::companion_device {
namespace {

namespace asio = boost::asio;
namespace log = quorix_core::runtime::log;
namespace rt = quorix_core::runtime;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kWatcherLog = "quorix_app::plugins::companion_device";

Clock::time_point now() { return rt::clock().mono_now(); }

// A run's parent token: cancelling it cancels every device token taken from it.
class ParentToken {
 public:
  rt::CancellationToken child() {
    rt::CancellationToken token;
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled)
      token.cancel();
    else
      state_->children.push_back(token);
    return token;
  }
  void cancel() const {
    std::vector<rt::CancellationToken> children;
    {
      std::lock_guard lock(state_->mutex);
      state_->cancelled = true;
      children.swap(state_->children);
    }
    for (auto& c : children) c.cancel();
  }

 private:
  struct State {
    std::mutex mutex;
    bool cancelled = false;
    std::vector<rt::CancellationToken> children;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct ActiveEntry {
  rt::CancellationToken cancel;
  Clock::time_point last_seen;
};

struct CurrentRun {
  ParentToken token;
  std::uint64_t generation = 0;
};

std::atomic<bool> STOPPED{true};
// Moves on every start: a loop of an older run ends at the end of its cycle and publishes
// nothing, so a quick stop and start leaves exactly one loop.
std::atomic<std::uint64_t> GENERATION{0};

std::mutex cancel_mutex;
std::optional<CurrentRun> WATCHER_CANCEL;
std::mutex watcher_mutex;
std::optional<std::map<std::string, ActiveEntry>> WATCHER;
std::mutex devices_mutex;
std::vector<DetectedDevice> DEVICES;
std::mutex status_mutex;
std::optional<std::map<std::string, DeviceStatusEntry, std::less<>>> DEVICE_STATUS;
std::mutex activity_mutex;
std::optional<std::map<std::string, Clock::time_point, std::less<>>> LAST_ACTIVITY;
std::mutex app_mutex;
std::optional<AppHandle> WATCHER_APP_HANDLE;

// Loop bookkeeping for stop-and-wait and for tests.
std::mutex loops_mutex;
std::condition_variable loops_changed;
int RUNNING_THREADS = 0;
int RUNNING_LOOPS = 0;
std::uint64_t CYCLES = 0;

std::optional<AppHandle> app_handle() {
  std::lock_guard lock(app_mutex);
  return WATCHER_APP_HANDLE;
}

bool is_current(std::uint64_t generation) { return !STOPPED.load() && GENERATION.load() == generation; }

bool has_prefix(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

std::string debug_opt(const std::optional<std::string>& value) { return quorix_core::serde::debug(value); }

// The advertisement scan: the first adapter, an empty filter, `scan_time`, then every named
// device the adapter knows matched against the profiles.
// `adapter_present` tells whether the machine has an adapter at all.
asio::awaitable<std::optional<std::vector<DetectedDevice>>> scan_ble(Clock::duration scan_time,
                                                                     bool& adapter_present) {
  adapter_present = false;
  auto central = ble_central();
  auto adapters = central->adapters();
  if (!adapters) {
    log::debug(kWatcherLog, "companion_device: listing Bluetooth adapters failed: {}", adapters.error());
    co_return std::nullopt;
  }
  if (adapters->empty()) co_return std::nullopt;
  adapter_present = true;
  const std::string adapter = adapters->front();
  if (auto started = central->start_scan(adapter); !started) {
    log::debug(kWatcherLog, "companion_device: start_scan failed: {}", started.error());
    co_return std::nullopt;
  }
  auto wait = rt::sleep_for(scan_time);
  co_await std::move(wait);
  (void)central->stop_scan(adapter);
  auto peripherals = central->peripherals(adapter);
  if (!peripherals) co_return std::nullopt;
  std::vector<DetectedDevice> out;
  for (const auto& p : *peripherals) {
    if (!p.name || p.name->empty()) continue;
    log::trace(kWatcherLog, "companion_device: ble adv name={} addr={}", quorix_core::serde::debug(*p.name),
               p.address);
    auto profile = match_profile_by_ble_name(*p.name);
    if (!profile) continue;
    log::trace(kWatcherLog, "companion_device: ble match {} name={} addr={}", profile->id,
               quorix_core::serde::debug(*p.name), p.address);
    out.push_back(DetectedDevice::from_profile(*profile, LinkKind::Ble, p.address, std::nullopt));
  }
  co_return out;
}

void spawn_device_tasks(asio::io_context& context, const DetectedDevice& device, const DeviceProfile& profile,
                        std::string_view name_pattern, const rt::CancellationToken& token) {
  const std::string id = device.profile_id;
  auto logged = [](std::string line, auto body) -> asio::awaitable<void> {
    co_await std::move(body);
    log::info(kWatcherLog, "{}", line);
  };
  if (device.link != LinkKind::Hid && !name_pattern.empty() && has_prefix(id, "tamiro-")) {
    auto task = tamiro::gatt::run(id, std::string(name_pattern), device.ble_address, token);
    asio::co_spawn(
        context, logged(fmt::format("companion_device: tamiro_gatt task exited for {}", id), std::move(task)),
        asio::detached);
  } else if (device.link == LinkKind::Hid && has_prefix(id, "tamiro-")) {
    auto task = tamiro::hid_24g::run(id, token);
    asio::co_spawn(
        context,
        logged(fmt::format("companion_device: tamiro_hid_24g task exited for {}", id), std::move(task)),
        asio::detached);
  }
  auto app = app_handle();
  if (!app) {
    log::warn(kWatcherLog, "companion_device: no AppHandle, skip HID task for {}", id);
    return;
  }
  if (has_prefix(id, "voice-mouse-")) {
    auto task = voice_mouse::hid::run(*app, id, device.hid_path, token);
    asio::co_spawn(
        context,
        logged(fmt::format("companion_device: voice-mouse HID task exited for {}", id), std::move(task)),
        asio::detached);
  } else {
    std::vector<std::uint16_t> vids(profile.hid_vendor_ids.begin(), profile.hid_vendor_ids.end());
    // The key listener logs its own exit line.
    auto task = tamiro::hid::run(*app, id, std::move(vids), token);
    asio::co_spawn(context, std::move(task), asio::detached);
  }
}

struct LoopState {
  std::map<std::string, Clock::time_point> last_seen;
  std::map<std::string, DetectedDevice> ble_cache;
  std::optional<Clock::time_point> last_ble_scan;
  // Whether the last advertisement scan found an adapter.
  bool adapter_present = false;
};

// The device events the loop pauses on; stop() interrupts them.
std::mutex idle_mutex;
std::shared_ptr<platform::DeviceEvents> IDLE_EVENTS;

// The pause after a cycle.
//
// The cycle's own timings stay as they are whenever they can be seen: while a device is
// listed or has tasks, the loop pauses 1.5 s after a cycle that scanned and 4.5 s after one
// that did not. So a device that goes away leaves the list 30 s after the last cycle that saw
// it (retention) and its tasks end once its entry is more than 30 s old, as before; the status
// the device tasks report (activity, battery, readiness) is published with the next cycle.
// An announcement during such a pause ends it early (what came during the cycle itself the
// cycle has read, so it cannot cut the pace short).
//
// With nothing of that (most machines, most of the time) the loop sleeps until udev announces
// a HID or Bluetooth device, or the Bluetooth service announces an adapter or a device coming,
// going, connecting or changing, so the idle process does not wake at all; `idle_recheck`
// bounds the sleep for what nobody announces (a remote that only advertises). Without the
// Bluetooth service's announcements, a machine with an adapter is never idle: its scans keep
// the pace. Where no announcement can be heard at all, the rescans stay.
//
// True when a device event ended an idle sleep.
asio::awaitable<bool> pause_after_cycle(std::uint64_t generation, bool idle, bool scanned) {
  const Timings& t = timings();
  const auto pause = scanned ? t.pause_after_scan : t.pause_without_scan;
  auto events = device_events();
  if (!events) {
    auto sleep = rt::sleep_for(pause);
    co_await std::move(sleep);
    co_return false;
  }
  {
    std::lock_guard lock(idle_mutex);
    IDLE_EVENTS = events;
  }
  bool announced = false;
  // A stop() that came before IDLE_EVENTS was set is seen here; one after it interrupts.
  if (is_current(generation)) {
    auto waited =
        run_on_own_thread([events, idle, generation, &announced, limit = idle ? t.idle_recheck : pause] {
          if (!idle) {
            (void)events->wait(std::chrono::milliseconds(0));
            // That look may have taken the wake-up of a stop() that came meanwhile; stop() marks
            // the loop stopped before it wakes it, so the mark tells.
            if (!is_current(generation)) return;
          }
          announced = events->wait(limit);
        });
    (void)co_await std::move(waited);
  }
  std::lock_guard lock(idle_mutex);
  IDLE_EVENTS.reset();
  co_return idle&& announced;
}

// The Bluetooth addresses the adapters know now; none when the service could not say.
std::optional<std::set<std::string>> known_ble_addresses() {
  auto central = ble_central();
  auto adapters = central->adapters();
  if (!adapters) return std::nullopt;
  std::set<std::string> known;
  for (const auto& adapter : *adapters) {
    auto devices = central->peripherals(adapter);
    if (!devices) return std::nullopt;
    for (const auto& d : *devices) known.insert(d.address);
  }
  return known;
}

asio::awaitable<void> watcher_loop(asio::io_context& context, std::uint64_t generation) {
  LoopState state;
  auto finish = [] {
    log::debug(kWatcherLog, "companion_device: watcher loop exited");
    std::lock_guard lock(loops_mutex);
    --RUNNING_LOOPS;
    loops_changed.notify_all();
  };
  {
    std::lock_guard lock(loops_mutex);
    ++RUNNING_LOOPS;
  }
  // Whether a device event ended the last pause, an idle one.
  bool announced = false;
  while (is_current(generation)) {
    const Timings& t = timings();
    const auto retention = t.retention;
    std::vector<DetectedDevice> sightings;
    if (auto hid = scan_hid()) sightings.insert(sightings.end(), hid->begin(), hid->end());

    bool ble_task_running = false;
    {
      std::lock_guard lock(watcher_mutex);
      if (WATCHER)
        for (std::string_view id : {"tamiro-alder", "tamiro-birch", "tamiro-cedar", "voice-mouse-bt"})
          ble_task_running = ble_task_running || WATCHER->contains(std::string(id));
    }
    bool scanned = false;
    if (ble_task_running && state.last_ble_scan && now() - *state.last_ble_scan < t.ble_scan_throttle) {
      log::trace(kWatcherLog, "companion_device: skip scan_ble (active BLE task; last scan <30s ago)");
    } else if (announced) {
      // What was announced (a device plugged in, an adapter, a link) the HID enumeration and
      // the connected-device query read at once; the advertisement scan would hold them up
      // for its 3 s and comes with the next cycle.
      log::trace(kWatcherLog, "companion_device: skip scan_ble (woken by a device event)");
    } else {
      auto scan = scan_ble(t.ble_scan_time, state.adapter_present);
      auto found = co_await std::move(scan);
      if (found) sightings.insert(sightings.end(), found->begin(), found->end());
      state.last_ble_scan = now();
      scanned = true;
    }

    bool connected_answered = false;
    auto query = run_on_own_thread([&sightings, &connected_answered] {
      if (auto connected = scan_connected()) {
        connected_answered = true;
        sightings.insert(sightings.end(), connected->begin(), connected->end());
      }
    });
    (void)co_await std::move(query);

    // A device the Bluetooth service let go (unpaired, or no longer heard) leaves the cache;
    // it is then kept for the retention like any device no longer seen.
    if (!state.ble_cache.empty())
      if (auto known = known_ble_addresses())
        std::erase_if(state.ble_cache, [&](const auto& kv) {
          return !kv.second.ble_address || !known->contains(*kv.second.ble_address);
        });

    // Merge by profile id: the first sighting's fields, the link widened, path and address
    // filled from later sightings.
    std::map<std::string, DetectedDevice> merged;
    const auto cycle_start = now();
    for (const auto& s : sightings) {
      state.last_seen[s.profile_id] = cycle_start;
      if (s.link == LinkKind::Ble) state.ble_cache.insert_or_assign(s.profile_id, s);
      auto it = merged.find(s.profile_id);
      if (it == merged.end()) {
        merged.emplace(s.profile_id, s);
        continue;
      }
      auto& kept = it->second;
      if (kept.link != s.link) kept.link = LinkKind::Both;
      if (!kept.hid_path) kept.hid_path = s.hid_path;
      if (!kept.ble_address) kept.ble_address = s.ble_address;
    }
    for (const auto& [id, cached] : state.ble_cache) {
      auto it = merged.find(id);
      if (it == merged.end()) {
        merged.emplace(id, cached);
        continue;
      }
      if (it->second.link == LinkKind::Hid) it->second.link = LinkKind::Both;
      if (!it->second.ble_address) it->second.ble_address = cached.ble_address;
    }
    std::vector<DetectedDevice> previous;
    {
      std::lock_guard lock(devices_mutex);
      previous = DEVICES;
    }
    for (const auto& old : previous) {
      if (merged.contains(old.profile_id)) continue;
      auto seen = state.last_seen.find(old.profile_id);
      if (seen != state.last_seen.end() && now() - seen->second < retention)
        merged.emplace(old.profile_id, old);
    }
    std::erase_if(state.last_seen, [&](const auto& kv) { return now() - kv.second >= retention; });
    for (auto& [id, device] : merged) {
      device.connected = is_alive(id);
      const auto status = lookup_device_status(id);
      device.battery_percent = status.battery_percent;
      device.ready = status.ready;
      device.sample_16k = status.sample_16k;
      device.firmware = status.firmware;
    }
    std::vector<DetectedDevice> cycle_list;
    for (auto& [id, device] : merged) cycle_list.push_back(std::move(device));

    const auto task_time = now();
    for (const auto& device : cycle_list) {
      {
        std::lock_guard lock(watcher_mutex);
        if (!WATCHER) WATCHER.emplace();
        if (auto it = WATCHER->find(device.profile_id); it != WATCHER->end()) {
          it->second.last_seen = task_time;
          continue;
        }
      }
      const auto profile = profile_by_id(device.profile_id);
      if (!profile) continue;
      const std::string_view pattern =
          profile->ble_name_patterns.empty() ? std::string_view() : profile->ble_name_patterns.front();
      std::optional<rt::CancellationToken> token;
      {
        std::lock_guard lock(cancel_mutex);
        if (WATCHER_CANCEL && WATCHER_CANCEL->generation == generation) token = WATCHER_CANCEL->token.child();
      }
      if (!token) {
        log::warn(kWatcherLog, "companion_device: skip {} gatt_cancel is None (watcher stopped?)",
                  device.profile_id);
        continue;
      }
      {
        std::lock_guard lock(watcher_mutex);
        if (!WATCHER) WATCHER.emplace();
        WATCHER->insert_or_assign(device.profile_id, ActiveEntry{*token, task_time});
      }
      log::info(kWatcherLog,
                "companion_device: spawning HID(+GATT) tasks for {} (link={} name={} addr={} vids={})",
                device.profile_id, debug_name(device.link), quorix_core::serde::debug(pattern),
                debug_opt(device.ble_address),
                quorix_core::serde::debug(std::vector<std::uint16_t>(profile->hid_vendor_ids.begin(),
                                                                     profile->hid_vendor_ids.end())));
      spawn_device_tasks(context, device, *profile, pattern, *token);
    }

    {
      const auto stale_time = now();
      std::vector<std::pair<std::string, ActiveEntry>> stale;
      {
        std::lock_guard lock(watcher_mutex);
        if (WATCHER)
          for (auto it = WATCHER->begin(); it != WATCHER->end();) {
            if (stale_time - it->second.last_seen > retention) {
              stale.emplace_back(it->first, it->second);
              it = WATCHER->erase(it);
            } else {
              ++it;
            }
          }
      }
      for (auto& [id, entry] : stale) {
        log::info(kWatcherLog, "companion_device: pid={} stale {}s > {}s threshold; cancelling tasks", id,
                  std::chrono::duration_cast<std::chrono::seconds>(stale_time - entry.last_seen).count(),
                  std::chrono::duration_cast<std::chrono::seconds>(retention).count());
        entry.cancel.cancel();
      }
    }

    bool changed = false;
    if (is_current(generation)) {
      std::lock_guard lock(devices_mutex);
      if (DEVICES != cycle_list) {
        DEVICES = cycle_list;
        changed = true;
      }
    }
    if (changed) emit_state(cycle_list);
    bool tasks_running = false;
    {
      std::lock_guard lock(watcher_mutex);
      tasks_running = WATCHER && !WATCHER->empty();
    }
    auto events = device_events();
    const bool links_announced = events && events->announces_bluetooth_links();
    const bool idle = cycle_list.empty() && !tasks_running &&
                      (links_announced || (!state.adapter_present && !connected_answered));
    {
      std::lock_guard lock(loops_mutex);
      ++CYCLES;
      loops_changed.notify_all();
    }
    auto pause = pause_after_cycle(generation, idle, scanned);
    announced = co_await std::move(pause);
  }
  finish();
}

void watcher_thread(std::uint64_t generation) {
  {
    asio::io_context context(1);
    auto loop = watcher_loop(context, generation);
    asio::co_spawn(context, std::move(loop), asio::detached);
    // Returns once the loop and every device task it started have ended.
    context.run();
  }
  std::lock_guard lock(loops_mutex);
  --RUNNING_THREADS;
  loops_changed.notify_all();
}

template <typename Map>
void clear_if_present(std::mutex& m, std::optional<Map>& map) {
  std::lock_guard lock(m);
  if (map) map->clear();
}

}  // namespace

void init(const AppHandle& app) {
  std::lock_guard lock(app_mutex);
  WATCHER_APP_HANDLE = app;
}

void start() {
  bool expected = true;
  if (!STOPPED.compare_exchange_strong(expected, false)) return;
  const std::uint64_t generation = GENERATION.fetch_add(1) + 1;
  {
    std::lock_guard lock(cancel_mutex);
    WATCHER_CANCEL = CurrentRun{ParentToken{}, generation};
  }
  {
    std::lock_guard lock(watcher_mutex);
    WATCHER.emplace();
  }
  {
    std::lock_guard lock(activity_mutex);
    LAST_ACTIVITY.emplace();
  }
  {
    std::lock_guard lock(status_mutex);
    DEVICE_STATUS.emplace();
  }
  {
    std::lock_guard lock(loops_mutex);
    ++RUNNING_THREADS;
  }
  try {
    std::thread(watcher_thread, generation).detach();
  } catch (const std::system_error& e) {
    log::warn(kWatcherLog, "companion_device: failed to build runtime: {}", e.what());
    STOPPED.store(true);
    std::lock_guard lock(loops_mutex);
    --RUNNING_THREADS;
  }
}

void stop() {
  STOPPED.store(true);
  {
    std::lock_guard lock(idle_mutex);
    if (IDLE_EVENTS) IDLE_EVENTS->interrupt();
  }
  std::optional<CurrentRun> run;
  {
    std::lock_guard lock(cancel_mutex);
    run.swap(WATCHER_CANCEL);
  }
  if (run) run->token.cancel();
  clear_if_present(watcher_mutex, WATCHER);
  clear_if_present(activity_mutex, LAST_ACTIVITY);
  clear_if_present(status_mutex, DEVICE_STATUS);
  {
    std::lock_guard lock(devices_mutex);
    DEVICES.clear();
  }
  emit_state({});
}

WatcherSnapshot snapshot() {
  WatcherSnapshot out;
  out.watching = !STOPPED.load();
  std::lock_guard lock(devices_mutex);
  out.devices = DEVICES;
  return out;
}

void record_activity(std::string_view profile_id) {
  std::lock_guard lock(activity_mutex);
  if (LAST_ACTIVITY) LAST_ACTIVITY->insert_or_assign(std::string(profile_id), now());
}

bool is_alive(std::string_view profile_id) {
  std::lock_guard lock(activity_mutex);
  if (!LAST_ACTIVITY) return false;
  auto it = LAST_ACTIVITY->find(profile_id);
  return it != LAST_ACTIVITY->end() && now() - it->second < timings().alive_window;
}

void update_battery(std::string_view profile_id, std::uint8_t percent) {
  std::lock_guard lock(status_mutex);
  if (!DEVICE_STATUS) DEVICE_STATUS.emplace();
  (*DEVICE_STATUS)[std::string(profile_id)].battery_percent = percent;
}

void set_device_ready(std::string_view profile_id, bool ready, std::optional<std::uint8_t> battery_percent,
                      std::optional<std::string> firmware, std::optional<bool> sample_16k) {
  std::lock_guard lock(status_mutex);
  if (!DEVICE_STATUS) DEVICE_STATUS.emplace();
  auto& entry = (*DEVICE_STATUS)[std::string(profile_id)];
  entry.ready = ready;
  if (battery_percent) entry.battery_percent = battery_percent;
  if (firmware) entry.firmware = std::move(firmware);
  if (sample_16k) entry.sample_16k = sample_16k;
}

void clear_device_status(std::string_view profile_id) {
  std::lock_guard lock(status_mutex);
  if (DEVICE_STATUS)
    if (auto it = DEVICE_STATUS->find(profile_id); it != DEVICE_STATUS->end()) DEVICE_STATUS->erase(it);
}

DeviceStatusEntry lookup_device_status(std::string_view profile_id) {
  std::lock_guard lock(status_mutex);
  if (!DEVICE_STATUS) return {};
  auto it = DEVICE_STATUS->find(profile_id);
  return it == DEVICE_STATUS->end() ? DeviceStatusEntry{} : it->second;
}

void emit_state(const std::vector<DetectedDevice>& devices) {
  auto app = app_handle();
  if (!app) return;
  try {
    app->emit_event(STATE_CHANGED_EVENT, quorix_core::serde::to_json_value(devices));
  } catch (const std::exception&) {
    // A window that cannot take the event changes nothing here.
  }
}

std::optional<std::vector<DetectedDevice>> scan_hid() {
  auto list = hid_backend()->enumerate();
  if (!list) {
    log::debug(kWatcherLog, "companion_device: hidapi init failed: {}", list.error());
    return std::nullopt;
  }
  std::vector<DetectedDevice> out;
  for (const auto& info : *list) {
    auto profile = match_profile_by_hid(info.vendor_id, info.product_id);
    if (!profile) continue;
    log::trace(kWatcherLog, "companion_device: hid match {} vid=0x{:04x} pid=0x{:04x}", profile->id,
               info.vendor_id, info.product_id);
    out.push_back(DetectedDevice::from_profile(*profile, LinkKind::Hid, std::nullopt,
                                               quorix_core::text::from_utf8_lossy(info.path)));
  }
  return out;
}

std::optional<std::vector<DetectedDevice>> scan_connected() {
  // One query at a time, as the adapter is shared by every caller.
  static std::mutex slot;
  std::lock_guard lock(slot);
  auto central = ble_central();
  const Timings& t = timings();
  auto state = central->adapter_state();
  for (int i = 0; state != platform::BleAdapterState::PoweredOn && i < t.connected_query_polls; ++i) {
    std::this_thread::sleep_for(t.connected_query_poll);
    state = central->adapter_state();
  }
  if (state != platform::BleAdapterState::PoweredOn) {
    log::trace(kWatcherLog, "companion_device: macos scan deferred, CB state={}", static_cast<int>(state));
    return std::nullopt;
  }
  const std::uint16_t services[] = {0xAE50, 0x1812};
  auto connected = central->connected_with_services(services);
  log::trace(kWatcherLog, "companion_device: macos retrieveConnected[AE50,1812] -> {} peripheral(s)",
             connected.size());
  std::vector<DetectedDevice> out;
  for (const auto& p : connected) {
    if (!p.name || p.name->empty()) continue;
    auto profile = match_profile_by_ble_name(*p.name);
    if (!profile) continue;
    log::debug(kWatcherLog, "companion_device: macos scan hit {} name={} id={}", profile->id,
               quorix_core::serde::debug(*p.name), p.address);
    out.push_back(DetectedDevice::from_profile(*profile, LinkKind::Ble, p.address, std::nullopt));
  }
  return out;
}

namespace testing {

bool reset() {
  stop();
  bool ended;
  {
    std::unique_lock lock(loops_mutex);
    ended = loops_changed.wait_for(lock, std::chrono::seconds(30), [] { return RUNNING_THREADS == 0; });
  }
  {
    std::lock_guard lock(app_mutex);
    WATCHER_APP_HANDLE.reset();
  }
  return ended;
}

std::uint64_t cycles() {
  std::lock_guard lock(loops_mutex);
  return CYCLES;
}

bool wait_cycles(std::uint64_t count) {
  std::unique_lock lock(loops_mutex);
  return loops_changed.wait_for(lock, std::chrono::seconds(30), [&] { return CYCLES >= count; });
}

int running_loops() {
  std::lock_guard lock(loops_mutex);
  return RUNNING_LOOPS;
}

}  // namespace testing

}  // namespace quorix_app::plugins::companion_device
