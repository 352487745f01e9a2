#pragma once
// The core engine: everything a dictation needs that outlives one dictation. The
// configuration in force, the user dictionary, the prompt texts, the history store, the
// backend service configuration, one shared HTTP client, the shared on-device model manager
// and the runtime dictation workers run on.
//
//   auto engine = QuorixEngine::create();          // fails only for the runtime or history.db
//   std::lock_guard lock(state.engine_mutex);      // every operation runs under one mutex
//   auto handle = engine->begin_session({SessionMode::transcript(), context});
//   auto audio = handle->take_audio_tx();
//
// The engine has no lock of its own: the application keeps it behind one mutex and holds that
// for the duration of each operation. Workers run without the lock; they share only the HTTP
// client and the model manager with the engine.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.hpp"
#include "core/config/remote_service.hpp"
#include "core/errors/errors.hpp"
#include "core/history/history_db.hpp"
#include "core/engine/run_session.hpp"
#include "core/engine/session.hpp"

namespace quorix_core::runtime {
class Runtime;
}
namespace quorix_core::llm {
class LocalModelLoader;
}

namespace quorix_core::engine {

// The legacy on-device model file that start-up replaces, and its successor.
inline constexpr std::string_view kLegacyLocalModel = "Qwen3-4B-Instruct-2507-Q4_K_M.gguf";
inline constexpr std::string_view kCurrentLocalModel = "Qwen3.5-4B-Q4_K_M.gguf";

// The log target of every engine line.
inline constexpr std::string_view kLogTarget = "quorix_core";

// The backend `llm` section's connection values, or three empty texts. api_key is a secret.
struct LlmParams {
  std::string base_url;
  std::string api_key;
  std::string model;
  bool operator==(const LlmParams&) const = default;
};

struct EngineOptions {
  // The dictation worker; empty means session::run_session.
  session::SessionWorker worker;
  // Threads of the engine's runtime; 0 means kDefaultRuntimeThreads.
  unsigned runtime_threads = 0;
  // Dictation workers mostly wait on audio and the network; two keep one busy step from
  // holding up the others.
  static constexpr unsigned kDefaultRuntimeThreads = 2;
};

// The relay's correction address for a backend llm base address: trimmed, trailing "/" and
// "/chat/completions" endings removed, then "/v1/llm/correction" completed ("" gives
// "/v1/llm/correction"; an address already ending so is kept).
std::string relay_correction_url(std::string_view base_url);

class QuorixEngine {
 public:
  // Builds the engine: fallback logger, data folder, configuration (defaults when it cannot be
  // read), the legacy model migration, runtime, history database, prompts, dictionary,
  // database maintenance, HTTP client and model manager. Errors: Internal "failed to create
  // async runtime: <os error>" and the history store's open errors, unchanged. A client that
  // cannot be built throws std::runtime_error "failed to create HTTP client: <cause>".
  static std::expected<QuorixEngine, QuorixError> create(EngineOptions options = {});

  QuorixEngine(QuorixEngine&&) noexcept;
  QuorixEngine& operator=(QuorixEngine&&) noexcept;
  ~QuorixEngine();

  // Starts one dictation: re-reads the configuration, resolves the recognition route and the
  // language-model endpoint, gathers the worker's inputs and spawns the worker detached on the
  // engine's runtime. A configured relay serves the dictation; without one, the on-device
  // recogniser does when its model is on this machine. Fails only when neither can (Config
  // "remote ASR endpoint is missing" / "remote ASR auth token is missing"); nothing runs then.
  std::expected<session::SessionHandle, QuorixError> begin_session(session::SessionParams params);

  // Re-reads config.yaml (its error is returned and nothing changes) and the dictionary (a
  // failure keeps the old list).
  std::expected<void, QuorixError> reload_config();
  // Writes the whole configuration first; only a successful write replaces the one in memory.
  std::expected<void, QuorixError> update_config(config::Config config);

  // Replaces the stored backend configuration whole (token included).
  void set_remote_config(config::RemoteServiceConfig remote);
  // Replaces the stored configuration's token; discarded while none is stored.
  void set_pemu_token(std::optional<config::PemuToken> token);
  // The backend llm section's base_url, api_key and model, or three empty texts.
  LlmParams resolved_llm_params() const;

  // Dictionary. The in-memory list and the database are kept apart: the list is what the
  // front-end shows and what dictations use; the database remembers weights and usage.
  //
  // Replaces the list: every term of the current list is removed from the database, every
  // given term is stored (a term already there stays as it is), in one transaction. The list
  // becomes the given terms, in the given order with duplicates. Any failure undoes the whole
  // replacement and keeps the list: Database "update dictionary: <cause>".
  std::expected<void, QuorixError> update_dictionary(std::vector<std::string> terms);
  // A term already in the list (byte for byte) is success without a write; otherwise it is
  // stored first and joins the list only once stored, so a retry after a failure writes again.
  std::expected<void, QuorixError> add_dictionary_entry(std::string term);
  // Removes the database row first; only then every equal term of the list. Returns whether
  // a row was deleted.
  std::expected<bool, QuorixError> remove_dictionary_entry(std::string_view term);

  // History, forwarded to the store unchanged.
  std::expected<void, QuorixError> clear_history();
  std::expected<std::int64_t, QuorixError> count_history(const history::HistoryQuery& query);
  std::expected<std::vector<history::HistoryRecord>, QuorixError> query_history(
      const history::HistoryQuery& query);
  std::expected<void, QuorixError> delete_history(std::int64_t id);
  std::expected<history::HistoryStats, QuorixError> aggregate_stats(std::optional<std::int64_t> date_from,
                                                                    std::optional<std::int64_t> date_to);
  std::expected<std::vector<history::AppInfo>, QuorixError> get_distinct_apps();
  std::expected<std::vector<std::string>, QuorixError> get_distinct_modes();

  // Starts keeping the configured on-device model (`llm.local_model` in the models folder)
  // loaded: it is read in the background from now on, and again whenever a reload or an update
  // of the configuration names another file. Returns at once.
  void start_local_model();
  // Releases the on-device model for the exit path: abandons a load still running, then waits
  // up to 1.5 s for running generations. No model is loaded after it.
  void unload_local_model_sync();

  const config::Config& config() const { return config_; }
  const std::vector<std::string>& dictionary() const { return dictionary_; }
  const std::optional<config::RemoteServiceConfig>& remote_config() const { return remote_config_; }
  const std::string& system_prompt() const { return system_prompt_; }
  const std::string& user_prompt() const { return user_prompt_; }
  const std::string& translation_prompt() const { return translation_prompt_; }
  history::HistoryDb& history_db() { return *history_db_; }
  const std::shared_ptr<net::HttpClient>& http_client() const { return http_client_; }
  const std::shared_ptr<llm::ModelManager>& model_manager() const { return model_manager_; }
  runtime::Runtime& runtime() { return *runtime_; }

 private:
  QuorixEngine() = default;
  void copy_prompts();
  // Points the loader at the configured model, when start_local_model() has been called.
  void follow_local_model();

  config::Config config_;
  std::vector<std::string> dictionary_;
  std::string system_prompt_;
  std::string user_prompt_;
  std::string translation_prompt_;
  std::optional<history::HistoryDb> history_db_;
  std::optional<config::RemoteServiceConfig> remote_config_;
  std::shared_ptr<net::HttpClient> http_client_;
  std::shared_ptr<llm::ModelManager> model_manager_;
  std::unique_ptr<llm::LocalModelLoader> model_loader_;
  session::SessionWorker worker_;
  // Last, so that it goes first: the runtime stops its workers before anything they could
  // still reach is destroyed.
  std::unique_ptr<runtime::Runtime> runtime_;
};

}  // namespace quorix_core::engine

namespace quorix_core {
using engine::QuorixEngine;
}
