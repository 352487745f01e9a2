// The sound server through libpulse's threaded main loop. Every request waits a bounded time
// for its answer; callbacks run on the main loop's thread under its lock.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "app/platform/sound.hpp"

namespace quorix_app::platform {

std::string_view sample_format_name(SampleFormat format) {
  return format == SampleFormat::I16 ? "I16" : "F32";
}

namespace {

using namespace std::chrono_literals;
constexpr auto kConnectLimit = 3s;
constexpr auto kRequestLimit = 3s;

std::string not_available(const std::string& reason) {
  return std::string(kSoundNotAvailable) + ": " + reason;
}

// One answer awaited from the main loop thread.
struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  void finish() {
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return done; });
  }
};

// RAII lock of the main loop, skipped on the loop's own thread (where it is already held).
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop)
      : loop_(pa_threaded_mainloop_in_thread(loop) ? nullptr : loop) {
    if (loop_) pa_threaded_mainloop_lock(loop_);
  }
  ~LoopLock() {
    if (loop_) pa_threaded_mainloop_unlock(loop_);
  }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// A main loop with one connected context. Streams keep theirs alive after a reconnect.
class PulseCore {
 public:
  PulseCore() = default;
  ~PulseCore() {
    if (!loop_) return;
    {
      LoopLock lock(loop_);
      if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
      }
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
  PulseCore(const PulseCore&) = delete;
  PulseCore& operator=(const PulseCore&) = delete;

  std::expected<void, std::string> connect() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return std::unexpected(not_available("cannot create the main loop"));
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Quorix");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "quorix");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Quorix", props);
    pa_proplist_free(props);
    if (!context_) return std::unexpected(not_available("cannot create a context"));
    pa_context_set_state_callback(context_, &PulseCore::on_state, this);
    // PULSE_SERVER and the client configuration pick the server; never start one.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return std::unexpected(not_available(pa_strerror(pa_context_errno(context_))));
    if (pa_threaded_mainloop_start(loop_) < 0)
      return std::unexpected(not_available("main loop did not start"));
    if (!state_waiter_.wait(kConnectLimit))
      return std::unexpected(not_available("no answer from the server"));
    if (!ready_) {
      LoopLock lock(loop_);
      return std::unexpected(not_available(pa_strerror(pa_context_errno(context_))));
    }
    return {};
  }

  bool ready() const { return ready_ && !lost_; }
  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  std::string error_text() const { return pa_strerror(pa_context_errno(context_)); }

  // Streams hear of a lost server through their own state; this only stops reuse of the core.
 private:
  static void on_state(pa_context* c, void* self_ptr) {
    auto* self = static_cast<PulseCore*>(self_ptr);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY:
        self->ready_ = true;
        self->state_waiter_.finish();
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        self->lost_ = true;
        self->state_waiter_.finish();
        break;
      default:
        break;
    }
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  Waiter state_waiter_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> lost_{false};
};

// Starts a request under the loop lock and waits for its callback; cancels it on time-out so the
// callback never runs after this returns.
template <class Start>
std::expected<void, std::string> request(PulseCore& core, Waiter& waiter, Start start) {
  pa_operation* op = nullptr;
  {
    LoopLock lock(core.loop());
    op = start();
    if (!op) return std::unexpected(core.error_text());
  }
  bool answered = waiter.wait(kRequestLimit);
  LoopLock lock(core.loop());
  if (!answered) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!answered) return std::unexpected(std::string("the sound server did not answer in time"));
  return {};
}

std::optional<AudioFormat> format_of(const pa_sample_spec& spec) {
  AudioFormat f;
  f.rate = spec.rate;
  f.channels = spec.channels;
  // The server converts every other format; these two are the ones the callers take.
  f.sample_format = spec.format == PA_SAMPLE_S16LE ? SampleFormat::I16 : SampleFormat::F32;
  return f;
}

pa_sample_spec spec_of(const AudioFormat& f) {
  pa_sample_spec spec{};
  spec.format = f.sample_format == SampleFormat::I16 ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE;
  spec.rate = f.rate;
  spec.channels = static_cast<uint8_t>(f.channels);
  return spec;
}

struct ServerNames {
  std::string default_source, default_sink;
};

class PulseStream final : public AudioStream {
 public:
  PulseStream(std::shared_ptr<PulseCore> core, AudioFormat format, std::string device,
              CaptureCallback on_data, PlaybackCallback fill, StreamErrorCallback on_error)
      : core_(std::move(core)),
        format_(format),
        device_(std::move(device)),
        on_data_(std::move(on_data)),
        fill_(std::move(fill)),
        on_error_(std::move(on_error)) {}

  ~PulseStream() override {
    LoopLock lock(core_->loop());
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  AudioFormat format() const override { return format_; }
  std::string device() const override { return device_; }

  std::expected<void, std::string> start(bool capture, std::chrono::milliseconds block) {
    pa_sample_spec spec = spec_of(format_);
    pa_buffer_attr attr;
    auto bytes = static_cast<uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(block.count()) * 1000, &spec));
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = capture ? static_cast<uint32_t>(-1) : bytes * 4;
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = capture ? static_cast<uint32_t>(-1) : bytes;
    attr.fragsize = capture ? bytes : static_cast<uint32_t>(-1);
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    {
      LoopLock lock(core_->loop());
      stream_ =
          pa_stream_new(core_->context(), capture ? "Quorix capture" : "Quorix playback", &spec, nullptr);
      if (!stream_) return std::unexpected(core_->error_text());
      pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
      int rc;
      if (capture) {
        pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
        rc = pa_stream_connect_record(stream_, device_.c_str(), &attr, flags);
      } else {
        pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
        rc = pa_stream_connect_playback(stream_, device_.c_str(), &attr, flags, nullptr, nullptr);
      }
      if (rc < 0) return std::unexpected(core_->error_text());
    }
    if (!started_.wait(kRequestLimit))
      return std::unexpected(std::string("the sound server did not open the stream in time"));
    if (failed_at_start_) return std::unexpected(start_error_);
    return {};
  }

 private:
  static void on_state(pa_stream* s, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    switch (pa_stream_get_state(s)) {
      case PA_STREAM_READY:
        self->running_ = true;
        self->started_.finish();
        break;
      case PA_STREAM_FAILED:
      case PA_STREAM_TERMINATED: {
        pa_context* c = pa_stream_get_context(s);
        bool server_lost = pa_context_get_state(c) != PA_CONTEXT_READY;
        std::string text =
            server_lost ? "sound server connection lost: " + std::string(pa_strerror(pa_context_errno(c)))
                        : "audio device removed: " + self->device_;
        if (!self->running_) {
          self->failed_at_start_ = true;
          self->start_error_ = pa_strerror(pa_context_errno(c));
          self->started_.finish();
          return;
        }
        self->running_ = false;
        if (self->on_error_) self->on_error_(text);
        break;
      }
      default:
        break;
    }
  }

  static void on_read(pa_stream* s, size_t, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    const void* data = nullptr;
    size_t nbytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &nbytes) < 0) return;
      if (nbytes == 0) return;
      if (data && self->on_data_) {
        AudioBlock block{data, nbytes / self->format_.bytes_per_frame(), self->format_};
        self->on_data_(block);
      }
      pa_stream_drop(s);  // a hole (no data) is dropped too
    }
  }

  static void on_write(pa_stream* s, size_t nbytes, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    size_t frame = self->format_.bytes_per_frame();
    while (nbytes >= frame) {
      void* data = nullptr;
      size_t size = nbytes;
      if (pa_stream_begin_write(s, &data, &size) < 0 || !data) return;
      size -= size % frame;
      if (size == 0) {
        pa_stream_cancel_write(s);
        return;
      }
      self->fill_(data, size / frame, self->format_);
      pa_stream_write(s, data, size, nullptr, 0, PA_SEEK_RELATIVE);
      nbytes -= size;
    }
  }

  std::shared_ptr<PulseCore> core_;
  AudioFormat format_;
  std::string device_;
  CaptureCallback on_data_;
  PlaybackCallback fill_;
  StreamErrorCallback on_error_;
  pa_stream* stream_ = nullptr;
  Waiter started_;
  bool running_ = false;
  bool failed_at_start_ = false;
  std::string start_error_;
};

class PulseSound final : public SoundServer {
 public:
  std::expected<std::vector<AudioDevice>, std::string> input_devices() override {
    auto core = connected();
    if (!core) return std::unexpected(core.error());
    auto names = server_names(**core);
    if (!names) return std::unexpected(names.error());
    struct Collect {
      Waiter waiter;
      std::vector<AudioDevice> devices;
      std::string default_name;
    } collect;
    collect.default_name = names->default_source;
    auto done = request(**core, collect.waiter, [&] {
      return pa_context_get_source_info_list(
          (*core)->context(),
          [](pa_context*, const pa_source_info* info, int eol, void* p) {
            auto* c = static_cast<Collect*>(p);
            if (eol) return c->waiter.finish();
            if (info->monitor_of_sink != PA_INVALID_INDEX) return;  // an output's monitor, not a microphone
            c->devices.push_back({info->name, info->description ? info->description : info->name,
                                  c->default_name == info->name});
          },
          &collect);
    });
    if (!done) return std::unexpected(done.error());
    return std::move(collect.devices);
  }

  std::expected<AudioFormat, std::string> input_format(const std::optional<std::string>& device) override {
    auto core = connected();
    if (!core) return std::unexpected(core.error());
    std::string name;
    if (device) {
      name = *device;
    } else {
      auto names = server_names(**core);
      if (!names) return std::unexpected(names.error());
      if (names->default_source.empty()) return std::unexpected(std::string("no input device available"));
      name = names->default_source;
    }
    return device_format(**core, name, true);
  }

  std::expected<AudioFormat, std::string> output_format() override {
    auto core = connected();
    if (!core) return std::unexpected(core.error());
    auto names = server_names(**core);
    if (!names) return std::unexpected(names.error());
    if (names->default_sink.empty()) return std::unexpected(std::string("no default output device"));
    return device_format(**core, names->default_sink, false);
  }

  std::expected<std::unique_ptr<AudioStream>, std::string> open_capture(
      const StreamRequest& request, CaptureCallback on_data, StreamErrorCallback on_error) override {
    return open(request, true, std::move(on_data), nullptr, std::move(on_error));
  }

  std::expected<std::unique_ptr<AudioStream>, std::string> open_playback(
      const StreamRequest& request, PlaybackCallback fill, StreamErrorCallback on_error) override {
    return open(request, false, nullptr, std::move(fill), std::move(on_error));
  }

  std::expected<bool, std::string> output_muted() override {
    auto core = connected();
    if (!core) return std::unexpected(core.error());
    auto names = server_names(**core);
    if (!names) return std::unexpected(names.error());
    struct Read {
      Waiter waiter;
      std::optional<bool> muted;
    } read;
    auto done = request(**core, read.waiter, [&] {
      return pa_context_get_sink_info_by_name((*core)->context(), names->default_sink.c_str(),
                                              [](pa_context*, const pa_sink_info* info, int eol, void* p) {
                                                auto* r = static_cast<Read*>(p);
                                                if (eol) return r->waiter.finish();
                                                r->muted = info->mute != 0;
                                              },
                                              &read);
    });
    if (!done) return std::unexpected(done.error());
    if (!read.muted) return std::unexpected(std::string("no default output device"));
    return *read.muted;
  }

  std::expected<void, std::string> set_output_muted(bool muted) override {
    auto core = connected();
    if (!core) return std::unexpected(core.error());
    struct Set {
      Waiter waiter;
      bool ok = false;
    } set;
    auto done = request(**core, set.waiter, [&] {
      return pa_context_set_sink_mute_by_name((*core)->context(), "@DEFAULT_SINK@", muted ? 1 : 0,
                                              [](pa_context*, int success, void* p) {
                                                auto* s = static_cast<Set*>(p);
                                                s->ok = success != 0;
                                                s->waiter.finish();
                                              },
                                              &set);
    });
    if (!done) return std::unexpected(done.error());
    if (!set.ok) return std::unexpected("set mute: " + (*core)->error_text());
    return {};
  }

 private:
  // The current connection, made anew when there is none or the server went away.
  std::expected<std::shared_ptr<PulseCore>, std::string> connected() {
    std::lock_guard lock(mutex_);
    if (core_ && core_->ready()) return core_;
    core_.reset();
    auto core = std::make_shared<PulseCore>();
    if (auto ok = core->connect(); !ok) return std::unexpected(ok.error());
    core_ = core;
    return core;
  }

  std::expected<ServerNames, std::string> server_names(PulseCore& core) {
    struct Read {
      Waiter waiter;
      ServerNames names;
    } read;
    auto done = request(core, read.waiter, [&] {
      return pa_context_get_server_info(
          core.context(),
          [](pa_context*, const pa_server_info* info, void* p) {
            auto* r = static_cast<Read*>(p);
            if (info) {
              r->names.default_source = info->default_source_name ? info->default_source_name : "";
              r->names.default_sink = info->default_sink_name ? info->default_sink_name : "";
            }
            r->waiter.finish();
          },
          &read);
    });
    if (!done) return std::unexpected(done.error());
    return read.names;
  }

  std::expected<AudioFormat, std::string> device_format(PulseCore& core, const std::string& name,
                                                        bool input) {
    struct Read {
      Waiter waiter;
      std::optional<AudioFormat> format;
    } read;
    auto done = request(core, read.waiter, [&]() -> pa_operation* {
      if (input)
        return pa_context_get_source_info_by_name(
            core.context(), name.c_str(),
            [](pa_context*, const pa_source_info* info, int eol, void* p) {
              auto* r = static_cast<Read*>(p);
              if (eol) return r->waiter.finish();
              r->format = format_of(info->sample_spec);
            },
            &read);
      return pa_context_get_sink_info_by_name(
          core.context(), name.c_str(),
          [](pa_context*, const pa_sink_info* info, int eol, void* p) {
            auto* r = static_cast<Read*>(p);
            if (eol) return r->waiter.finish();
            r->format = format_of(info->sample_spec);
          },
          &read);
    });
    if (!done) return std::unexpected(done.error());
    if (!read.format) return std::unexpected("no such audio device: " + name);
    return *read.format;
  }

  std::expected<std::unique_ptr<AudioStream>, std::string> open(const StreamRequest& request, bool capture,
                                                                CaptureCallback on_data,
                                                                PlaybackCallback fill,
                                                                StreamErrorCallback on_error) {
    auto core = connected();
    if (!core) return std::unexpected(core.error());
    auto names = server_names(**core);
    if (!names) return std::unexpected(names.error());
    std::string device = capture ? request.device.value_or(names->default_source) : names->default_sink;
    if (device.empty())
      return std::unexpected(std::string(capture ? "no input device available" : "no default output device"));
    AudioFormat format;
    if (request.format) {
      format = *request.format;
    } else {
      auto own = device_format(**core, device, capture);
      if (!own) return std::unexpected(own.error());
      format = *own;
    }
    if (format.rate == 0 || format.channels == 0 || format.channels > PA_CHANNELS_MAX)
      return std::unexpected(std::string("invalid audio format"));
    auto stream = std::make_unique<PulseStream>(*core, format, device, std::move(on_data), std::move(fill),
                                                std::move(on_error));
    if (auto ok = stream->start(capture, request.block); !ok) return std::unexpected(ok.error());
    return stream;
  }

  std::mutex mutex_;
  std::shared_ptr<PulseCore> core_;
};

}  // namespace

std::shared_ptr<SoundServer> default_sound_server() { return std::make_shared<PulseSound>(); }

}  // namespace quorix_app::platform
