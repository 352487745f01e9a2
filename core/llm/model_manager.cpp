#include "core/llm/model_manager.hpp"

#include <array>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime/logging.hpp"

namespace quorix_core::llm {

namespace {

namespace log = runtime::log;
constexpr std::string_view kModelManagerLog = "quorix_core::llm::model_manager";
constexpr auto kUnloadDeadline = std::chrono::milliseconds(1500);
constexpr auto kUnloadPoll = std::chrono::milliseconds(10);

using Kind = LocalLlmStatus::Kind;
constexpr std::array<std::pair<Kind, std::string_view>, 7> kNames{{
    {Kind::NotLoaded, "NotLoaded"},
    {Kind::LibraryMissing, "LibraryMissing"},
    {Kind::ModelMissing, "ModelMissing"},
    {Kind::Loading, "Loading"},
    {Kind::Ready, "Ready"},
    {Kind::Unloading, "Unloading"},
    {Kind::Failed, "Failed"},
}};

}  // namespace

std::string_view status_name(LocalLlmStatus::Kind kind) {
  for (const auto& [k, name] : kNames)
    if (k == kind) return name;
  return "Unknown";
}

void to_json(nlohmann::json& j, const LocalLlmStatus& status) {
  if (status.kind == Kind::Failed)
    j = nlohmann::json{{"Failed", status.message}};
  else
    j = status_name(status.kind);
}

void from_json(const nlohmann::json& j, LocalLlmStatus& status) {
  if (j.is_string()) {
    const auto& text = j.get_ref<const std::string&>();
    for (const auto& [k, name] : kNames) {
      if (k != Kind::Failed && name == text) {
        status = {k, {}};
        return;
      }
    }
  } else if (j.is_object() && j.size() == 1 && j.contains("Failed") && j["Failed"].is_string()) {
    status = LocalLlmStatus::failed(j["Failed"].get<std::string>());
    return;
  }
  throw nlohmann::json::type_error::create(302, "not a LocalLlmStatus: " + j.dump(), &j);
}

std::expected<std::filesystem::path, QuorixError> local_model_path(const std::filesystem::path& data_dir,
                                                                   std::string_view file_name) {
  const std::filesystem::path name(file_name);
  if (file_name.empty() || name.has_parent_path() || name == "." || name == ".." ||
      file_name.find('\0') != std::string_view::npos)
    return std::unexpected(
        QuorixError::llm_failed(fmt::format("invalid on-device model file name \"{}\"", file_name)));
  return data_dir / "models" / name;
}

ModelManager::ModelManager()
    : ModelManager([](const std::filesystem::path& file, const ModelLoadOptions& options) {
        return load_llama_model(file, options);
      }) {}

ModelManager::ModelManager(ModelLoader loader)
    : loader_(std::move(loader)),
      status_(runtime::watch::channel(LocalLlmStatus{}).first),
      engine_(std::make_shared<Slot>()),
      loading_(std::make_shared<std::atomic<bool>>(false)) {}

ModelManager::~ModelManager() = default;

bool ModelManager::is_ready() const { return status_.borrow().kind == Kind::Ready; }

LocalLlmStatus ModelManager::status() const { return status_.borrow(); }

runtime::watch::Receiver<LocalLlmStatus> ModelManager::subscribe() const { return status_.subscribe(); }

std::optional<LocalLlmProvider> ModelManager::get_provider(float temperature, std::uint32_t max_tokens,
                                                           std::uint32_t n_threads) const {
  std::shared_ptr<LocalLlmEngine> engine;
  {
    std::lock_guard lock(engine_->mutex);
    engine = engine_->engine;
  }
  if (!engine) return std::nullopt;
  return LocalLlmProvider{std::move(engine), temperature, max_tokens, n_threads};
}

void ModelManager::install(std::shared_ptr<LocalLlmEngine> engine) {
  {
    std::lock_guard lock(engine_->mutex);
    engine_->engine = std::move(engine);
  }
  status_.send(LocalLlmStatus{Kind::Ready, {}});
}

std::expected<void, QuorixError> ModelManager::load(const std::filesystem::path& model_file,
                                                    const ModelLoadOptions& options) {
  if (loading_->exchange(true))
    return std::unexpected(QuorixError::llm_failed("on-device model: a load is already running"));
  struct LoweredOnExit {
    std::atomic<bool>& flag;
    ~LoweredOnExit() { flag.store(false); }
  } lowered{*loading_};

  status_.send(LocalLlmStatus{Kind::Loading, {}});
  // Two models never share memory: the old one goes before the new one is read.
  unload_sync();

  auto model = loader_(model_file, options);
  // A load abandoned on the way, or as it ended, leaves nothing behind.
  if ((!model && model.error().kind == ModelLoadError::Kind::Cancelled) ||
      (options.cancelled && options.cancelled())) {
    model = std::unexpected(ModelLoadError{ModelLoadError::Kind::Cancelled, {}});  // frees what was read
    status_.send(LocalLlmStatus{Kind::NotLoaded, {}});
    log::info(kModelManagerLog, "on-device model load abandoned: {}", model_file.filename().string());
    return std::unexpected(QuorixError::llm_failed("on-device model: loading was abandoned"));
  }
  if (!model) {
    const ModelLoadError& e = model.error();
    switch (e.kind) {
      case ModelLoadError::Kind::LibraryMissing:
        status_.send(LocalLlmStatus{Kind::LibraryMissing, {}});
        break;
      case ModelLoadError::Kind::ModelMissing:
        status_.send(LocalLlmStatus{Kind::ModelMissing, {}});
        break;
      case ModelLoadError::Kind::Failed:
      case ModelLoadError::Kind::Cancelled:  // handled above
        status_.send(LocalLlmStatus::failed(e.message));
        break;
    }
    const bool absent = e.kind != ModelLoadError::Kind::Failed;
    // No model file is the usual case of a user who wants none; only a fault is a warning.
    if (e.kind == ModelLoadError::Kind::ModelMissing)
      log::info(kModelManagerLog, "on-device model not available: {}", e.message);
    else
      log::warn(kModelManagerLog, "on-device model {}: {}", absent ? "not available" : "failed to load",
                e.message);
    return std::unexpected(QuorixError::llm_failed(
        fmt::format("on-device model {}: {}", absent ? "not available" : "failed to load", e.message)));
  }
  install(std::make_shared<LocalLlmEngine>(std::move(*model)));
  log::info(kModelManagerLog, "on-device model ready: {}", model_file.filename().string());
  return {};
}

std::expected<void, QuorixError> ModelManager::load_named(const std::filesystem::path& data_dir,
                                                          std::string_view file_name,
                                                          const ModelLoadOptions& options) {
  auto file = local_model_path(data_dir, file_name);
  if (!file) {
    unload_sync();
    status_.send(LocalLlmStatus::failed(file.error().detail()));
    return std::unexpected(file.error());
  }
  return load(*file, options);
}

void ModelManager::unload_sync() {
  std::shared_ptr<LocalLlmEngine> engine;
  {
    std::lock_guard lock(engine_->mutex);
    engine = std::move(engine_->engine);
  }
  if (!engine) return;

  engine->begin_shutdown();
  const auto deadline = std::chrono::steady_clock::now() + kUnloadDeadline;
  for (;;) {
    const long others = engine.use_count() - 1;
    if (others <= 0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      log::warn(kModelManagerLog,
                "unload_sync: {} active inference task(s) did not stop within deadline; "
                "proceeding to drop engine anyway",
                others);
      break;
    }
    std::this_thread::sleep_for(kUnloadPoll);
  }
}

void ModelManager::unload() {
  status_.send(LocalLlmStatus{Kind::Unloading, {}});
  unload_sync();
  status_.send(LocalLlmStatus{Kind::NotLoaded, {}});
}

}  // namespace quorix_core::llm
