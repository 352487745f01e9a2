#include "app/plugins/audio/tts_playback.hpp"

#include <algorithm>
#include <cmath>

#include "app/plugins/audio/audio_types.hpp"
#include "app/plugins/audio/sound_access.hpp"
#include "core/runtime/logging.hpp"

namespace quorix_app::plugins::audio {

namespace rt = quorix_core::runtime;
namespace pf = quorix_app::platform;

namespace {

constexpr std::string_view kTtsPlaybackLog = "quorix_app::plugins::audio";
constexpr std::size_t kReferencePrimeSamples = 320;  // 20 ms of silence ahead of the first block
constexpr float kAudibleRms = 0.01f;

// The running playback's speech buffer, tagged with the playback that owns it so that a late
// stop of an earlier playback leaves a newer one alone.
struct ActiveSlot {
  std::shared_ptr<TtsJitterBuf> speech;
  std::uint64_t token = 0;
};
std::mutex ACTIVE_LOCK;
std::optional<ActiveSlot> ACTIVE;
std::atomic<bool> FLUSH_PENDING{false};
std::atomic<std::uint64_t> g_next_playback_token{1};

// Empties ACTIVE if `token` still owns it; reports whether it did.
bool release_active(std::uint64_t token) {
  std::shared_ptr<TtsJitterBuf> released;  // freed after the lock
  std::lock_guard lock(ACTIVE_LOCK);
  if (!ACTIVE || ACTIVE->token != token) return false;
  released = std::move(ACTIVE->speech);
  ACTIVE.reset();
  return true;
}

template <class Out, class Convert>
void fill_frames(std::span<Out> buffer, OutputState& state, Convert convert) {
  std::size_t channels = std::max<std::size_t>(state.channels(), 1);
  std::size_t frames = buffer.size() / channels;
  auto samples = state.produce_device_samples(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    Out value = convert(f < samples.size() ? samples[f] : 0.0f);
    std::fill_n(buffer.begin() + static_cast<std::ptrdiff_t>(f * channels), channels, value);
  }
}

std::expected<void, std::string> run_output_loop(std::shared_ptr<TtsJitterBuf> speech,
                                                 std::optional<RefProducer> reference,
                                                 std::shared_ptr<std::atomic<bool>> running,
                                                 StopReceiver& stop, const std::function<void()>& ready) {
  auto sound = sound_server();
  auto format = sound->output_format();
  if (!format) return std::unexpected(format.error());
  rt::log::info(kTtsPlaybackLog, "[tts-playback] hwio device_rate={}Hz channels={} sample_format={}",
                format->rate, format->channels, pf::sample_format_name(format->sample_format));
  auto created = OutputState::create(std::move(speech), std::move(reference), format->rate, format->channels);
  if (!created) return std::unexpected(created.error());
  struct Guarded {
    std::mutex mutex;
    std::unique_ptr<OutputState> state;
  };
  auto guarded = std::make_shared<Guarded>();
  guarded->state = std::move(*created);

  pf::StreamRequest request;
  request.format = *format;
  auto fill = [guarded, running](void* data, std::size_t frames, const pf::AudioFormat& f) {
    std::size_t count = frames * f.channels;
    if (f.sample_format == pf::SampleFormat::I16) {
      std::span<std::int16_t> buffer(static_cast<std::int16_t*>(data), count);
      if (!running->load()) return std::fill(buffer.begin(), buffer.end(), std::int16_t{0});
      std::lock_guard lock(guarded->mutex);
      fill_output_i16(buffer, *guarded->state);
    } else {
      std::span<float> buffer(static_cast<float*>(data), count);
      if (!running->load()) return std::fill(buffer.begin(), buffer.end(), 0.0f);
      std::lock_guard lock(guarded->mutex);
      fill_output_f32(buffer, *guarded->state);
    }
  };
  auto on_error = [](const std::string& text) {
    rt::log::error(kTtsPlaybackLog, "[tts-playback] hwio output stream error: {}", text);
  };
  return hold_stream(sound->open_playback(request, fill, on_error), "build_output_stream",
                     format->sample_format, stop, ready);
}

}  // namespace

void TtsJitterBuf::append(std::span<const std::int16_t> samples) {
  std::lock_guard lock(mutex_);
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  if (samples_.size() > limit_) {
    std::size_t excess = samples_.size() - limit_;
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(excess));
    dropped_ += excess;
  }
}

void TtsJitterBuf::take(std::size_t n, std::vector<std::int16_t>& out) {
  std::lock_guard lock(mutex_);
  std::size_t have = std::min(n, samples_.size());
  out.insert(out.end(), samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(have));
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(have));
  out.resize(out.size() + (n - have), 0);
}

void TtsJitterBuf::clear() {
  std::lock_guard lock(mutex_);
  samples_.clear();
}

std::size_t TtsJitterBuf::size() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

std::uint64_t TtsJitterBuf::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::expected<std::unique_ptr<OutputState>, std::string> OutputState::create(
    std::shared_ptr<TtsJitterBuf> speech, std::optional<RefProducer> reference, std::uint32_t device_rate,
    std::uint32_t channels) {
  std::unique_ptr<OutputState> state(new OutputState());
  if (device_rate != kSpeechRate) {
    auto play = SincResampler::create(static_cast<double>(device_rate) / kSpeechRate);
    if (!play) return std::unexpected("play resampler init: " + play.error());
    state->device_resampler_.emplace(std::move(*play));
  }
  auto ref = SincResampler::create(static_cast<double>(kTargetRate) / kSpeechRate);
  if (!ref) return std::unexpected("ref resampler init: " + ref.error());
  state->reference_resampler_.emplace(std::move(*ref));
  if (reference)
    for (std::size_t i = 0; i < kReferencePrimeSamples; ++i) reference->push(0);
  state->play_input_.reserve(2048);
  state->backlog_.reserve(4096);
  state->reference_input_.reserve(2048);
  state->scratch_.reserve(1024);
  state->speech_ = std::move(speech);
  state->reference_ = std::move(reference);
  state->channels_ = channels;
  state->device_rate_ = device_rate;
  return state;
}

std::vector<float> OutputState::produce_device_samples(std::size_t frames) {
  if (FLUSH_PENDING.exchange(false)) {
    play_input_.clear();
    backlog_.clear();
    reference_input_.clear();
  }
  std::size_t n = (frames * kSpeechRate + device_rate_ - 1) / device_rate_;
  scratch_.clear();
  speech_->take(n, scratch_);
  for (std::int16_t s : scratch_) {
    float f = static_cast<float>(s) / 32768.0f;
    play_input_.push_back(f);
    reference_input_.push_back(f);
  }

  std::vector<float> out = std::move(backlog_);
  backlog_ = {};
  backlog_.reserve(4096);
  auto run_blocks = [](SincResampler& resampler, std::vector<float>& input, std::vector<float>& output) {
    std::size_t used = 0;
    while (input.size() - used >= SincResampler::kBlock) {
      // A block the resampler refuses is lost; the next one goes through normally.
      (void)resampler.process(std::span<const float>(input.data() + used, SincResampler::kBlock), output);
      used += SincResampler::kBlock;
    }
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(used));
  };
  if (auto* resampler = device_resampler()) {
    run_blocks(*resampler, play_input_, out);
  } else {
    out.insert(out.end(), play_input_.begin(), play_input_.end());
    play_input_.clear();
  }

  std::vector<float> reference;
  run_blocks(*reference_resampler_, reference_input_, reference);
  if (reference_)
    for (float s : reference) reference_->push(to_i16_sample(s));  // a full ring drops the rest

  if (out.size() < frames) out.resize(frames, 0.0f);
  backlog_.assign(out.begin() + static_cast<std::ptrdiff_t>(frames), out.end());
  out.resize(frames);

  if (frames > 0) {
    double sum = 0.0;
    for (float s : out) sum += static_cast<double>(s) * static_cast<double>(s);
    double rms = std::sqrt(sum / static_cast<double>(frames));
    if (rms > static_cast<double>(kAudibleRms)) {
      if (auto now = wall_clock_ns()) LAST_NONZERO_OUTPUT_NS.store(now);
    }
  }
  return out;
}

void fill_output_f32(std::span<float> buffer, OutputState& state) {
  fill_frames(buffer, state, [](float v) { return v; });
}

void fill_output_i16(std::span<std::int16_t> buffer, OutputState& state) {
  fill_frames(buffer, state, [](float v) { return to_i16_sample(v); });
}

void fill_output_u16(std::span<std::uint16_t> buffer, OutputState& state) {
  fill_frames(buffer, state, [](float v) {
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(to_i16_sample(v)) ^ 0x8000u);
  });
}

std::expected<std::unique_ptr<SpeechPlayback>, std::string> SpeechPlayback::start(
    std::optional<RefProducer> reference) {
  auto speech = std::make_shared<TtsJitterBuf>();
  std::uint64_t token = g_next_playback_token.fetch_add(1);
  {
    std::shared_ptr<TtsJitterBuf> replaced;
    std::lock_guard lock(ACTIVE_LOCK);
    if (ACTIVE) replaced = std::move(ACTIVE->speech);
    ACTIVE = ActiveSlot{speech, token};
  }
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto body = [speech, reference = std::make_shared<std::optional<RefProducer>>(std::move(reference)),
               running](StopReceiver& stop, const std::function<void()>& ready) {
    return run_output_loop(speech, std::move(*reference), running, stop, ready);
  };
  auto thread = StreamThread::start("hwio-tts-out", body, running, [](const std::string& text) {
    rt::log::error(kTtsPlaybackLog, "[tts-playback] output loop error: {}", text);
  });
  if (!thread) {
    release_active(token);
    if (thread.error().kind == StreamThread::Failure::Timeout)
      rt::log::error(kTtsPlaybackLog, "[tts-playback] init timeout, detaching");
    return std::unexpected(thread.error().describe("spawn output thread", "tts output init timeout"));
  }
  rt::log::info(kTtsPlaybackLog, "[tts-playback] output stream started");
  return std::unique_ptr<SpeechPlayback>(new SpeechPlayback(std::move(*thread), token));
}

SpeechPlayback::~SpeechPlayback() {
  thread_.request_stop();
  // Only the playback that still owns the speech slot speaks for the output's state; a newer
  // one keeps its speech, its audible time and any pending barge-in.
  bool owned = release_active(token_);
  if (!thread_.wait_stopped())
    rt::log::warn(kTtsPlaybackLog, "[tts-playback] stream did not release in {}ms, detaching",
                  kStopLimit.count());
  // Cleared only once the output loop is gone: a block it was still producing would otherwise
  // mark the speaker audible again after the stop.
  if (owned) {
    LAST_NONZERO_OUTPUT_NS.store(0);
    FLUSH_PENDING.store(false);
  }
  rt::log::info(kTtsPlaybackLog, "[tts-playback] output stream stopped");
}

void enqueue_tts_pcm_24k_i16(std::span<const std::int16_t> samples) {
  std::lock_guard lock(ACTIVE_LOCK);
  if (samples.empty() || !ACTIVE) return;
  ACTIVE->speech->append(samples);
}

void stop_tts_playback() {
  std::lock_guard lock(ACTIVE_LOCK);
  if (ACTIVE) ACTIVE->speech->clear();
  FLUSH_PENDING.store(true);
}

std::size_t tts_queued_samples() {
  std::lock_guard lock(ACTIVE_LOCK);
  return ACTIVE ? ACTIVE->speech->size() : 0;
}

std::uint64_t tts_dropped_samples() {
  std::lock_guard lock(ACTIVE_LOCK);
  return ACTIVE ? ACTIVE->speech->dropped() : 0;
}

}  // namespace quorix_app::plugins::audio
