#include "app/plugins/tamiro/hid_24g.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/plugins/companion_device/device_tasks.hpp"
#include "app/plugins/companion_device/environment.hpp"
#include "app/plugins/companion_device/watcher.hpp"
#include "app/plugins/tamiro/audio.hpp"
#include "app/plugins/tamiro/frame.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/logging.hpp"
#include "core/text/utf8.hpp"

namespace quorix_app::plugins::tamiro::hid_24g {
namespace {

namespace log = quorix_core::runtime::log;
namespace rt = quorix_core::runtime;
namespace cd = companion_device;
constexpr std::string_view kHid24GLog = "quorix_app::plugins::tamiro::hid_24g";
constexpr std::uint16_t RECEIVER_VENDORS[] = {0x9E13, 0x139E, 0x4A4C, 0x4C4A};
constexpr std::uint16_t RECEIVER_USAGE_PAGE = 0xFF02;

std::string hex_short(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < 20; ++i) {
    if (i) out.push_back(' ');
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

template <std::size_t N>
std::expected<std::size_t, std::string> write_report(platform::HidDevice& device,
                                                     const std::array<std::uint8_t, N>& cmd) {
  std::array<std::uint8_t, REPORT_BYTES> report{};
  std::copy(cmd.begin(), cmd.end(), report.begin());
  return device.write(report);
}

bool is_audio_report(std::span<const std::uint8_t> report) {
  return report.size() >= 6 && report[0] == 0x9D && report[1] == 0x01 && report[3] == 0xAD;
}

void drain_status(platform::HidDevice& device, const std::string& profile_id,
                  std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  std::array<std::uint8_t, 256> buffer{};
  std::size_t count = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    auto n = device.read(buffer, cd::timings().rx_drain_read);
    if (!n) break;
    if (*n == 0) continue;
    ++count;
    log::trace(kHid24GLog, "tamiro_hid_24g[{}]: init-drain ({}B): {}", profile_id, *n,
               hex_short(std::span(buffer).first(*n)));
  }
  if (count) log::debug(kHid24GLog, "tamiro_hid_24g[{}]: init-drain consumed {} frames", profile_id, count);
}

}  // namespace

std::expected<void, std::string> io_loop(const std::string& profile_id, const rt::CancellationToken& cancel) {
  auto backend = cd::hid_backend();
  auto list = backend->enumerate();
  if (!list) return std::unexpected(fmt::format("HidApi::new: {}", list.error()));
  auto receiver = std::find_if(list->begin(), list->end(), [](const platform::HidDeviceInfo& d) {
    return std::ranges::find(RECEIVER_VENDORS, d.vendor_id) != std::end(RECEIVER_VENDORS) &&
           d.usage_page == RECEIVER_USAGE_PAGE;
  });
  if (receiver == list->end()) return std::unexpected(std::string("FF02 vendor interface not found"));
  log::info(kHid24GLog, "tamiro_hid_24g[{}]: opened FF02 {}", profile_id,
            quorix_core::text::from_utf8_lossy(receiver->path));
  auto opened = backend->open_path(receiver->path);
  if (!opened) return std::unexpected(fmt::format("open: {}", opened.error()));
  auto& device = **opened;
  if (auto nb = device.set_nonblocking(true); !nb)
    return std::unexpected(fmt::format("set_blocking_mode: {}", nb.error()));

  const cd::Timings& t = cd::timings();
  (void)write_report(device, CMD_INIT);
  std::this_thread::sleep_for(t.rx_init_gap);
  (void)write_report(device, CMD_INIT);
  log::debug(kHid24GLog, "tamiro_hid_24g[{}]: INIT ×2 sent", profile_id);
  drain_status(device, profile_id, t.rx_drain_after_init);
  if (auto w = write_report(device, CMD_INFO); !w)
    log::warn(kHid24GLog, "tamiro_hid_24g[{}]: INFO write: {}", profile_id, w.error());
  log::debug(kHid24GLog, "tamiro_hid_24g[{}]: INFO sent", profile_id);
  drain_status(device, profile_id, t.rx_drain_after_info);
  if (auto w = write_report(device, CMD_AUDIO_START); !w)
    log::warn(kHid24GLog, "tamiro_hid_24g[{}]: AUDIO_START write: {}", profile_id, w.error());
  log::info(kHid24GLog, "tamiro_hid_24g[{}]: AUDIO_START sent — dongle armed, listening for mSBC audio",
            profile_id);

  frame::MsbcDecoder decoder;
  auto keepalive_at = rt::clock().mono_now() + t.rx_keepalive;
  auto window_start = rt::clock().mono_now();
  std::uint64_t window_reports = 0, window_samples = 0, total_audio_frames = 0;
  std::array<std::uint8_t, 256> buffer{};
  for (;;) {
    if (cancel.is_cancelled()) {
      log::info(kHid24GLog, "tamiro_hid_24g[{}]: cancel received, exiting io_loop (total_audio_frames={})",
                profile_id, total_audio_frames);
      return {};
    }
    const auto pass_time = rt::clock().mono_now();
    if (pass_time >= keepalive_at) {
      (void)write_report(device, CMD_KEEPALIVE);
      keepalive_at = pass_time + t.rx_keepalive;
    }
    auto n = device.read(buffer, t.rx_read_timeout);
    if (!n) {
      log::warn(kHid24GLog, "tamiro_hid_24g[{}]: read err: {}", profile_id, n.error());
      return std::unexpected(fmt::format("read: {}", n.error()));
    }
    if (*n == 0) continue;
    cd::record_activity(profile_id);
    const auto report = std::span<const std::uint8_t>(buffer).first(*n);
    if (is_audio_report(report)) {
      auto samples = decoder.decode_payload(report);
      if (!samples.empty()) {
        ++window_reports;
        ++total_audio_frames;
        window_samples += samples.size();
        audio::forward_pcm(frame::samples_to_le_bytes(samples));
        if (total_audio_frames == 1)
          log::info(kHid24GLog, "tamiro_hid_24g[{}]: 🎵 first audio frame decoded ({} samples)", profile_id,
                    samples.size());
      }
    } else if (log::enabled(log::Level::Trace)) {
      log::trace(kHid24GLog, "tamiro_hid_24g[{}]: non-audio ({}B): {}", profile_id, report.size(),
                 hex_short(report));
    }
    if (pass_time - window_start >= t.rx_stats_window) {
      if (window_reports)
        log::debug(kHid24GLog, "tamiro_hid_24g[{}]: 5s stats audio_frames={} samples={}", profile_id,
                   window_reports, window_samples);
      window_reports = window_samples = 0;
      window_start = pass_time;
    }
  }
}

boost::asio::awaitable<void> run(std::string profile_id, rt::CancellationToken cancel) {
  log::info(kHid24GLog, "tamiro_hid_24g[{}]: starting", profile_id);
  for (;;) {
    if (cancel.is_cancelled()) {
      log::info(kHid24GLog, "tamiro_hid_24g[{}]: cancelled, exiting", profile_id);
      break;
    }
    std::expected<void, std::string> outcome;
    auto session = cd::run_on_own_thread([&] { outcome = io_loop(profile_id, cancel); });
    auto failure = co_await std::move(session);
    if (failure) {
      const std::string what = cd::failure_text(failure);
      log::error(kHid24GLog, "tamiro_hid_24g[{}]: join error: {}", profile_id, what);
    } else if (!outcome) {
      log::warn(kHid24GLog, "tamiro_hid_24g[{}]: session error: {}", profile_id, outcome.error());
    } else {
      log::info(kHid24GLog, "tamiro_hid_24g[{}]: session ended", profile_id);
    }
    auto pause = cd::pause_or_cancel(cancel, cd::timings().rx_session_pause);
    if (co_await std::move(pause)) break;
  }
}

}  // namespace quorix_app::plugins::tamiro::hid_24g
