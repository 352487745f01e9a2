#include "app/plugins/voice_mouse/hid.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app/plugins/companion_device/device_tasks.hpp"
#include "app/plugins/companion_device/environment.hpp"
#include "app/plugins/companion_device/watcher.hpp"
#include "app/plugins/tamiro/audio.hpp"
#include "app/plugins/tamiro/device_status.hpp"
#include "app/plugins/tamiro/frame.hpp"
#include "app/plugins/tamiro/hid.hpp"
#include "app/plugins/voice_mouse/adpcm.hpp"
#include "app/framework/app_handle.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serde/debug.hpp"
#include "core/text/utf8.hpp"

namespace quorix_app::plugins::voice_mouse::hid {
namespace {

namespace log = quorix_core::runtime::log;
namespace rt = quorix_core::runtime;
namespace cd = companion_device;
namespace audio = tamiro::audio;
using Ops = tamiro::hid::CompanionSessionOps;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kHidLog = "quorix_app::plugins::voice_mouse::hid";
constexpr std::uint16_t VENDOR_PAGE = 0xFF91;

using tamiro::hid::action_label;
using tamiro::hid::debug_name;
using tamiro::hid::KeyAction;
enum class KeyKind { Toggle, HoldStart, HoldStop, Unassigned, Ignored };

struct Button {
  std::optional<KeyAction> action;
  KeyKind kind = KeyKind::Unassigned;
};

Button button(std::uint8_t code) {
  switch (code) {
    case 0x60:
    case 0x61:
      return {KeyAction::Dictation, KeyKind::Toggle};
    case 0x62:
      return {KeyAction::Dictation, KeyKind::HoldStart};
    case 0x63:
      return {KeyAction::Dictation, KeyKind::HoldStop};
    case 0x68:
    case 0x69:
      return {KeyAction::Translation, KeyKind::Toggle};
    case 0x6A:
      return {KeyAction::Translation, KeyKind::HoldStart};
    case 0x6B:
      return {KeyAction::Translation, KeyKind::HoldStop};
    case 0x70:
    case 0x71:
    case 0x72:
      return {KeyAction::Assistant, KeyKind::Toggle};
    case 0x73:
      return {std::nullopt, KeyKind::Ignored};
    default:
      return {};
  }
}

// Set once by the first voice-mouse task and kept for the process.
std::atomic<const AppHandle*> APP_HANDLE{nullptr};
// The sample rate each mouse last reported: two mice must not decode each other's audio.
std::mutex rates_mutex;
std::map<std::string, bool, std::less<>> SAMPLE_16K;
// The repeat filter, shared by every mouse.
std::atomic<int> LAST_KEY{-1};
std::atomic<std::int64_t> LAST_KEY_AT_MS{0};

std::string hex_upper(std::span<const std::uint8_t> bytes, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    if (i) out.push_back(' ');
    out += fmt::format("{:02X}", bytes[i]);
  }
  return out;
}

// The first 8 bytes from byte 1.
std::string bytes_hex(std::span<const std::uint8_t> report) {
  return report.size() > 1 ? hex_upper(report.subspan(1), 8) : std::string();
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(rt::clock().wall_now().time_since_epoch())
      .count();
}

void emit_report(std::string_view profile_id, const std::string& hex, std::optional<KeyAction> action) {
  const AppHandle* app = APP_HANDLE.load(std::memory_order_acquire);
  if (!app) return;
  nlohmann::ordered_json payload = {
      {"profile_id", std::string(profile_id)},
      {"usage_page", VENDOR_PAGE},
      {"usage", 0},
      {"bytes_hex", hex},
      {"action", action ? nlohmann::ordered_json(action_label(*action)) : nlohmann::ordered_json(nullptr)},
  };
  tamiro::hid::emit_quietly(*app, "tamiro:input-report", payload);
}

bool session_active(const Ops& ops) {
  return (ops.dictation_active && ops.dictation_active()) || (ops.assistant_active && ops.assistant_active());
}

void begin_companion(const AppHandle& app, KeyAction action) {
  const bool requested = audio::broadcast(audio::TamiroCmd::AudioStart);
  log::info(kHidLog, "voice_mouse_hid: → START {} (audio_start_requested={})", debug_name(action), requested);
  auto task = [](AppHandle app, KeyAction action) -> boost::asio::awaitable<void> {
    auto ops = tamiro::hid::session_ops();
    Ops::StartResult started = std::unexpected(std::string("sessions not available"));
    if (action == KeyAction::Assistant) {
      if (ops->begin_assistant) {
        auto begin = ops->begin_assistant(app);
        started = co_await std::move(begin);
      }
    } else if (ops->begin_companion_session) {
      std::string mode = action == KeyAction::Translation ? "translation" : "transcript";
      auto begin = ops->begin_companion_session(app, std::move(mode));
      started = co_await std::move(begin);
    }
    if (!started) {
      log::warn(kHidLog, "voice_mouse_hid: begin {} failed: {}", debug_name(action), started.error());
      (void)audio::broadcast(audio::TamiroCmd::AudioStop);
    }
  };
  rt::app_runtime().spawn(task(app, action), "voice_mouse begin");
}

void end_companion(const AppHandle& app) {
  const bool requested = audio::broadcast(audio::TamiroCmd::AudioStop);
  log::info(
      kHidLog,
      "voice_mouse_hid: → STOP (audio_stop_requested={}); deferring session_end by 80ms to flush in-flight "
      "frames",
      requested);
  auto task = [](AppHandle app) -> boost::asio::awaitable<void> {
    auto pause = rt::sleep_for(cd::timings().vm_end_delay);
    co_await std::move(pause);
    auto ops = tamiro::hid::session_ops();
    if (ops->try_end_any_active) (void)ops->try_end_any_active(app);
  };
  rt::app_runtime().spawn(task(app), "voice_mouse end");
}

void handle_button(std::string_view profile_id, std::uint8_t code, const std::string& hex) {
  const Button b = button(code);
  if (b.kind == KeyKind::Unassigned) {
    log::debug(kHidLog,
               "voice_mouse_hid[{}]: key 0x{:02X} unknown (not in 0x60..0x73 voice/translate/AI matrix)",
               profile_id, code);
    emit_report(profile_id, hex, std::nullopt);
    return;
  }
  const std::int64_t now = wall_ms();
  if (LAST_KEY.load() == code && now - LAST_KEY_AT_MS.load() < cd::timings().vm_repeat_filter.count()) return;
  LAST_KEY.store(code);
  LAST_KEY_AT_MS.store(now);
  if (b.kind == KeyKind::Ignored) {
    log::debug(kHidLog, "voice_mouse_hid[{}]: key 0x{:02X} ignored (assistant long-press release)",
               profile_id, code);
    return;
  }
  const KeyAction action = *b.action;
  const AppHandle* app = APP_HANDLE.load(std::memory_order_acquire);
  auto ops = tamiro::hid::session_ops();
  const bool active = session_active(*ops);
  switch (b.kind) {
    case KeyKind::Toggle:
      log::info(kHidLog, "voice_mouse_hid[{}]: key 0x{:02X} → {} (toggle)", profile_id, code,
                debug_name(action));
      emit_report(profile_id, hex, action);
      if (!app) {
        log::warn(kHidLog, "voice_mouse_hid: toggle without AppHandle");
      } else if (active) {
        log::info(kHidLog, "voice_mouse_hid: toggle {} → STOP (had active)", debug_name(action));
        end_companion(*app);
      } else {
        begin_companion(*app, action);
      }
      break;
    case KeyKind::HoldStart:
      log::info(kHidLog, "voice_mouse_hid[{}]: key 0x{:02X} → {} (hold start)", profile_id, code,
                debug_name(action));
      emit_report(profile_id, hex, action);
      if (!app)
        log::warn(kHidLog, "voice_mouse_hid: hold_start without AppHandle");
      else if (active)
        log::info(kHidLog, "voice_mouse_hid: hold_start {} ignored (already active)", debug_name(action));
      else
        begin_companion(*app, action);
      break;
    case KeyKind::HoldStop:
      log::info(kHidLog, "voice_mouse_hid[{}]: key 0x{:02X} → {} (hold stop)", profile_id, code,
                debug_name(action));
      emit_report(profile_id, hex, action);
      if (!app) {
        log::warn(kHidLog, "voice_mouse_hid: hold_stop without AppHandle");
      } else if (active) {
        log::info(kHidLog, "voice_mouse_hid: hold_stop → STOP");
        end_companion(*app);
      } else {
        log::debug(kHidLog, "voice_mouse_hid: hold_stop ignored (not active)");
      }
      break;
    default:
      break;
  }
}

void handle_device_info(std::string_view profile_id, std::span<const std::uint8_t> r,
                        const std::string& hex) {
  std::string raw(reinterpret_cast<const char*>(r.data() + 4), 10);
  const std::string serial = quorix_core::text::from_utf8_lossy(raw);
  const std::uint8_t flags = r[14], optical = r[15], dpi = r[16], battery = r[17], fw = r[18];
  const std::uint8_t pid_lo = r[19], pid_hi = r[20];
  const bool is16k = (flags & 0x04) != 0;
  {
    std::lock_guard lock(rates_mutex);
    SAMPLE_16K.insert_or_assign(std::string(profile_id), is16k);
  }
  const std::string_view rate = is16k ? "16K" : "8K";
  log::info(kHidLog,
            "voice_mouse_hid[{}]: device info sn={} mic_on={} sample_rate={} battery={}% fw=0x{:02X} "
            "pid=0x{:02X}{:02X} optical=0x{:02X} dpi_step={}",
            profile_id, quorix_core::serde::debug(serial), (flags & 0x01) != 0, rate, battery, fw, pid_hi,
            pid_lo, optical, dpi);
  std::string trimmed = serial;
  while (!trimmed.empty() && trimmed.back() == '\0') trimmed.pop_back();
  const auto first = trimmed.find_first_not_of(" \t\r\n\f\v");
  trimmed = first == std::string::npos ? std::string() : trimmed.substr(first);
  while (!trimmed.empty() && std::string_view(" \t\r\n\f\v").find(trimmed.back()) != std::string_view::npos)
    trimmed.pop_back();
  const std::string model = fmt::format("Palomo Dunlin sn={} fw=0x{:02X} pid=0x{:02X}{:02X} @{}", trimmed, fw,
                                        pid_hi, pid_lo, rate);
  if (const AppHandle* app = APP_HANDLE.load(std::memory_order_acquire)) {
    tamiro::gatt::emit_device_status(*app, profile_id, "battery", battery, std::nullopt, std::nullopt);
    tamiro::gatt::emit_device_status(*app, profile_id, "model", std::nullopt, std::nullopt, model);
  }
  cd::set_device_ready(profile_id, true, battery, fmt::format("0x{:02X}", fw), is16k);
  emit_report(profile_id, hex, std::nullopt);
}

void handle_report(std::string_view profile_id, std::span<const std::uint8_t> r) {
  const std::uint8_t id = r[0];
  if (id == 0x1B) {
    if (r.size() < 6) {
      log::trace(kHidLog, "voice_mouse_hid[{}]: audio body too short ({}B; need ≥5 for header + 1 nibble)",
                 profile_id, r.size() - 1);
      return;
    }
    auto pcm = audio_report_to_pcm(r, sample_16k(profile_id));
    if (!pcm.empty()) audio::forward_pcm(pcm);
    return;
  }
  if (id != 0x0C) {
    log::debug(kHidLog, "voice_mouse_hid[{}]: unknown report_id=0x{:02X} len={}", profile_id, id, r.size());
    return;
  }
  if (r.size() < 4 || r[1] != 0xAF) {
    log::trace(kHidLog, "voice_mouse_hid[{}]: malformed cmd report len={} head={}", profile_id, r.size() - 1,
               tamiro::frame::hex_list(r.subspan(1, std::min<std::size_t>(4, r.size() - 1))));
    return;
  }
  const std::uint8_t code = r[3];
  const std::string hex = bytes_hex(r);
  if (code == 0x01 && r.size() >= 21) {
    handle_device_info(profile_id, r, hex);
  } else if (code == 0x02 && r.size() >= 6) {
    const std::uint8_t battery = r[5];
    log::trace(kHidLog, "voice_mouse_hid[{}]: heartbeat len={} link_state=0x{:02X} battery={}% bytes={}",
               profile_id, r.size(), r[4], battery, hex);
    if (const AppHandle* app = APP_HANDLE.load(std::memory_order_acquire))
      tamiro::gatt::emit_device_status(*app, profile_id, "battery", battery, std::nullopt, std::nullopt);
    cd::update_battery(profile_id, battery);
    emit_report(profile_id, hex, std::nullopt);
  } else if (code == 0x04) {
    log::info(kHidLog, "voice_mouse_hid[{}]: ★ OPEN_MIC (0x04) ACK from device — len={} bytes={}", profile_id,
              r.size(), hex);
    emit_report(profile_id, hex, std::nullopt);
  } else if (code == 0x05) {
    log::info(kHidLog, "voice_mouse_hid[{}]: ★ CLOSE_MIC (0x05) ACK from device — len={} bytes={}",
              profile_id, r.size(), hex);
    emit_report(profile_id, hex, std::nullopt);
  } else if (code == 0x06) {
    log::info(kHidLog, "voice_mouse_hid[{}]: device announced CONNECTED (0x06)", profile_id);
    emit_report(profile_id, hex, std::nullopt);
  } else if (code >= 0x60 && code <= 0x73) {
    handle_button(profile_id, code, hex);
  } else {
    log::trace(kHidLog, "voice_mouse_hid[{}]: undoc cmd=0x{:02X} len={} bytes={}", profile_id, code, r.size(),
               hex);
    emit_report(profile_id, hex, std::nullopt);
  }
}

struct Collection {
  std::string label;
  std::string path;
  std::unique_ptr<platform::HidDevice> device;
  bool alive = true;
};

bool is_vendor(const Collection& c) { return c.label.starts_with("usage_page=0xFF91"); }

std::expected<void, std::string> send_cmd(platform::HidDevice& device, std::uint8_t cmd,
                                          std::string_view profile_id) {
  const auto frame = command_frame(profile_id, cmd);
  auto written = device.write(frame);
  if (!written) {
    std::string error = fmt::format("hidapi.write failed: {}", written.error());
    log::warn(kHidLog, "voice_mouse_hid[{}]: cmd=0x{:02X} {}", profile_id, cmd, error);
    return std::unexpected(error);
  }
  log::debug(kHidLog, "voice_mouse_hid[{}]: sent cmd=0x{:02X} ({}B written of {})", profile_id, cmd, *written,
             frame.size());
  return {};
}

std::vector<Collection> open_collections(const std::string& profile_id,
                                         const std::optional<std::string>& hint) {
  std::vector<Collection> opened;
  auto backend = cd::hid_backend();
  auto list = backend->enumerate();
  if (!list) {
    log::debug(kHidLog, "voice_mouse_hid[{}]: hidapi init failed: {}", profile_id, list.error());
    return opened;
  }
  const auto product = product_id_for(profile_id);
  std::vector<platform::HidDeviceInfo> candidates;
  if (product)
    for (const auto& d : *list)
      if (d.vendor_id == VENDOR_ID && d.product_id == *product) candidates.push_back(d);
  std::stable_partition(candidates.begin(), candidates.end(),
                        [](const platform::HidDeviceInfo& d) { return d.usage_page == VENDOR_PAGE; });
  std::set<std::string> opened_paths;
  if (hint) {
    auto it = std::find_if(candidates.begin(), candidates.end(),
                           [&](const platform::HidDeviceInfo& d) { return d.path == *hint; });
    if (it != candidates.end() && it->usage_page != 1) {
      auto device = backend->open_path(it->path);
      if (!device) {
        log::trace(kHidLog, "voice_mouse_hid[{}]: open hint path failed: {}", profile_id, device.error());
      } else {
        (void)(*device)->set_nonblocking(true);
        std::string label = fmt::format("usage_page=0x{:04X}(hint)", it->usage_page);
        log::info(kHidLog, "voice_mouse_hid[{}]: opened {} path={}", profile_id, label,
                  quorix_core::text::from_utf8_lossy(it->path));
        opened.push_back({std::move(label), it->path, std::move(*device)});
        opened_paths.insert(it->path);
      }
    }
  }
  for (const auto& d : candidates) {
    if (d.usage_page == 1) {
      log::debug(kHidLog, "voice_mouse_hid[{}]: skip {} (OS-exclusive usage_page=0x{:04X})", profile_id,
                 quorix_core::text::from_utf8_lossy(d.path), d.usage_page);
      continue;
    }
    // One node can carry several collections under one path: it opens once, under the label of
    // its first candidate (vendor collections come first).
    if (opened_paths.contains(d.path)) continue;
    auto device = backend->open_path(d.path);
    if (!device) {
      log::trace(kHidLog, "voice_mouse_hid[{}]: open_path failed for usage_page=0x{:04X}: {}", profile_id,
                 d.usage_page, device.error());
      continue;
    }
    (void)(*device)->set_nonblocking(true);
    std::string label = fmt::format("usage_page=0x{:04X}", d.usage_page);
    log::info(kHidLog, "voice_mouse_hid[{}]: opened {} path={}", profile_id, label,
              quorix_core::text::from_utf8_lossy(d.path));
    opened.push_back({std::move(label), d.path, std::move(*device)});
    opened_paths.insert(d.path);
  }
  auto vendor = std::find_if(opened.begin(), opened.end(), is_vendor);
  if (vendor != opened.end()) std::rotate(opened.begin(), vendor, vendor + 1);
  return opened;
}

void send_to_vendor(const std::string& profile_id, std::vector<Collection>& collections,
                    audio::TamiroCmd cmd) {
  const std::uint8_t code = cmd == audio::TamiroCmd::AudioStart ? CMD_OPEN_MIC : CMD_CLOSE_MIC;
  const std::string_view name = cmd == audio::TamiroCmd::AudioStart ? "OPEN_MIC" : "CLOSE_MIC";
  int tried = 0, accepted = 0;
  for (auto& c : collections) {
    if (!c.alive || !is_vendor(c)) continue;
    ++tried;
    if (auto sent = send_cmd(*c.device, code, profile_id); sent)
      ++accepted;
    else
      log::warn(kHidLog, "voice_mouse_hid[{}]: {} (0x{:02X}) write failed on {}: {}", profile_id, name, code,
                c.label, sent.error());
  }
  if (tried == 0 && !collections.empty()) {
    log::warn(kHidLog, "voice_mouse_hid[{}]: {} no 0xFF91 collection in handles, falling back to handles[0]",
              profile_id, name);
    if (auto sent = send_cmd(*collections.front().device, code, profile_id); sent)
      accepted = 1;
    else
      log::warn(kHidLog, "voice_mouse_hid[{}]: {} fallback write failed on {}: {}", profile_id, name,
                collections.front().label, sent.error());
  }
  log::info(kHidLog, "voice_mouse_hid[{}]: sent {} (0x{:02X}) — {}/{} FF91 collection(s) accepted send",
            profile_id, name, code, accepted, tried);
}

// Waits the pause between two openings in steps; true when cancelled meanwhile.
bool wait_before_reopening(const rt::CancellationToken& cancel) {
  const cd::Timings& t = cd::timings();
  for (int i = 0; i < t.vm_wait_steps; ++i) {
    if (cancel.is_cancelled()) return true;
    if (cancel.wait_for(t.vm_wait_step)) return true;
  }
  return cancel.is_cancelled();
}

}  // namespace

std::optional<std::uint16_t> product_id_for(std::string_view profile_id) {
  if (profile_id == "voice-mouse-24g") return 0x60AB;
  if (profile_id == "voice-mouse-bt") return 0x61AB;
  return std::nullopt;
}

std::vector<std::uint8_t> command_frame(std::string_view profile_id, std::uint8_t cmd) {
  std::vector<std::uint8_t> frame(profile_id == "voice-mouse-bt" ? 21 : 33, 0);
  frame[0] = 0x0C;
  frame[1] = 0xAF;
  frame[2] = 0x05;
  frame[3] = cmd;
  frame[4] = 0x00;
  frame[5] = 0xAF;
  return frame;
}

bool sample_16k(std::string_view profile_id) {
  std::lock_guard lock(rates_mutex);
  auto it = SAMPLE_16K.find(profile_id);
  return it != SAMPLE_16K.end() && it->second;
}

void io_loop(const std::string& profile_id, std::optional<std::string> hint,
             const rt::CancellationToken& cancel) {
  std::array<std::uint8_t, 256> buffer{};
  for (;;) {
    if (cancel.is_cancelled()) return;
    auto collections = open_collections(profile_id, hint);
    if (collections.empty()) {
      log::trace(kHidLog, "voice_mouse_hid[{}]: no collections opened, retrying", profile_id);
    } else {
      if (auto info = send_cmd(*collections.front().device, CMD_DEVICE_INFO, profile_id); !info)
        log::debug(kHidLog, "voice_mouse_hid[{}]: device info query failed: {}", profile_id, info.error());
      auto commands = audio::register_cmd_channel();
      const cd::Timings& t = cd::timings();
      std::set<std::pair<std::size_t, std::uint8_t>> seen;
      auto last_report = rt::clock().mono_now();
      auto window_start = last_report;
      std::uint64_t audio_frames = 0, cmd_frames = 0, other_frames = 0;
      for (;;) {
        if (cancel.is_cancelled()) break;
        while (auto cmd = commands.try_recv()) send_to_vendor(profile_id, collections, *cmd);
        bool got_report = false;
        for (std::size_t i = 0; i < collections.size(); ++i) {
          auto& c = collections[i];
          if (!c.alive) continue;
          auto n = c.device->read(buffer, std::chrono::milliseconds(0));
          if (!n) {
            log::warn(kHidLog, "voice_mouse_hid[{}]: read failed on {}: {}; dropping this collection",
                      profile_id, c.label, n.error());
            c.alive = false;
            continue;
          }
          if (*n == 0) continue;
          got_report = true;
          last_report = rt::clock().mono_now();
          const auto report = std::span<const std::uint8_t>(buffer).first(*n);
          if (seen.insert({i, report[0]}).second)
            log::info(kHidLog, "voice_mouse_hid[{}]: NEW report on {} ({}B) report_id=0x{:02X} head={}",
                      profile_id, c.label, report.size(), report[0], hex_upper(report, 16));
          cd::record_activity(profile_id);
          handle_report(profile_id, report);
          if (report[0] == 0x1B)
            ++audio_frames;
          else if (report[0] == 0x0C)
            ++cmd_frames;
          else
            ++other_frames;
        }
        if (std::none_of(collections.begin(), collections.end(),
                         [](const Collection& c) { return c.alive; })) {
          log::warn(kHidLog, "voice_mouse_hid[{}]: all collections dead; reopening all", profile_id);
          break;
        }
        if (!got_report) {
          auto ops = tamiro::hid::session_ops();
          const bool busy = session_active(*ops) || rt::clock().mono_now() - last_report < t.vm_recent_report;
          (void)cancel.wait_for(busy ? t.vm_busy_sleep : t.vm_idle_sleep);
        }
        if (const auto at = rt::clock().mono_now(); at - window_start >= t.vm_stats_window) {
          log::debug(kHidLog, "voice_mouse_hid[{}]: 5s stats audio_frames={} cmd_frames={} other_frames={}",
                     profile_id, audio_frames, cmd_frames, other_frames);
          audio_frames = cmd_frames = other_frames = 0;
          window_start = at;
        }
      }
      // Closing: the receiver goes first so the broadcast list can forget it.
      commands.close();
      { auto dropped = std::move(commands); }
      audio::unregister_cmd_channel();
      if (hint) {
        log::debug(kHidLog, "voice_mouse_hid[{}]: dropping initial hid_path hint after read_loop exit",
                   profile_id);
        hint.reset();
      }
      const std::size_t count = collections.size();
      collections.clear();
      log::info(kHidLog, "voice_mouse_hid[{}]: closed {} collection handle(s)", profile_id, count);
    }
    if (wait_before_reopening(cancel)) return;
  }
}

boost::asio::awaitable<void> run(AppHandle app, std::string profile_id, std::optional<std::string> hid_path,
                                 rt::CancellationToken cancel) {
  if (!APP_HANDLE.load(std::memory_order_acquire)) {
    auto* stored = new AppHandle(app);
    const AppHandle* expected = nullptr;
    if (!APP_HANDLE.compare_exchange_strong(expected, stored, std::memory_order_acq_rel)) delete stored;
  }
  log::info(kHidLog, "voice_mouse_hid[{}]: starting (hid_path={})", profile_id,
            quorix_core::serde::debug(hid_path));
  auto loop = cd::run_on_own_thread([&] { io_loop(profile_id, hid_path, cancel); });
  if (auto failure = co_await std::move(loop)) {
    const std::string what = cd::failure_text(failure);
    log::warn(kHidLog, "voice_mouse_hid[{}]: blocking task join error: {}", profile_id, what);
  } else {
    log::info(kHidLog, "voice_mouse_hid[{}]: io_loop exited", profile_id);
  }
  cd::clear_device_status(profile_id);
}

namespace testing {
void reset() {
  delete APP_HANDLE.exchange(nullptr);
  {
    std::lock_guard lock(rates_mutex);
    SAMPLE_16K.clear();
  }
  LAST_KEY.store(-1);
  LAST_KEY_AT_MS.store(0);
}
}  // namespace testing

}  // namespace quorix_app::plugins::voice_mouse::hid
