#include "app/plugins/audio/mic_capture.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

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
  // The attached dictation's own level channel: it closes with the detach, so the session's
  // level forwarding ends with the session although the stream runs on.
  std::shared_ptr<LevelSender> level;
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
  // Warm capture: the level of the stream (handed on to the attached dictation) and the name
  // of the microphone opened, written before the start handshake.
  std::optional<LevelReceiver> stream_level;
  std::shared_ptr<std::string> opened;
};

// What the capture callback owns: the whole chain of one stream.
struct CallbackChain {
  CaptureState state;
  std::optional<SincResampler> resampler;
  std::vector<float> accumulator;
  std::optional<ChunkSender> direct;
  std::shared_ptr<SinkSlot> slot;
  std::shared_ptr<std::atomic<bool>> running;
  std::optional<LevelReceiver> stream_level;  // warm capture: the level handed on to the slot's
};

// The microphone to open. The server's own default may be an output's monitor (PulseAudio
// makes one the default source once the last microphone goes), and recording the speakers as
// the user's voice is never right: without a microphone the start fails instead.
std::expected<platform::AudioDevice, std::string> choose_device(pf::SoundServer& sound,
                                                                const std::optional<std::string>& wanted,
                                                                std::string_view tag) {
  auto devices = sound.input_devices();  // microphones only, never monitors
  if (!devices) return std::unexpected(devices.error());
  if (wanted) {
    // People pick microphones by the name they read; the server opens them by its own name.
    for (const auto& d : *devices)
      if (d.description == *wanted) return d;
    rt::log::warn(kMicCaptureLog, "{} device '{}' not found, falling back to default", tag, *wanted);
  }
  for (const auto& d : *devices)
    if (d.is_default) return d;
  if (!devices->empty()) return devices->front();
  return std::unexpected(std::string(kNoMicrophone));
}

std::expected<void, std::string> run_loop(LoopSpec spec, LevelSender level,
                                          std::shared_ptr<std::atomic<bool>> running, StopReceiver& stop,
                                          const std::function<void()>& ready) {
  auto sound = sound_server();
  auto device = choose_device(*sound, spec.device, spec.tag);
  if (!device) return std::unexpected(device.error());
  auto format = sound->input_format(device->name);
  if (!format) return std::unexpected(format.error());

  bool echo = spec.reference.has_value();
  auto processor = make_audio_processor(echo);
  if (!processor) return std::unexpected(processor.error());
  // The line names the source really opened, whatever was asked for.
  if (spec.report_aec)
    rt::log::info(kMicCaptureLog,
                  "{} hwio device_rate={}Hz channels={} target={}Hz aec={} source=\"{}\" ({})", spec.tag,
                  format->rate, format->channels, kTargetRate, echo, device->description, device->name);
  else
    rt::log::info(kMicCaptureLog, "{} hwio device_rate={}Hz channels={} target={}Hz source=\"{}\" ({})",
                  spec.tag, format->rate, format->channels, kTargetRate, device->description, device->name);
  if (spec.opened) *spec.opened = device->description;
  auto resampler = make_capture_resampler(format->rate);
  if (!resampler) return std::unexpected(resampler.error());

  auto chain = std::make_shared<CallbackChain>(
      CallbackChain{CaptureState(std::move(*processor), std::move(spec.reference), echo, std::move(level)),
                    std::move(*resampler),
                    {},
                    std::move(spec.direct),
                    spec.slot,
                    running,
                    std::move(spec.stream_level)});
  chain->accumulator.reserve(2048);

  pf::StreamRequest request;
  request.device = device->name;
  request.format = *format;
  auto on_data = [chain](const pf::AudioBlock& block) {
    if (!chain->running->load()) return;
    auto mono = device_buffer_to_mono(block);
    if (chain->slot) {
      std::optional<ChunkSender> sender;
      std::shared_ptr<LevelSender> level;
      {
        std::lock_guard lock(chain->slot->mutex);
        sender = chain->slot->sender;
        level = chain->slot->level;
      }
      feed_capture(mono, chain->resampler, chain->accumulator, chain->state, sender ? &*sender : nullptr);
      // Between dictations the level goes nowhere: nobody shows it.
      if (level && chain->stream_level && chain->stream_level->has_changed())
        level->send(chain->stream_level->borrow_and_update());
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

// Closes the warm capture once it went a whole idle period without a dictation, so that the
// microphone (and the desktop's microphone-in-use indicator) is not held for the whole run.
// Its thread sleeps without a time-out while there is nothing to close.
class IdleCloser {
 public:
  ~IdleCloser() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void set_limit(std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex_);
    limit_ = limit;
  }
  // The warm capture has nothing attached from now on.
  void idle_from_now() {
    {
      std::lock_guard lock(mutex_);
      deadline_ = std::chrono::steady_clock::now() + limit_;
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    changed_.notify_all();
  }
  // A dictation holds it, or there is none to close.
  void busy() {
    std::lock_guard lock(mutex_);
    deadline_.reset();
  }

 private:
  void run() {
    ::pthread_setname_np(::pthread_self(), "warm-idle");
    std::unique_lock lock(mutex_);
    while (!quit_) {
      if (!deadline_) {
        changed_.wait(lock);
        continue;
      }
      if (changed_.wait_until(lock, *deadline_) == std::cv_status::no_timeout) continue;
      if (!deadline_ || std::chrono::steady_clock::now() < *deadline_) continue;
      deadline_.reset();
      const auto limit = limit_;
      lock.unlock();
      close_if_idle(limit);
      lock.lock();
    }
  }

  void close_if_idle(std::chrono::milliseconds limit);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::chrono::milliseconds limit_ = kWarmIdleLimit;
  bool quit_ = false;
  std::thread thread_;
};

// Last of the statics: it goes (and its thread ends) before the capture state it reaches.
IdleCloser g_idle;

void IdleCloser::close_if_idle(std::chrono::milliseconds limit) {
  std::lock_guard op(WARM_OP_LOCK);
  std::optional<WarmHandle> old;
  {
    std::lock_guard lock(WARM_LOCK);
    if (!WARM) return;
    {
      std::lock_guard slot(WARM->slot->mutex);
      if (WARM->slot->sender) return;  // a dictation attached meanwhile
    }
    {
      // A detach after the deadline was read set a new one; that one decides.
      std::lock_guard own(mutex_);
      if (deadline_) return;
    }
    old = std::move(WARM);
    WARM.reset();
  }
  rt::log::info(kMicCaptureLog, "[warm-capture] closing after {}ms without a dictation", limit.count());
  stop_handle(*old);
}

// With WARM_OP_LOCK held.
std::expected<void, std::string> ensure_started_locked(const std::optional<std::string>& device) {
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
  auto opened = std::make_shared<std::string>();
  LoopSpec spec{"[warm-capture]",    device, std::nullopt, std::nullopt, slot, dead, false,
                std::move(level_rx), opened};
  auto thread = start_loop("windows-warm-capture", std::move(spec), std::move(level_tx), running,
                           "[warm-capture] loop error: ");
  if (!thread)
    return std::unexpected(thread.error().describe("spawn warm capture thread", "warm capture init timeout"));
  rt::log::info(kMicCaptureLog, "[warm-capture] started (device=\"{}\") on \"{}\"",
                device.value_or("default"), *opened);
  std::lock_guard lock(WARM_LOCK);
  WARM.emplace(WarmHandle{std::move(*thread), device, std::move(slot), std::move(dead)});
  return {};
}

// With WARM_LOCK held and a warm capture there.
WarmAttachment attach_locked(ChunkSender chunks) {
  std::optional<ChunkSender> previous_chunks;
  std::shared_ptr<LevelSender> previous_level;
  std::optional<WarmAttachment> attachment;
  {
    std::lock_guard slot(WARM->slot->mutex);
    // Starts at the last level shown and reports the next change.
    float current = WARM->slot->level ? WARM->slot->level->borrow() : 0.0f;
    auto [tx, rx] = rt::watch::channel<float>(current);
    attachment.emplace(WarmAttachment{std::move(rx), g_next_token.fetch_add(1)});
    previous_chunks = std::move(WARM->slot->sender);
    previous_level = std::move(WARM->slot->level);
    WARM->slot->sender = std::move(chunks);
    WARM->slot->level = std::make_shared<LevelSender>(std::move(tx));
    WARM->slot->token = attachment->token;
  }
  g_idle.busy();
  return std::move(*attachment);  // the previous queue and level close outside the slot lock
}

}  // namespace

std::expected<std::pair<std::unique_ptr<MicCapture>, LevelReceiver>, std::string> MicCapture::start(
    ChunkSender chunks, std::optional<RefConsumer> reference, std::optional<std::string> device) {
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto [level_tx, level_rx] = rt::watch::channel<float>(0.0f);
  LoopSpec spec{"[voice-capture]",
                std::move(device),
                std::move(reference),
                std::move(chunks),
                nullptr,
                nullptr,
                true,
                std::nullopt,
                nullptr};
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
  auto started = ensure_started_locked(device);
  if (!started) return started;
  {
    std::lock_guard lock(WARM_LOCK);
    std::lock_guard slot(WARM->slot->mutex);
    if (WARM->slot->sender) return {};
  }
  g_idle.idle_from_now();  // started for nobody yet: it counts as idle until an attach
  return {};
}

std::expected<WarmAttachment, std::string> warm_start_attached(const std::optional<std::string>& device,
                                                               ChunkSender chunks) {
  // One hold of the operation lock from the start to the attach: the idle closing cannot come
  // in between and close the capture this dictation is about to use.
  std::lock_guard op(WARM_OP_LOCK);
  if (auto started = ensure_started_locked(device); !started) return std::unexpected(started.error());
  std::lock_guard lock(WARM_LOCK);
  return attach_locked(std::move(chunks));
}

std::expected<WarmAttachment, std::string> warm_attach(ChunkSender chunks) {
  std::lock_guard lock(WARM_LOCK);
  if (!WARM) return std::unexpected(std::string("warm capture not started"));
  return attach_locked(std::move(chunks));
}

void warm_detach(std::uint64_t token) {
  std::optional<ChunkSender> released;
  std::shared_ptr<LevelSender> level;
  {
    std::lock_guard lock(WARM_LOCK);
    if (!WARM) return;
    std::lock_guard slot(WARM->slot->mutex);
    if (WARM->slot->token != token) return;  // a later dictation owns the slot now
    released = std::move(WARM->slot->sender);
    WARM->slot->sender.reset();
    level = std::move(WARM->slot->level);
    WARM->slot->level.reset();
  }
  g_idle.idle_from_now();
}

bool warm_running() {
  std::lock_guard lock(WARM_LOCK);
  return WARM.has_value();
}

void set_warm_idle_limit(std::chrono::milliseconds limit) { g_idle.set_limit(limit); }

void warm_shutdown() {
  std::lock_guard op(WARM_OP_LOCK);
  std::optional<WarmHandle> old;
  {
    std::lock_guard lock(WARM_LOCK);
    old = std::move(WARM);
    WARM.reset();
  }
  g_idle.busy();
  if (old) stop_handle(*old);
}

}  // namespace quorix_app::plugins::audio
