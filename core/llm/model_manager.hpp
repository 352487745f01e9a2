#pragma once
// The single owner of the on-device language model. Dictation workers ask whether it is ready
// and for a provider bound to the loaded engine; the exit path releases it. Model files live
// in the folder "models" of the data folder.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/errors/errors.hpp"
#include "core/llm/llama_backend.hpp"
#include "core/llm/local_engine.hpp"
#include "core/llm/local_provider.hpp"
#include "core/runtime/watch.hpp"

namespace quorix_core::llm {

// The state of the on-device model. Only the loader moves it; unload_sync leaves it alone.
struct LocalLlmStatus {
  enum class Kind {
    NotLoaded,       // nothing loaded yet, or unloaded on request
    LibraryMissing,  // llama.cpp could not be opened
    ModelMissing,    // the model file is not in the models folder
    Loading,
    Ready,
    Unloading,
    Failed,  // the library refused the model; `message` says why
  };
  Kind kind = Kind::NotLoaded;
  std::string message;  // only for Failed

  static LocalLlmStatus failed(std::string why) { return {Kind::Failed, std::move(why)}; }
  bool operator==(const LocalLlmStatus&) const = default;
};

// "NotLoaded", "Ready", ...: the variant names, also the JSON form of the variants without data.
std::string_view status_name(LocalLlmStatus::Kind kind);
// The JSON form: the variant name as a string, or {"Failed": message}.
void to_json(nlohmann::json& j, const LocalLlmStatus& status);
// Throws nlohmann::json::exception for anything that is not one of those forms.
void from_json(const nlohmann::json& j, LocalLlmStatus& status);

// Opens a model file; the default is llama.cpp from the dependency folder.
using ModelLoader = std::function<std::expected<std::shared_ptr<LocalModel>, ModelLoadError>(
    const std::filesystem::path& model_file, const ModelLoadOptions& options)>;

// <data folder>/models/<file name>; refuses a name that is not a plain file name, so a
// configured name can never point outside the models folder.
std::expected<std::filesystem::path, QuorixError> local_model_path(const std::filesystem::path& data_dir,
                                                                   std::string_view file_name);

class ModelManager {
 public:
  // Nothing loaded, status NotLoaded, `loading` false.
  ModelManager();
  explicit ModelManager(ModelLoader loader);
  ~ModelManager();
  ModelManager(const ModelManager&) = delete;
  ModelManager& operator=(const ModelManager&) = delete;

  // Whether the status is Ready (the engine slot is not consulted).
  bool is_ready() const;
  LocalLlmStatus status() const;
  runtime::watch::Receiver<LocalLlmStatus> subscribe() const;

  // A provider holding a new share of the loaded engine, or nothing when none is loaded (the
  // status is not consulted). Never blocks for long: the slot lock is only held to copy.
  std::optional<LocalLlmProvider> get_provider(float temperature, std::uint32_t max_tokens,
                                               std::uint32_t n_threads) const;

  // Blocking. Releases any loaded model, then opens `model_file` and makes it the engine.
  // Failures leave nothing loaded, set the status (LibraryMissing, ModelMissing or Failed) and
  // return LlmFailed with the reason ("on-device model not available: ..." when the library
  // or the file is missing).
  std::expected<void, QuorixError> load(const std::filesystem::path& model_file,
                                        const ModelLoadOptions& options = {});
  // load() of the configured model file name in <data_dir>/models; a name that is not a plain
  // file name fails like any other load (nothing loaded, status Failed).
  std::expected<void, QuorixError> load_named(const std::filesystem::path& data_dir,
                                              std::string_view file_name,
                                              const ModelLoadOptions& options = {});

  // Blocking, for the exit path. Empties the slot, tells running generations to stop and waits
  // up to 1.5 s for every other holder of the engine to let go, then drops the manager's share.
  // The status is left as it was.
  void unload_sync();
  // unload_sync, then the status becomes NotLoaded.
  void unload();

  // A flag the loader raises while it works.
  std::atomic<bool>& loading() const { return *loading_; }

  // Puts an engine into the slot and reports Ready; what load does once a model is open.
  void install(std::shared_ptr<LocalLlmEngine> engine);

 private:
  struct Slot {
    std::mutex mutex;
    std::shared_ptr<LocalLlmEngine> engine;
  };

  ModelLoader loader_;
  runtime::watch::Sender<LocalLlmStatus> status_;
  std::shared_ptr<Slot> engine_;
  std::shared_ptr<std::atomic<bool>> loading_;
};

}  // namespace quorix_core::llm
