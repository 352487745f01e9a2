#pragma once
// The part of ONNX Runtime's C interface the voice-activity model needs, declared here because
// the runtime ships without headers. Matches ONNX Runtime 1.28.2 as shipped in the pinned
// sherpa-onnx-linux-x64 1.13.8 package, and every later release: the function table only
// grows at its end, so the prefix declared below keeps its layout. Entries this program never
// calls are kept as untyped slots so that the ones it calls sit at their true positions.
//
// The library is opened with dlopen from the dependency folder; a missing library is an
// error the caller reports, never a crash.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace quorix_core::speech {

extern "C" {
struct OrtEnv;
struct OrtStatus;
struct OrtMemoryInfo;
struct OrtSession;
struct OrtValue;
struct OrtRunOptions;
struct OrtSessionOptions;
struct OrtTensorTypeAndShapeInfo;
}

enum OrtLoggingLevel : int {
  ORT_LOGGING_LEVEL_VERBOSE,
  ORT_LOGGING_LEVEL_INFO,
  ORT_LOGGING_LEVEL_WARNING,
  ORT_LOGGING_LEVEL_ERROR,
  ORT_LOGGING_LEVEL_FATAL
};
enum ONNXTensorElementDataType : int {
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT = 1,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 = 7
};
enum OrtAllocatorType : int { OrtDeviceAllocator = 0, OrtArenaAllocator = 1 };
enum OrtMemType : int { OrtMemTypeDefault = 0 };

using OrtSlot = void (*)();

// The function table, in its published order, up to the last entry used here.
struct OrtApi {
  OrtSlot CreateStatus;                                                       // 0
  OrtSlot GetErrorCode;                                                       // 1
  const char* (*GetErrorMessage)(const OrtStatus*);                           // 2
  OrtStatus* (*CreateEnv)(OrtLoggingLevel, const char* logid, OrtEnv** out);  // 3
  OrtSlot CreateEnvWithCustomLogger;                                          // 4
  OrtSlot EnableTelemetryEvents;                                              // 5
  OrtSlot DisableTelemetryEvents;                                             // 6
  OrtSlot CreateSession;                                                      // 7
  OrtStatus* (*CreateSessionFromArray)(const OrtEnv*, const void* model_data, std::size_t model_data_length,
                                       const OrtSessionOptions*, OrtSession** out);  // 8
  OrtStatus* (*Run)(OrtSession*, const OrtRunOptions*, const char* const* input_names,
                    const OrtValue* const* inputs, std::size_t input_len, const char* const* output_names,
                    std::size_t output_names_len, OrtValue** outputs);  // 9
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out);          // 10
  OrtSlot slots_11_to_23[13];                                           // 11..23
  OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions*, int);          // 24
  OrtStatus* (*SetInterOpNumThreads)(OrtSessionOptions*, int);          // 25
  OrtSlot slots_26_to_48[23];                                           // 26..48
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo*, void* p_data, std::size_t p_data_len,
                                               const std::int64_t* shape, std::size_t shape_len,
                                               ONNXTensorElementDataType type, OrtValue** out);  // 49
  OrtSlot IsTensor;                                                                              // 50
  OrtStatus* (*GetTensorMutableData)(OrtValue*, void** out);                                     // 51
  OrtSlot slots_52_to_63[12];                                                                    // 52..63
  OrtStatus* (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo*, std::size_t* out);  // 64
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue*, OrtTensorTypeAndShapeInfo** out);         // 65
  OrtSlot slots_66_to_68[3];                                                                     // 66..68
  OrtStatus* (*CreateCpuMemoryInfo)(OrtAllocatorType, OrtMemType, OrtMemoryInfo** out);          // 69
  OrtSlot slots_70_to_91[22];                                                                    // 70..91
  void (*ReleaseEnv)(OrtEnv*);                                                                   // 92
  void (*ReleaseStatus)(OrtStatus*);                                                             // 93
  void (*ReleaseMemoryInfo)(OrtMemoryInfo*);                                                     // 94
  void (*ReleaseSession)(OrtSession*);                                                           // 95
  void (*ReleaseValue)(OrtValue*);                                                               // 96
  OrtSlot ReleaseRunOptions;                                                                     // 97
  OrtSlot ReleaseTypeInfo;                                                                       // 98
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*);                             // 99
  void (*ReleaseSessionOptions)(OrtSessionOptions*);                                             // 100
};

struct OrtApiBase {
  const OrtApi* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};

// The table version asked for: the oldest that holds every entry above.
inline constexpr std::uint32_t kOrtApiVersion = 11;

// $QUORIX_DEPS_DIR/sherpa-onnx/lib, an installed program's own copy
// (bin/../lib/quorix/sherpa-onnx/lib), or the dependency folder the build was configured with.
std::filesystem::path speech_library_dir();

// The runtime's function table, loading the library once per process; the error text says
// what is missing.
std::expected<const OrtApi*, std::string> onnx_runtime();
// The version the loaded library reports, e.g. "1.28.2"; empty when it is not loaded.
std::string onnx_runtime_version();

// The message of `status`, releasing it; empty for success (a null status).
std::string take_status_message(const OrtApi& api, OrtStatus* status);

}  // namespace quorix_core::speech
