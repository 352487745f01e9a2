#include "core/llm/model_loader.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "core/llm/model_manager.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"

namespace quorix_core::llm {

namespace {
constexpr std::string_view kModelLoaderLog = "quorix_core::llm::model_loader";
}  // namespace

struct LocalModelLoader::State {
  struct Request {
    std::string file_name;
    ModelLoadOptions options;
  };

  std::shared_ptr<ModelManager> manager;
  std::filesystem::path data_dir;

  std::mutex mutex;
  std::condition_variable idle;
  std::optional<std::string> wanted;  // the name asked for last
  std::optional<Request> pending;     // not yet started
  bool running = false;               // a job of the blocking pool is working
  bool stopped = false;
  // The running load's abandon flag.
  std::shared_ptr<std::atomic<bool>> abandon;
};

LocalModelLoader::LocalModelLoader(std::shared_ptr<ModelManager> manager, std::filesystem::path data_dir)
    : state_(std::make_shared<State>()) {
  state_->manager = std::move(manager);
  state_->data_dir = std::move(data_dir);
}

LocalModelLoader::~LocalModelLoader() { stop(std::chrono::milliseconds(0)); }

void LocalModelLoader::want(std::string file_name, ModelLoadOptions options) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopped || state_->wanted == file_name) return;
  state_->wanted = file_name;
  state_->pending = State::Request{std::move(file_name), std::move(options)};
  if (state_->abandon) state_->abandon->store(true);
  if (state_->running) return;
  state_->running = true;
  runtime::blocking_pool().spawn([state = state_] { run(state); }, "local-model-load");
}

void LocalModelLoader::run(const std::shared_ptr<State>& state) {
  for (;;) {
    State::Request request;
    auto abandon = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lock(state->mutex);
      state->abandon.reset();
      if (state->stopped || !state->pending) {
        state->running = false;
        state->idle.notify_all();
        return;
      }
      request = std::move(*state->pending);
      state->pending.reset();
      state->abandon = abandon;
    }
    request.options.cancelled = [abandon] { return abandon->load(); };
    runtime::log::info(kModelLoaderLog, "loading on-device model {}", request.file_name);
    // The manager logs and reports the outcome through its status.
    (void)state->manager->load_named(state->data_dir, request.file_name, request.options);
  }
}

void LocalModelLoader::stop(std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->mutex);
  state_->stopped = true;
  state_->pending.reset();
  if (state_->abandon) state_->abandon->store(true);
  if (wait.count() > 0 && !state_->idle.wait_for(lock, wait, [&] { return !state_->running; }))
    runtime::log::warn(kModelLoaderLog, "stop: the on-device model load did not end within {} ms",
                       wait.count());
}

}  // namespace quorix_core::llm
