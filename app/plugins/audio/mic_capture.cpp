#include "app/plugins/audio/mic_capture.hpp"

#include <mutex>

#include "app/plugins/audio/capture_state.hpp"
#include "app/plugins/audio/sound_access.hpp"
#include "core/runtime/logging.hpp"

namespace quorix_app::plugins::audio {

namespace rt = quorix_core::runtime;
namespace pf = quorix_app::platform;

namespace {

constexpr std::string_view kMicCaptureLog = "quorix_app::plugins::audio";

// Where a stream's chunks go: the voice capture's own queue, or the warm capture's slot that
// dictations attach to and detach from.
struct SinkSlot {
  std::mutex mutex;
  std::optional<ChunkSender> sender;
  std::uint64_t token = 0;
};

struct LoopSpec {
  std::string_view tag;  // "[voice-capture]" or "[warm-capture]"
  std::optional<std::string> device;
  std::optional<RefConsumer> reference;
  std::optional<ChunkSender> direct;        // voice capture
  std::shared_ptr<SinkSlot> slot;           // warm capture
  std::shared_ptr<std::atomic<bool>> dead;  // warm capture: set when the stream fails
  bool report_aec = true;
};

// What the capture callback owns: the whole chain of one stream.
struct CallbackChain {
  CaptureState state;
  std::optional<SincResampler> resampler;
  std::vector<float> accumulator;
  std::optional<ChunkSender> direct;
  std::shared_ptr<SinkSlot> slot;
  std::shared_ptr<std::atomic<bool>> running;
};

// The server's name of the device to open: none for the default one.
std::expected<std::optional<std::string>, std::string> choose_device(pf::SoundServer& sound,
                                                                     const std::optional<std::string>& wanted,
                                                                     std::string_view tag) {
  if (!wanted) return std::optional<std::string>();
  auto devices = sound.input_devices();
  if (!devices) return std::unexpected(devices.error());
  // People pick microphones by the name they read; the server opens them by its own name.
  for (const auto& d : *devices)
    if (d.description == *wanted) return std::optional<std::string>(d.name);
  rt::log::warn(kMicCaptureLog, "{} device '{}' not found, falling back to default", tag, *wanted);
  return std::optional<std::string>();
}

std::expected<void, std::string> run_loop(LoopSpec spec, LevelSender level,
                                          std::shared_ptr<std::atomic<bool>> running, StopReceiver& stop,
                                          const std::function<void()>& ready) {
  auto sound = sound_server();
  auto device = choose_device(*sound, spec.device, spec.tag);
  if (!device) return std::unexpected(device.error());
  auto format = sound->input_format(*device);
  if (!format) return std::unexpected(format.error());

  bool echo = spec.reference.has_value();
  auto processor = make_audio_processor(echo);
  if (!processor) return std::unexpected(processor.error());
  if (spec.report_aec)
    rt::log::info(kMicCaptureLog, "{} hwio device_rate={}Hz channels={} target={}Hz aec={}", spec.tag,
                  format->rate, format->channels, kTargetRate, echo);
  else
    rt::log::info(kMicCaptureLog, "{} hwio device_rate={}Hz channels={} target={}Hz", spec.tag, format->rate,
                  format->channels, kTargetRate);
  auto resampler = make_capture_resampler(format->rate);
  if (!resampler) return std::unexpected(resampler.error());

  auto chain = std::make_shared<CallbackChain>(
      CallbackChain{CaptureState(std::move(*processor), std::move(spec.reference), echo, std::move(level)),
                    std::move(*resampler),
                    {},
                    std::move(spec.direct),
                    spec.slot,
                    running});
  chain->accumulator.reserve(2048);

  pf::StreamRequest request;
  request.device = *device;
  request.format = *format;
  auto on_data = [chain](const pf::AudioBlock& block) {
    if (!chain->running->load()) return;
    auto mono = device_buffer_to_mono(block);
    if (chain->slot) {
      std::optional<ChunkSender> sender;
      {
        std::lock_guard lock(chain->slot->mutex);
        sender = chain->slot->sender;
      }
      feed_capture(mono, chain->resampler, chain->accumulator, chain->state, sender ? &*sender : nullptr);
    } else {
      feed_capture(mono, chain->resampler, chain->accumulator, chain->state,
                   chain->direct ? &*chain->direct : nullptr);
    }
  };
  std::string tag(spec.tag);
  auto on_error = [tag, dead = spec.dead](const std::string& text) {
    rt::log::error(kMicCaptureLog, "{} hwio stream error: {}", tag, text);
    if (dead) dead->store(true);
  };
  return hold_stream(sound->open_capture(request, on_data, on_error), "build_input_stream",
                     format->sample_format, stop, ready);
}

// The warm capture and the locks around it, outermost first.
struct WarmHandle {
  StreamThread thread;
  std::optional<std::string> device;
  std::shared_ptr<SinkSlot> slot;
  LevelReceiver level;  // attached sessions subscribe through copies of it
  std::shared_ptr<std::atomic<bool>> dead;
};
std::mutex WARM_OP_LOCK;
std::mutex WARM_LOCK;
std::optional<WarmHandle> WARM;
std::atomic<std::uint64_t> g_next_token{1};

// Starts the thread of one capture; `error_line` begins the line that logs its error.
std::expected<StreamThread, StreamThread::StartError> start_loop(const std::string& name, LoopSpec spec,
                                                                 LevelSender level,
                                                                 std::shared_ptr<std::atomic<bool>> running,
                                                                 std::string error_line) {
  auto body = [spec = std::make_shared<LoopSpec>(std::move(spec)),
               level = std::make_shared<LevelSender>(std::move(level)),
               running](StopReceiver& stop, const std::function<void()>& ready) {
    return run_loop(std::move(*spec), std::move(*level), running, stop, ready);
  };
  return StreamThread::start(name, body, running,
                             [error_line = std::move(error_line)](const std::string& text) {
                               rt::log::error(kMicCaptureLog, "{}{}", error_line, text);
                             });
}

void stop_handle(WarmHandle& handle) {
  if (!handle.thread.stop())
    rt::log::warn(kMicCaptureLog, "[warm-capture] stream did not release in {}ms, detaching",
                  kStopLimit.count());
  rt::log::info(kMicCaptureLog, "[warm-capture] stopped");
}

}  // namespace

std::expected<std::pair<std::unique_ptr<MicCapture>, LevelReceiver>, std::string> MicCapture::start(
    ChunkSender chunks, std::optional<RefConsumer> reference, std::optional<std::string> device) {
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto [level_tx, level_rx] = rt::watch::channel<float>(0.0f);
  LoopSpec spec{
      "[voice-capture]", std::move(device), std::move(reference), std::move(chunks), nullptr, nullptr, true};
  auto thread = start_loop("hwio-capture", std::move(spec), std::move(level_tx), running,
                           "[voice-capture] capture loop error: ");
  if (!thread) {
    if (thread.error().kind == StreamThread::Failure::Timeout)
      rt::log::error(kMicCaptureLog, "[voice-capture] init timeout, detaching");
    return std::unexpected(thread.error().describe("spawn capture thread", "capture init timeout"));
  }
  return std::pair(std::unique_ptr<MicCapture>(new MicCapture(std::move(*thread))), std::move(level_rx));
}

MicCapture::~MicCapture() {
  if (!thread_.stop())
    rt::log::warn(kMicCaptureLog, "[voice-capture] stream did not release in {}ms, detaching",
                  kStopLimit.count());
  rt::log::info(kMicCaptureLog, "[voice-capture] capture stopped");
}

std::expected<void, std::string> warm_ensure_started(const std::optional<std::string>& device) {
  std::lock_guard op(WARM_OP_LOCK);
  std::optional<WarmHandle> old;
  {
    std::lock_guard lock(WARM_LOCK);
    if (WARM && WARM->device == device && !WARM->dead->load()) return {};
    old = std::move(WARM);
    WARM.reset();
  }
  if (old) {
    // A stream whose device or server went away records silence for ever; start it anew.
    if (old->dead->load()) rt::log::warn(kMicCaptureLog, "[warm-capture] stream failed earlier, restarting");
    stop_handle(*old);
    old.reset();
  }

  auto running = std::make_shared<std::atomic<bool>>(true);
  auto [level_tx, level_rx] = rt::watch::channel<float>(0.0f);
  auto slot = std::make_shared<SinkSlot>();
  auto dead = std::make_shared<std::atomic<bool>>(false);
  LoopSpec spec{"[warm-capture]", device, std::nullopt, std::nullopt, slot, dead, false};
  auto thread = start_loop("windows-warm-capture", std::move(spec), std::move(level_tx), running,
                           "[warm-capture] loop error: ");
  if (!thread)
    return std::unexpected(thread.error().describe("spawn warm capture thread", "warm capture init timeout"));
  rt::log::info(kMicCaptureLog, "[warm-capture] started (device=\"{}\")", device.value_or("default"));
  std::lock_guard lock(WARM_LOCK);
  WARM.emplace(WarmHandle{std::move(*thread), device, std::move(slot), std::move(level_rx), std::move(dead)});
  return {};
}

std::expected<WarmAttachment, std::string> warm_attach(ChunkSender chunks) {
  std::lock_guard lock(WARM_LOCK);
  if (!WARM) return std::unexpected(std::string("warm capture not started"));
  WarmAttachment attachment{WARM->level, g_next_token.fetch_add(1)};
  attachment.level.borrow_and_update();  // reports the next change, not the current value
  std::optional<ChunkSender> previous;
  {
    std::lock_guard slot(WARM->slot->mutex);
    previous = std::move(WARM->slot->sender);
    WARM->slot->sender = std::move(chunks);
    WARM->slot->token = attachment.token;
  }
  return attachment;  // `previous` closes an earlier dictation's queue outside the slot lock
}

void warm_detach(std::uint64_t token) {
  std::optional<ChunkSender> released;
  std::lock_guard lock(WARM_LOCK);
  if (!WARM) return;
  std::lock_guard slot(WARM->slot->mutex);
  if (WARM->slot->token != token) return;  // a later dictation owns the slot now
  released = std::move(WARM->slot->sender);
  WARM->slot->sender.reset();
}

void warm_shutdown() {
  std::lock_guard op(WARM_OP_LOCK);
  std::optional<WarmHandle> old;
  {
    std::lock_guard lock(WARM_LOCK);
    old = std::move(WARM);
    WARM.reset();
  }
  if (old) stop_handle(*old);
}

}  // namespace quorix_app::plugins::audio
