#pragma once
// The part of the sherpa-onnx C interface the on-device recogniser calls, declared here
// because the library ships without headers. Matches sherpa-onnx 1.13.8 (the pinned
// sherpa-onnx-linux-x64 package).
//
// The recogniser's configuration record is passed by pointer and only read; the library's
// record holds many more model kinds after the SenseVoice entry. Everything up to and including
// SenseVoice is laid out exactly as the library expects, and the rest is a zeroed tail larger
// than the library's whole remainder, so each setting this program does not name reads as zero
// or null: the library's defaults.
#include <cstddef>
#include <cstdint>

namespace quorix_core::asr::sherpa_local::capi {

extern "C" {

struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineStream;

struct SherpaOnnxFeatureConfig {
  std::int32_t sample_rate;
  std::int32_t feature_dim;
};

struct SherpaOnnxOfflineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};

struct SherpaOnnxOfflineSingleModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineWhisperModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  std::int32_t tail_paddings;
  std::int32_t enable_token_timestamps;
  std::int32_t enable_segment_timestamps;
};

struct SherpaOnnxOfflineSenseVoiceModelConfig {
  const char* model;
  const char* language;
  std::int32_t use_itn;
};

// The offline recogniser's configuration: feature settings, then the model settings up to
// SenseVoice, then the zeroed remainder.
struct SherpaOnnxOfflineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  // model_config
  SherpaOnnxOfflineTransducerModelConfig transducer;
  SherpaOnnxOfflineSingleModelConfig paraformer;
  SherpaOnnxOfflineSingleModelConfig nemo_ctc;
  SherpaOnnxOfflineWhisperModelConfig whisper;
  SherpaOnnxOfflineSingleModelConfig tdnn;
  const char* tokens;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  SherpaOnnxOfflineSenseVoiceModelConfig sense_voice;
  // The other model kinds, the language model, decoding, hot words and rule settings.
  alignas(8) unsigned char zero_tail[8192];
};

static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, tokens) == 104);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, sense_voice) == 160);

struct SherpaOnnxOfflineRecognizerResult {
  const char* text;  // the first member; nothing else is read
};

using CreateOfflineRecognizerFn =
    const SherpaOnnxOfflineRecognizer* (*)(const SherpaOnnxOfflineRecognizerConfig*);
using CreateOfflineStreamFn = const SherpaOnnxOfflineStream* (*)(const SherpaOnnxOfflineRecognizer*);
using AcceptWaveformOfflineFn = void (*)(const SherpaOnnxOfflineStream*, std::int32_t sample_rate,
                                         const float* samples, std::int32_t n);
using DecodeOfflineStreamFn = void (*)(const SherpaOnnxOfflineRecognizer*, const SherpaOnnxOfflineStream*);
using GetOfflineStreamResultFn = const SherpaOnnxOfflineRecognizerResult* (*)(const SherpaOnnxOfflineStream*);
using DestroyOfflineRecognizerResultFn = void (*)(const SherpaOnnxOfflineRecognizerResult*);
using DestroyOfflineStreamFn = void (*)(const SherpaOnnxOfflineStream*);

}  // extern "C"

// The entry points, resolved from the library.
struct SherpaApi {
  CreateOfflineRecognizerFn SherpaOnnxCreateOfflineRecognizer = nullptr;
  CreateOfflineStreamFn SherpaOnnxCreateOfflineStream = nullptr;
  AcceptWaveformOfflineFn SherpaOnnxAcceptWaveformOffline = nullptr;
  DecodeOfflineStreamFn SherpaOnnxDecodeOfflineStream = nullptr;
  GetOfflineStreamResultFn SherpaOnnxGetOfflineStreamResult = nullptr;
  DestroyOfflineRecognizerResultFn SherpaOnnxDestroyOfflineRecognizerResult = nullptr;
  DestroyOfflineStreamFn SherpaOnnxDestroyOfflineStream = nullptr;
};

}  // namespace quorix_core::asr::sherpa_local::capi
