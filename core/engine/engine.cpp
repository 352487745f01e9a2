#include "core/engine/engine.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/llm/model_loader.hpp"
#include "core/llm/model_manager.hpp"
#include "core/net/http_client.hpp"
#include "core/prompts/prompts.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/text/log_text.hpp"
#include "core/text/unicode.hpp"

namespace quorix_core::engine {
namespace {

namespace log = runtime::log;
namespace fs = std::filesystem;

// The configuration a start-up falls back to when config.yaml cannot be read: the record
// the empty document gives.
config::Config default_config() {
  auto cfg = config::config_from_json(nlohmann::json::object());
  return cfg ? *cfg : config::Config{};
}

// The model file the legacy name stands for is large and will never be loaded again, so it
// is removed and the new name is saved; a later model check downloads the new file.
void migrate_legacy_local_model(config::Config& cfg) {
  if (cfg.llm.local_model != kLegacyLocalModel) return;
  const fs::path legacy = config::config_dir() / "models" / std::string(kLegacyLocalModel);
  std::error_code ec;
  if (fs::is_regular_file(legacy, ec)) {
    if (fs::remove(legacy, ec) && !ec)
      log::info(kLogTarget, "migration: removed legacy local LLM file {}", legacy.string());
    else
      log::warn(kLogTarget, "migration: failed to remove legacy local LLM file {}: {}", legacy.string(),
                ec ? ec.message() : std::string("not removed"));
  }
  cfg.llm.local_model = std::string(kCurrentLocalModel);
  if (auto saved = config::save_config(cfg))
    log::info(kLogTarget, "migration: local_model -> {} (will redownload on next check)",
              cfg.llm.local_model);
  else
    log::warn(kLogTarget, "migration: failed to persist updated config: {}", saved.error().message());
}

std::shared_ptr<net::HttpClient> build_http_client() {
  net::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = std::chrono::milliseconds(0);  // callers that need a limit set it per request
  options.pooled_idle_limit = std::chrono::seconds(30);
  options.tcp_keepalive = std::chrono::seconds(15);
  try {
    return std::make_shared<net::HttpClient>(std::move(options));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("failed to create HTTP client: ") + e.what());
  }
}

}  // namespace

QuorixEngine::QuorixEngine(QuorixEngine&&) noexcept = default;
QuorixEngine& QuorixEngine::operator=(QuorixEngine&&) noexcept = default;
QuorixEngine::~QuorixEngine() = default;

std::expected<QuorixEngine, QuorixError> QuorixEngine::create(EngineOptions options) {
  log::try_init();

  if (auto made = config::ensure_defaults(); !made)
    log::warn(kLogTarget, "ensure_defaults failed: {}", made.error().message());

  QuorixEngine engine;
  if (auto loaded = config::load_config()) {
    engine.config_ = std::move(*loaded);
  } else {
    // The message quotes the offending value, which can be any size the file holds.
    log::warn(kLogTarget, "failed to load config, using defaults: {}",
              text::escape_for_log(loaded.error().message()));
    engine.config_ = default_config();
  }
  migrate_legacy_local_model(engine.config_);

  try {
    const unsigned threads =
        options.runtime_threads ? options.runtime_threads : EngineOptions::kDefaultRuntimeThreads;
    engine.runtime_ = std::make_unique<runtime::Runtime>("quorix-engine", threads);
  } catch (const std::system_error& e) {
    return std::unexpected(QuorixError::internal("failed to create async runtime: " + e.code().message()));
  } catch (const std::exception& e) {
    return std::unexpected(QuorixError::internal(std::string("failed to create async runtime: ") + e.what()));
  }

  auto db = history::HistoryDb::open(config::config_dir() / "history.db");
  if (!db) return std::unexpected(std::move(db.error()));
  engine.history_db_.emplace(std::move(*db));

  engine.copy_prompts();

  if (auto terms = engine.history_db_->get_dictionary_entries())
    engine.dictionary_ = std::move(*terms);
  else
    log::warn(kLogTarget, "failed to load dictionary from database: {}", terms.error().message());

  if (auto kept = engine.history_db_->run_maintenance(); !kept)
    log::warn(kLogTarget, "db maintenance failed: {}", kept.error().message());

  engine.http_client_ = build_http_client();
  engine.model_manager_ = std::make_shared<llm::ModelManager>();
  engine.worker_ = options.worker ? std::move(options.worker) : session::SessionWorker(&session::run_session);
  return engine;
}

void QuorixEngine::copy_prompts() {
  const auto& set = prompts::prompts();
  system_prompt_ = std::string(text::trim(set.system_prompt));
  user_prompt_ = std::string(text::trim(set.user_prompt));
  translation_prompt_ = std::string(text::trim(set.translation_prompt));
}

std::expected<void, QuorixError> QuorixEngine::reload_config() {
  auto loaded = config::load_config();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (auto terms = history_db_->get_dictionary_entries()) dictionary_ = std::move(*terms);
  copy_prompts();
  config_ = std::move(*loaded);
  follow_local_model();
  return {};
}

std::expected<void, QuorixError> QuorixEngine::update_config(config::Config cfg) {
  if (auto saved = config::save_config(cfg); !saved) return std::unexpected(std::move(saved.error()));
  config_ = std::move(cfg);
  follow_local_model();
  return {};
}

void QuorixEngine::set_remote_config(config::RemoteServiceConfig remote) {
  remote_config_ = std::move(remote);
}

void QuorixEngine::set_pemu_token(std::optional<config::PemuToken> token) {
  if (remote_config_) remote_config_->pemu_token = std::move(token);
}

LlmParams QuorixEngine::resolved_llm_params() const {
  if (!remote_config_ || !remote_config_->llm) return {};
  const auto& llm = *remote_config_->llm;
  return {llm.base_url, llm.api_key, llm.model};
}

std::expected<void, QuorixError> QuorixEngine::update_dictionary(std::vector<std::string> terms) {
  // All or nothing, so an import that fails or is cut short (the process killed half-way)
  // leaves the previous list in the database and in memory.
  if (auto replaced = history_db_->replace_dictionary(dictionary_, terms); !replaced) return replaced;
  dictionary_ = std::move(terms);
  return {};
}

std::expected<void, QuorixError> QuorixEngine::add_dictionary_entry(std::string term) {
  for (const auto& existing : dictionary_) {
    if (existing == term) return {};
  }
  if (auto r = history_db_->add_dictionary_entry(term, std::nullopt); !r) return r;
  dictionary_.push_back(std::move(term));
  return {};
}

std::expected<bool, QuorixError> QuorixEngine::remove_dictionary_entry(std::string_view term) {
  auto removed = history_db_->remove_dictionary_entry(term);
  if (!removed) return removed;
  std::erase_if(dictionary_, [&](const std::string& t) { return t == term; });
  return removed;
}

std::expected<void, QuorixError> QuorixEngine::clear_history() { return history_db_->clear_history(); }

std::expected<std::int64_t, QuorixError> QuorixEngine::count_history(const history::HistoryQuery& query) {
  return history_db_->count_history(query);
}

std::expected<std::vector<history::HistoryRecord>, QuorixError> QuorixEngine::query_history(
    const history::HistoryQuery& query) {
  return history_db_->query_history(query);
}

std::expected<void, QuorixError> QuorixEngine::delete_history(std::int64_t id) {
  return history_db_->delete_history(id);
}

std::expected<history::HistoryStats, QuorixError> QuorixEngine::aggregate_stats(
    std::optional<std::int64_t> date_from, std::optional<std::int64_t> date_to) {
  return history_db_->aggregate_stats(date_from, date_to);
}

std::expected<std::vector<history::AppInfo>, QuorixError> QuorixEngine::get_distinct_apps() {
  return history_db_->get_distinct_apps();
}

std::expected<std::vector<std::string>, QuorixError> QuorixEngine::get_distinct_modes() {
  return history_db_->get_distinct_modes();
}

void QuorixEngine::start_local_model() {
  if (!model_loader_)
    model_loader_ = std::make_unique<llm::LocalModelLoader>(model_manager_, config::config_dir());
  follow_local_model();
}

void QuorixEngine::follow_local_model() {
  if (!model_loader_) return;
  llm::ModelLoadOptions options;
  options.gpu_layers = config_.llm.local_gpu_layers;
  model_loader_->want(config_.llm.local_model, std::move(options));
}

void QuorixEngine::unload_local_model_sync() {
  if (model_loader_) model_loader_->stop();
  model_manager_->unload_sync();
}

}  // namespace quorix_core::engine
