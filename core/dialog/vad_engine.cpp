#include "core/dialog/vad_engine.hpp"

#include <algorithm>
#include <mutex>

#include "core/runtime/logging.hpp"
#include "core/speech/onnx_runtime.hpp"

namespace quorix_core::dialog {

// The model's bytes, linked in by the build when the dependency folder held them.
std::string_view silero_vad_model_bytes();

namespace {

namespace log = runtime::log;
using namespace quorix_core::speech;
constexpr std::string_view kVadEngineLog = "quorix_core::dialog::vad_engine";

// One runtime environment for the process, created with the first session.
std::expected<OrtEnv*, std::string> shared_env(const OrtApi& api) {
  static std::mutex mutex;
  static OrtEnv* env = nullptr;
  std::lock_guard lock(mutex);
  if (!env) {
    if (auto msg = take_status_message(api, api.CreateEnv(ORT_LOGGING_LEVEL_ERROR, "quorix", &env));
        !msg.empty()) {
      env = nullptr;
      return std::unexpected(msg);
    }
  }
  return env;
}

// Releases an OrtValue when it goes.
struct ValueGuard {
  const OrtApi* api;
  OrtValue* value = nullptr;
  ~ValueGuard() {
    if (value) api->ReleaseValue(value);
  }
};

// The elements of a float tensor, or the error text.
std::expected<std::span<const float>, std::string> float_elements(const OrtApi& api, OrtValue* value) {
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto msg = take_status_message(api, api.GetTensorTypeAndShape(value, &info)); !msg.empty())
    return std::unexpected(msg);
  std::size_t count = 0;
  auto msg = take_status_message(api, api.GetTensorShapeElementCount(info, &count));
  api.ReleaseTensorTypeAndShapeInfo(info);
  if (!msg.empty()) return std::unexpected(msg);
  void* data = nullptr;
  if (count > 0) {
    if (auto m = take_status_message(api, api.GetTensorMutableData(value, &data)); !m.empty())
      return std::unexpected(m);
  }
  return std::span<const float>(static_cast<const float*>(data), count);
}

}  // namespace

bool VadEngine::model_built_in() { return !silero_vad_model_bytes().empty(); }

std::expected<std::unique_ptr<VadEngine>, std::string> VadEngine::create() {
  const auto bytes = silero_vad_model_bytes();
  if (bytes.empty())
    return std::unexpected(std::string("Silero VAD ONNX load: the model is not built into this program"));
  return create_from_bytes(bytes);
}

std::expected<std::unique_ptr<VadEngine>, std::string> VadEngine::create_from_bytes(std::string_view model) {
  auto api = onnx_runtime();
  if (!api) return std::unexpected("Silero VAD session builder: " + api.error());
  const OrtApi& ort = **api;
  auto env = shared_env(ort);
  if (!env) return std::unexpected("Silero VAD session builder: " + env.error());
  OrtSessionOptions* options = nullptr;
  if (auto msg = take_status_message(ort, ort.CreateSessionOptions(&options)); !msg.empty())
    return std::unexpected("Silero VAD session builder: " + msg);
  OrtSession* session = nullptr;
  auto msg = take_status_message(
      ort, ort.CreateSessionFromArray(*env, model.data(), model.size(), options, &session));
  ort.ReleaseSessionOptions(options);
  if (!msg.empty()) return std::unexpected("Silero VAD ONNX load: " + msg);
  OrtMemoryInfo* memory = nullptr;
  if (auto m =
          take_status_message(ort, ort.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
      !m.empty()) {
    ort.ReleaseSession(session);
    return std::unexpected("Silero VAD session builder: " + m);
  }
  return std::unique_ptr<VadEngine>(new VadEngine(&ort, session, memory));
}

VadEngine::VadEngine(const OrtApi* api, OrtSession* session, OrtMemoryInfo* memory)
    : api_(api), session_(session), memory_(memory) {}

VadEngine::~VadEngine() {
  api_->ReleaseMemoryInfo(memory_);
  api_->ReleaseSession(session_);
}

void VadEngine::reset() {
  state_.fill(0.0f);
  context_.fill(0.0f);
}

float VadEngine::probability(std::span<const std::int16_t> frame) {
  const OrtApi& api = *api_;
  std::array<float, kVadContextSamples + kVadFrameSamples> input{};
  std::copy(context_.begin(), context_.end(), input.begin());
  const std::size_t n = std::min(frame.size(), kVadFrameSamples);
  for (std::size_t i = 0; i < n; ++i) input[kVadContextSamples + i] = static_cast<float>(frame[i]) / 32768.0f;
  std::array<float, kVadStateFloats> state = state_;
  std::int64_t sr = kVadSampleRate;

  const std::int64_t input_shape[] = {1, static_cast<std::int64_t>(input.size())};
  const std::int64_t state_shape[] = {2, 1, 128};
  const std::int64_t sr_shape[] = {1};
  ValueGuard in{&api}, st{&api}, rate{&api};
  if (auto msg = take_status_message(
          api,
          api.CreateTensorWithDataAsOrtValue(memory_, input.data(), input.size() * sizeof(float), input_shape,
                                             2, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &in.value));
      !msg.empty()) {
    log::error(kVadEngineLog, "VAD input tensor build failed: {}", msg);
    return 0.0f;
  }
  if (auto msg = take_status_message(
          api,
          api.CreateTensorWithDataAsOrtValue(memory_, state.data(), state.size() * sizeof(float), state_shape,
                                             3, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &st.value));
      !msg.empty()) {
    log::error(kVadEngineLog, "VAD state tensor build failed: {}", msg);
    return 0.0f;
  }
  if (auto msg = take_status_message(
          api, api.CreateTensorWithDataAsOrtValue(memory_, &sr, sizeof sr, sr_shape, 1,
                                                  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &rate.value));
      !msg.empty()) {
    log::error(kVadEngineLog, "VAD sr tensor build failed: {}", msg);
    return 0.0f;
  }

  const char* input_names[] = {"input", "state", "sr"};
  const OrtValue* inputs[] = {in.value, st.value, rate.value};
  const char* output_names[] = {"output", "stateN"};
  OrtValue* outputs[2] = {nullptr, nullptr};
  if (auto msg = take_status_message(
          api, api.Run(session_, nullptr, input_names, inputs, 3, output_names, 2, outputs));
      !msg.empty()) {
    log::error(kVadEngineLog, "VAD inference failed: {}", msg);
    return 0.0f;
  }
  ValueGuard out{&api, outputs[0]}, state_out{&api, outputs[1]};

  if (auto next = float_elements(api, state_out.value); next) {
    std::copy_n(next->begin(), std::min(next->size(), state_.size()), state_.begin());
  } else {
    log::warn(kVadEngineLog, "VAD stateN extract failed: {}", next.error());
  }
  std::copy(input.end() - kVadContextSamples, input.end(), context_.begin());

  auto prob = float_elements(api, out.value);
  if (!prob) {
    log::error(kVadEngineLog, "VAD output extract failed: {}", prob.error());
    return 0.0f;
  }
  return prob->empty() ? 0.0f : prob->front();
}

}  // namespace quorix_core::dialog
