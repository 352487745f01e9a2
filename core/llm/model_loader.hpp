#pragma once
// Keeps the configured on-device model loaded in the model manager. Loads run one at a time on
// a thread of the blocking pool, so neither the start-up nor a dictation waits for a model to
// be read; the manager's status tells how it went (Loading, then Ready, ModelMissing,
// LibraryMissing or Failed with the reason).
//
//   LocalModelLoader loader(manager, data_dir);
//   loader.want(config.llm.local_model, {.gpu_layers = config.llm.local_gpu_layers});
//   ...                                      // the setting names another file:
//   loader.want(other_name, options);        // the old model goes, the new one is read
//   loader.stop();                           // the exit path, before manager->unload_sync()
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/llm/llama_backend.hpp"

namespace quorix_core::llm {

class ModelManager;

class LocalModelLoader {
 public:
  LocalModelLoader(std::shared_ptr<ModelManager> manager, std::filesystem::path data_dir);
  // stop() without waiting: a load still running is abandoned and installs nothing.
  ~LocalModelLoader();
  LocalModelLoader(const LocalModelLoader&) = delete;
  LocalModelLoader& operator=(const LocalModelLoader&) = delete;

  // Makes `file_name` (in <data_dir>/models) the model to hold; returns at once. Naming the
  // model asked for last does nothing, so an unchanged setting never reads a file again. A
  // load of another file that is still running is abandoned for this one. After stop() it
  // does nothing.
  void want(std::string file_name, ModelLoadOptions options = {});

  // No load starts from now on and a running one is abandoned; waits up to `wait` for it to
  // end, so a model the manager is then told to release cannot appear after it.
  void stop(std::chrono::milliseconds wait = std::chrono::milliseconds(1500));

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace quorix_core::llm
