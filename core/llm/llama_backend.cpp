// llama.cpp behind the engine's backend seam. The library is opened with dlopen, so the
// program starts and runs without it; its headers give every entry point its exact type, and
// the release recorded beside the library must be the one those headers came from, since
// parameter structs cross the boundary by value.
#include "core/llm/llama_backend.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "llama.h"

#include "core/runtime/logging.hpp"

namespace quorix_core::llm {

namespace {

namespace log = runtime::log;
constexpr std::string_view kLlamaBackendLog = "quorix_core::llm::llama";

// llama.cpp reports why a call failed only through its log; the first error line of the
// calling thread since the call began (the root cause; later lines only add context) becomes
// the cause in our messages.
thread_local std::string t_last_error;
thread_local std::string t_line;
thread_local bool t_line_is_error = false;

void on_llama_log(ggml_log_level level, const char* text, void*) {
  if (level != GGML_LOG_LEVEL_CONT) {
    t_line.clear();
    t_line_is_error = level == GGML_LOG_LEVEL_ERROR;
  }
  t_line += text ? text : "";
  if (t_line.empty() || t_line.back() != '\n') return;
  t_line.pop_back();
  if (t_line_is_error) {
    if (t_last_error.empty()) t_last_error = t_line;
    log::warn(kLlamaBackendLog, "{}", t_line);
  } else {
    log::debug(kLlamaBackendLog, "{}", t_line);
  }
  t_line.clear();
}

std::string cause(std::string_view fallback) {
  std::string_view e = t_last_error;
  while (!e.empty() && (e.back() == ' ' || e.back() == '\n')) e.remove_suffix(1);
  return e.empty() ? std::string(fallback) : std::string(e);
}

// The entry points the program uses, typed from the headers.
struct LlamaApi {
#define QUORIX_LLAMA_FN(name) decltype(&::name) name = nullptr;
#define QUORIX_LLAMA_FUNCTIONS(X)       \
  X(llama_backend_init)                 \
  X(llama_log_set)                      \
  X(ggml_backend_load_all_from_path)    \
  X(llama_model_default_params)         \
  X(llama_model_load_from_file)         \
  X(llama_model_free)                   \
  X(llama_model_get_vocab)              \
  X(llama_context_default_params)       \
  X(llama_init_from_model)              \
  X(llama_free)                         \
  X(llama_get_memory)                   \
  X(llama_memory_clear)                 \
  X(llama_tokenize)                     \
  X(llama_token_to_piece)               \
  X(llama_vocab_is_eog)                 \
  X(llama_batch_init)                   \
  X(llama_batch_free)                   \
  X(llama_decode)                       \
  X(llama_sampler_chain_default_params) \
  X(llama_sampler_chain_init)           \
  X(llama_sampler_chain_add)            \
  X(llama_sampler_init_greedy)          \
  X(llama_sampler_init_temp)            \
  X(llama_sampler_init_dist)            \
  X(llama_sampler_sample)               \
  X(llama_sampler_free)
  QUORIX_LLAMA_FUNCTIONS(QUORIX_LLAMA_FN)
#undef QUORIX_LLAMA_FN
};

std::string read_first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Opens libllama.so in `dir`, checks it is the release this program was built for, resolves
// every entry point and initialises the library. Each folder is opened once per process and
// never closed: the library keeps threads and registries alive until exit.
std::expected<std::shared_ptr<const LlamaApi>, std::string> open_library(const std::filesystem::path& dir) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::shared_ptr<const LlamaApi>> opened;
  std::lock_guard lock(mutex);
  if (auto it = opened.find(dir); it != opened.end()) return it->second;

  const auto library = dir / "libllama.so";
  if (!std::filesystem::exists(library))
    return std::unexpected(fmt::format("{} not found", library.string()));

  // The folder's release stamp is checked before anything of it is loaded.
  const auto stamp_file = dir.parent_path() / "VERSION";
  const std::string stamp = read_first_line(stamp_file);
  if (stamp != QUORIX_LLAMA_RELEASE)
    return std::unexpected(
        fmt::format("{} holds llama.cpp from \"{}\" but this program was built against \"{}\"", dir.string(),
                    stamp.empty() ? "an unknown release" : stamp, QUORIX_LLAMA_RELEASE));

  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* err = dlerror();
    return std::unexpected(fmt::format("cannot open {}: {}", library.string(), err ? err : "unknown error"));
  }

  auto api = std::make_shared<LlamaApi>();
  std::string missing;
#define QUORIX_LLAMA_RESOLVE(name)                                       \
  api->name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
  if (!api->name && missing.empty()) missing = #name;
  QUORIX_LLAMA_FUNCTIONS(QUORIX_LLAMA_RESOLVE)
#undef QUORIX_LLAMA_RESOLVE
  if (!missing.empty()) {
    dlclose(handle);
    return std::unexpected(fmt::format("{} lacks the function {}", library.string(), missing));
  }

  api->llama_log_set(&on_llama_log, nullptr);
  // The CPU code comes as one library per instruction-set level; ggml picks the best one for
  // this processor from the same folder.
  api->ggml_backend_load_all_from_path(dir.c_str());
  api->llama_backend_init();
  log::info(kLlamaBackendLog, "llama.cpp opened from {}", dir.string());
  opened.emplace(dir, api);
  return std::shared_ptr<const LlamaApi>(api);
}

// The model file, opened for reading without blocking (a FIFO would otherwise wait for a
// writer) and kept open while the library reads it.
struct OpenModelFile {
  int fd = -1;
  OpenModelFile() = default;
  OpenModelFile(OpenModelFile&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  OpenModelFile& operator=(OpenModelFile&&) = delete;
  ~OpenModelFile() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<OpenModelFile, ModelLoadError> open_model_file(const std::filesystem::path& file) {
  OpenModelFile opened;
  opened.fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (opened.fd < 0) {
    const int err = errno;
    if (err == ENOENT)
      return std::unexpected(
          ModelLoadError{ModelLoadError::Kind::ModelMissing, fmt::format("{} not found", file.string())});
    return std::unexpected(ModelLoadError{
        ModelLoadError::Kind::Failed, fmt::format("{}: cannot open: {}", file.string(), std::strerror(err))});
  }
  struct stat st {};
  if (::fstat(opened.fd, &st) != 0) {
    const int err = errno;
    return std::unexpected(ModelLoadError{
        ModelLoadError::Kind::Failed, fmt::format("{}: cannot read: {}", file.string(), std::strerror(err))});
  }
  if (!S_ISREG(st.st_mode))
    return std::unexpected(
        ModelLoadError{ModelLoadError::Kind::Failed, fmt::format("{}: not a regular file", file.string())});
  return opened;
}

class LlamaSampler final : public LocalSampler {
 public:
  LlamaSampler(std::shared_ptr<const LlamaApi> api, llama_sampler* chain, llama_context* ctx)
      : api_(std::move(api)), chain_(chain), ctx_(ctx) {}
  ~LlamaSampler() override { api_->llama_sampler_free(chain_); }

  Token sample() override { return api_->llama_sampler_sample(chain_, ctx_, -1); }

 private:
  std::shared_ptr<const LlamaApi> api_;
  llama_sampler* chain_;
  llama_context* ctx_;
};

class LlamaContext final : public LocalContext {
 public:
  // `owner` keeps the model alive for as long as a context made from it exists.
  LlamaContext(std::shared_ptr<const LlamaApi> api, std::shared_ptr<const void> owner, llama_context* ctx)
      : api_(std::move(api)), owner_(std::move(owner)), ctx_(ctx) {}
  ~LlamaContext() override {
    release_batch();
    api_->llama_free(ctx_);
  }

  void clear_memory() override { api_->llama_memory_clear(api_->llama_get_memory(ctx_), true); }

  void batch_create(std::size_t capacity) override {
    release_batch();
    batch_ = api_->llama_batch_init(static_cast<std::int32_t>(capacity), 0, 1);
    capacity_ = capacity;
    batch_.n_tokens = 0;
  }

  void batch_clear() override { batch_.n_tokens = 0; }

  BackendResult<void> batch_add(Token token, std::int32_t position, bool wants_output) override {
    const auto n = static_cast<std::size_t>(batch_.n_tokens);
    if (capacity_ == 0 || n >= capacity_)
      return std::unexpected(fmt::format("batch is full ({} tokens)", capacity_));
    batch_.token[n] = token;
    batch_.pos[n] = position;
    batch_.n_seq_id[n] = 1;
    batch_.seq_id[n][0] = 0;
    batch_.logits[n] = wants_output;
    ++batch_.n_tokens;
    return {};
  }

  BackendResult<void> decode() override {
    t_last_error.clear();
    const std::int32_t rc = api_->llama_decode(ctx_, batch_);
    if (rc == 0) return {};
    return std::unexpected(fmt::format("llama_decode returned {} ({})", rc,
                                       cause(rc == 1 ? "no room left in the context" : "evaluation failed")));
  }

  std::unique_ptr<LocalSampler> make_sampler(const SamplerSettings& settings) override {
    llama_sampler* chain = api_->llama_sampler_chain_init(api_->llama_sampler_chain_default_params());
    if (settings.greedy) {
      api_->llama_sampler_chain_add(chain, api_->llama_sampler_init_greedy());
    } else {
      api_->llama_sampler_chain_add(chain, api_->llama_sampler_init_temp(settings.temperature));
      api_->llama_sampler_chain_add(chain, api_->llama_sampler_init_dist(settings.seed));
    }
    return std::make_unique<LlamaSampler>(api_, chain, ctx_);
  }

 private:
  void release_batch() {
    if (capacity_ > 0) api_->llama_batch_free(batch_);
    batch_ = {};
    capacity_ = 0;
  }

  std::shared_ptr<const LlamaApi> api_;
  std::shared_ptr<const void> owner_;
  llama_context* ctx_;
  llama_batch batch_{};
  std::size_t capacity_ = 0;
};

class LlamaModel final : public LocalModel, public std::enable_shared_from_this<LlamaModel> {
 public:
  LlamaModel(std::shared_ptr<const LlamaApi> api, llama_model* model)
      : api_(std::move(api)), model_(model), vocab_(api_->llama_model_get_vocab(model)) {}
  ~LlamaModel() override { api_->llama_model_free(model_); }

  BackendResult<std::unique_ptr<LocalContext>> new_context(std::uint32_t n_ctx,
                                                           std::uint32_t n_threads) override {
    llama_context_params params = api_->llama_context_default_params();
    params.n_ctx = n_ctx;
    params.n_batch = n_ctx;
    params.n_threads = static_cast<std::int32_t>(n_threads);
    params.n_threads_batch = static_cast<std::int32_t>(n_threads);
    t_last_error.clear();
    llama_context* ctx = api_->llama_init_from_model(model_, params);
    if (!ctx) return std::unexpected(cause("the library could not create a context"));
    return std::make_unique<LlamaContext>(api_, shared_from_this(), ctx);
  }

  BackendResult<std::vector<Token>> tokenize(std::string_view text, bool add_bos,
                                             bool parse_special) override {
    if (text.size() > static_cast<std::size_t>(INT32_MAX))
      return std::unexpected(fmt::format("text of {} bytes is too long", text.size()));
    const std::string owned(text);
    std::vector<Token> tokens(owned.size() + 2);
    for (int attempt = 0; attempt < 2; ++attempt) {
      t_last_error.clear();
      const std::int32_t n =
          api_->llama_tokenize(vocab_, owned.c_str(), static_cast<std::int32_t>(owned.size()), tokens.data(),
                               static_cast<std::int32_t>(tokens.size()), add_bos, parse_special);
      if (n >= 0) {
        tokens.resize(static_cast<std::size_t>(n));
        return tokens;
      }
      if (n == INT32_MIN) break;
      tokens.resize(static_cast<std::size_t>(-static_cast<std::int64_t>(n)));
    }
    return std::unexpected(cause("the library could not tokenize the text"));
  }

  bool is_end_of_generation(Token token) const override { return api_->llama_vocab_is_eog(vocab_, token); }

  BackendResult<std::string> token_to_piece(Token token, bool render_special) override {
    std::string piece(32, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      const std::int32_t n = api_->llama_token_to_piece(
          vocab_, token, piece.data(), static_cast<std::int32_t>(piece.size()), 0, render_special);
      if (n >= 0) {
        piece.resize(static_cast<std::size_t>(n));
        return piece;
      }
      piece.resize(static_cast<std::size_t>(-static_cast<std::int64_t>(n)));
    }
    return std::unexpected(fmt::format("token {} has no text", token));
  }

 private:
  std::shared_ptr<const LlamaApi> api_;
  llama_model* model_;
  const llama_vocab* vocab_;
};

}  // namespace

bool llama_support_built() { return true; }

std::expected<std::shared_ptr<LocalModel>, ModelLoadError> load_llama_model(
    const std::filesystem::path& model_file, const ModelLoadOptions& options,
    const std::filesystem::path& library_dir) {
  auto file = open_model_file(model_file);
  if (!file) return std::unexpected(std::move(file.error()));

  auto api = open_library(library_dir);
  if (!api) return std::unexpected(ModelLoadError{ModelLoadError::Kind::LibraryMissing, api.error()});

  llama_model_params params = (*api)->llama_model_default_params();
  params.n_gpu_layers = options.gpu_layers;
  // The library reports its progress between tensors; answering false abandons the load.
  const std::function<bool()>* cancelled = options.cancelled ? &options.cancelled : nullptr;
  if (cancelled) {
    params.progress_callback = [](float, void* data) {
      return !(*static_cast<const std::function<bool()>*>(data))();
    };
    params.progress_callback_user_data = const_cast<std::function<bool()>*>(cancelled);
  }
  t_last_error.clear();
  // The library opens the file by name; through the descriptor checked above it reads that
  // very file, whatever the name points at by now.
  const std::string checked = fmt::format("/proc/self/fd/{}", file->fd);
  llama_model* model = (*api)->llama_model_load_from_file(checked.c_str(), params);
  if (!model) {
    if (cancelled && (*cancelled)())
      return std::unexpected(ModelLoadError{ModelLoadError::Kind::Cancelled,
                                            fmt::format("{}: loading was abandoned", model_file.string())});
    return std::unexpected(ModelLoadError{
        ModelLoadError::Kind::Failed,
        fmt::format("{}: {}", model_file.string(), cause("the library could not load the model"))});
  }
  log::info(kLlamaBackendLog, "loaded model {}", model_file.filename().string());
  return std::make_shared<LlamaModel>(*api, model);
}

}  // namespace quorix_core::llm
