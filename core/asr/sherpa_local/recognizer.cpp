#include "core/asr/sherpa_local/recognizer.hpp"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>

#include <re2/re2.h>

#include "core/asr/sherpa_local/model_files.hpp"
#include "core/asr/sherpa_local/sherpa_c_api.hpp"
#include "core/runtime/logging.hpp"
#include "core/speech/onnx_runtime.hpp"

namespace quorix_core::asr::sherpa_local {

namespace {

namespace log = runtime::log;
constexpr std::string_view kRecognizerLog = "quorix_core::asr::sherpa_local";
constexpr std::int32_t kSampleRate = 16000;

// The library's entry points, resolved once per process; nothing when it cannot be opened.
const capi::SherpaApi* sherpa_api() {
  static const std::optional<capi::SherpaApi> api = []() -> std::optional<capi::SherpaApi> {
    const auto path = speech::speech_library_dir() / "libsherpa-onnx-c-api.so";
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      log::warn(kRecognizerLog, "sherpa_local: recogniser library not available: {}",
                why ? why : path.string());
      return std::nullopt;
    }
    capi::SherpaApi out;
    bool complete = true;
    const auto resolve = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
      if (!fn) {
        log::warn(kRecognizerLog, "sherpa_local: {} missing in {}", name, path.string());
        complete = false;
      }
    };
    resolve(out.SherpaOnnxCreateOfflineRecognizer, "SherpaOnnxCreateOfflineRecognizer");
    resolve(out.SherpaOnnxCreateOfflineStream, "SherpaOnnxCreateOfflineStream");
    resolve(out.SherpaOnnxAcceptWaveformOffline, "SherpaOnnxAcceptWaveformOffline");
    resolve(out.SherpaOnnxDecodeOfflineStream, "SherpaOnnxDecodeOfflineStream");
    resolve(out.SherpaOnnxGetOfflineStreamResult, "SherpaOnnxGetOfflineStreamResult");
    resolve(out.SherpaOnnxDestroyOfflineRecognizerResult, "SherpaOnnxDestroyOfflineRecognizerResult");
    resolve(out.SherpaOnnxDestroyOfflineStream, "SherpaOnnxDestroyOfflineStream");
    if (!complete) return std::nullopt;
    return out;
  }();
  return api ? &*api : nullptr;
}

// The process-wide recogniser. Never destroyed: the library owns threads that must not be
// torn down while the process exits.
struct Recognizer {
  const capi::SherpaApi* api = nullptr;
  const capi::SherpaOnnxOfflineRecognizer* handle = nullptr;
  std::string language;
  std::mutex mutex;
  // Set when a recognition ended by an exception while holding the mutex: the recogniser's
  // state is then unknown and every later use is refused.
  std::atomic<bool> poisoned{false};
};

std::mutex g_create_mutex;
std::atomic<Recognizer*> CACHED_RECOGNIZER{nullptr};

Recognizer* cached() { return CACHED_RECOGNIZER.load(std::memory_order_acquire); }

// Paths as UTF-8 text with invalid sequences replaced.
std::string utf8_path(const std::filesystem::path& p) {
  const std::string raw = p.string();
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= raw.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(raw[i + k]) >> 6) == 2;
    if (ok) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Creates the recogniser unless it exists; only one creation runs at a time.
std::expected<Recognizer*, QuorixError> ensure_recognizer(std::string_view language) {
  if (auto* r = cached()) return r;
  std::lock_guard lock(g_create_mutex);
  if (auto* r = cached()) return r;
  const auto* api = sherpa_api();
  if (!api) return std::unexpected(QuorixError::asr_protocol("SenseVoice not initialized"));

  const auto dir = resolve_model_dir();
  const std::string model = utf8_path(dir / "model.int8.onnx");
  const std::string tokens = utf8_path(dir / "tokens.txt");
  const std::string lang = language.empty() ? std::string("auto") : std::string(language);

  auto config = std::make_unique<capi::SherpaOnnxOfflineRecognizerConfig>();
  *config = {};
  config->feat_config = {kSampleRate, 80};
  config->sense_voice = {model.c_str(), lang.c_str(), 1};
  config->tokens = tokens.c_str();
  config->num_threads = 4;
  config->debug = 0;
  config->provider = "cpu";
  const auto* handle = api->SherpaOnnxCreateOfflineRecognizer(config.get());
  if (!handle) {
    log::warn(kRecognizerLog, "sherpa_local: the library could not create the recogniser");
    return std::unexpected(QuorixError::asr_protocol("SenseVoice not initialized"));
  }
  auto* r = new Recognizer;
  r->api = api;
  r->handle = handle;
  r->language = lang;
  CACHED_RECOGNIZER.store(r, std::memory_order_release);
  return r;
}

// One recognition; the caller holds the recogniser's mutex.
std::string transcribe(Recognizer& r, std::span<const float> samples) {
  const auto& api = *r.api;
  const auto* stream = api.SherpaOnnxCreateOfflineStream(r.handle);
  if (!stream) return {};
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(samples.size(), INT32_MAX));
  api.SherpaOnnxAcceptWaveformOffline(stream, kSampleRate, samples.data(), n);
  api.SherpaOnnxDecodeOfflineStream(r.handle, stream);
  std::string text;
  if (const auto* result = api.SherpaOnnxGetOfflineStreamResult(stream)) {
    if (result->text) text = result->text;
    api.SherpaOnnxDestroyOfflineRecognizerResult(result);
  }
  api.SherpaOnnxDestroyOfflineStream(stream);
  return text;
}

// Runs a recognition under the held lock, marking the recogniser poisoned if it throws.
std::string guarded_transcribe(Recognizer& r, std::span<const float> samples) {
  try {
    return transcribe(r, samples);
  } catch (...) {
    r.poisoned = true;
    throw;
  }
}

constexpr std::string_view kPoisonText = "poisoned lock: another task failed inside";

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

long long ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

std::string strip_sensevoice_tags(std::string_view text) {
  static const RE2 tag(R"(<\|[^|]+\|>)");
  std::string out(text);
  RE2::GlobalReplace(&out, tag, "");
  const auto blank = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t b = 0, e = out.size();
  while (b < e && blank(static_cast<unsigned char>(out[b]))) ++b;
  while (e > b && blank(static_cast<unsigned char>(out[e - 1]))) --e;
  return out.substr(b, e - b);
}

bool recognizer_created() { return cached() != nullptr; }

std::optional<std::string> recognizer_language() {
  if (auto* r = cached()) return r->language;
  return std::nullopt;
}

std::optional<std::string> recognize_interim(std::span<const float> samples) {
  auto* r = cached();
  if (!r) return std::nullopt;
  std::unique_lock lock(r->mutex, std::try_to_lock);
  if (!lock.owns_lock() || r->poisoned) return std::nullopt;
  if (samples.size() < kInterimMinSamples) return std::nullopt;
  return non_empty(strip_sensevoice_tags(guarded_transcribe(*r, samples)));
}

std::optional<std::string> recognize_segment(std::span<const float> samples) {
  auto* r = cached();
  if (samples.empty() || !r) return std::nullopt;
  std::lock_guard lock(r->mutex);
  if (r->poisoned) return std::nullopt;
  return non_empty(strip_sensevoice_tags(guarded_transcribe(*r, samples)));
}

std::expected<void, QuorixError> prewarm(std::string_view language) {
  const auto dir = resolve_model_dir();
  if (!model_exists(dir))
    return std::unexpected(
        QuorixError::asr_model_not_found("SenseVoice model not found in: " + dir.string()));
  auto r = ensure_recognizer(language);
  if (!r) return std::unexpected(r.error());
  std::lock_guard lock((*r)->mutex);
  if ((*r)->poisoned)
    return std::unexpected(QuorixError::asr_protocol("recognizer lock: " + std::string(kPoisonText)));
  const std::vector<float> silence(kInterimMinSamples, 0.0f);
  (void)guarded_transcribe(**r, silence);
  log::info(kRecognizerLog, "sherpa_local: prewarmed");
  return {};
}

boost::asio::awaitable<AsrResult> SherpaLocalProvider::connect(const AsrConfig& config) {
  const auto dir = resolve_model_dir();
  if (!model_exists(dir))
    co_return std::unexpected(
        QuorixError::asr_model_not_found("SenseVoice model not found in: " + dir.string()));
  if (auto r = ensure_recognizer(config.language); !r) co_return std::unexpected(r.error());
  samples_.clear();
  result_.reset();
  closed_ = false;
  co_return AsrResult{};
}

void append_pcm_samples(std::vector<float>& samples, std::span<const std::uint8_t> pcm) {
  samples.reserve(samples.size() + pcm.size() / 2);
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[i]) |
                                             static_cast<std::uint16_t>(pcm[i + 1]) << 8);
    samples.push_back(static_cast<float>(v) * (1.0f / 32768.0f));
  }
}

boost::asio::awaitable<AsrResult> SherpaLocalProvider::send_audio(std::span<const std::uint8_t> pcm) {
  append_pcm_samples(samples_, pcm);
  co_return AsrResult{};
}

boost::asio::awaitable<AsrResult> SherpaLocalProvider::finish_input() {
  log::info(kRecognizerLog, "sherpa_local.finish_input: enter, pcm_samples={}", samples_.size());
  auto* r = cached();
  if (!r) co_return std::unexpected(QuorixError::asr_protocol("SenseVoice not initialized"));
  log::info(kRecognizerLog, "sherpa_local.finish_input: waiting for recognizer lock");
  const auto waited = std::chrono::steady_clock::now();
  std::unique_lock lock(r->mutex);
  if (r->poisoned)
    co_return std::unexpected(QuorixError::asr_protocol("recognizer lock: " + std::string(kPoisonText)));
  log::info(kRecognizerLog, "sherpa_local.finish_input: lock acquired in {}ms", ms_since(waited));
  if (samples_.empty()) {
    log::info(kRecognizerLog, "sherpa_local.finish_input: empty buffer, returning empty result");
    result_ = std::string();
    co_return AsrResult{};
  }
  const auto started = std::chrono::steady_clock::now();
  std::string text = guarded_transcribe(*r, samples_);
  log::info(kRecognizerLog, "sherpa_local.finish_input: transcribe done in {}ms", ms_since(started));
  result_ = strip_sensevoice_tags(text);
  samples_.clear();
  co_return AsrResult{};
}

boost::asio::awaitable<void> SherpaLocalProvider::close() {
  samples_.clear();
  result_.reset();
  closed_ = true;
  co_return;
}

}  // namespace quorix_core::asr::sherpa_local
