#include "core/llm/local_engine.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/llm/prefix_hash.hpp"
#include "core/text/unicode.hpp"
#include "core/text/utf8.hpp"

namespace quorix_core::llm {

namespace {

// Token pieces are bytes, and one character may be split across tokens: bytes that could
// still complete a character wait for the next piece; bytes that never can become U+FFFD.
class Utf8Stream {
 public:
  void push(std::string_view piece, std::string& out) {
    pending_.append(piece);
    const std::size_t ready = pending_.size() - text::unfinished_tail_length(pending_);
    out += text::from_utf8_lossy(std::string_view(pending_).substr(0, ready));
    pending_.erase(0, ready);
  }

 private:
  std::string pending_;
};

QuorixError failed(std::string_view step, std::string_view cause) {
  return QuorixError::llm_failed(fmt::format("{}{}", step, cause));
}

}  // namespace

struct LocalLlmEngine::CtxCache {
  std::unique_ptr<LocalContext> ctx;
  std::vector<Token> prefix_tokens;
  std::uint64_t prefix_hash = 0;
  std::uint32_t n_threads = 0;
  std::uint32_t n_ctx = 0;
};

std::string chatml_prefix(std::string_view system_prompt) {
  return fmt::format("<|im_start|>system\n{}<|im_end|>\n<|im_start|>user\n", system_prompt);
}

std::string chatml_suffix(std::string_view user_prompt) {
  return fmt::format("{}<|im_end|>\n<|im_start|>assistant\n<think>\n</think>\n", user_prompt);
}

LocalLlmEngine::LocalLlmEngine(std::shared_ptr<LocalModel> model) : model_(std::move(model)) {}

LocalLlmEngine::~LocalLlmEngine() = default;

LlmResult LocalLlmEngine::generate(std::string_view prefix, std::string_view suffix, float temperature,
                                   std::uint32_t max_tokens, std::uint32_t n_threads, std::uint32_t n_ctx) {
  const std::uint64_t hash = prefix_hash(prefix);
  std::lock_guard lock(cache_mutex_);

  // Creating a context and tokenizing the system prompt are the costly set-up steps; they are
  // repeated only when the prompt prefix or the context's shape changes.
  if (!cache_ || cache_->prefix_hash != hash || cache_->n_threads != n_threads || cache_->n_ctx != n_ctx) {
    auto ctx = model_->new_context(n_ctx, n_threads);
    if (!ctx) return std::unexpected(failed("context creation: ", ctx.error()));
    auto tokens = model_->tokenize(prefix, /*add_bos=*/true, /*parse_special=*/true);
    if (!tokens) return std::unexpected(failed("tokenization: ", tokens.error()));
    cache_ =
        std::make_unique<CtxCache>(CtxCache{std::move(*ctx), std::move(*tokens), hash, n_threads, n_ctx});
  }
  LocalContext& ctx = *cache_->ctx;
  const std::vector<Token>& prefix_tokens = cache_->prefix_tokens;

  // The whole prompt is evaluated on every call; the cache spares only the set-up above.
  ctx.clear_memory();

  auto suffix_tokens = model_->tokenize(suffix, /*add_bos=*/false, /*parse_special=*/true);
  if (!suffix_tokens) return std::unexpected(failed("tokenization: ", suffix_tokens.error()));

  const std::size_t total = prefix_tokens.size() + suffix_tokens->size();
  if (total >= n_ctx)
    return std::unexpected(
        QuorixError::llm_failed(fmt::format("prompt too long: {} tokens >= {} context", total, n_ctx)));

  ctx.batch_create(std::max<std::size_t>(512, total));
  std::int32_t pos = 0;
  for (const std::vector<Token>* part : {&prefix_tokens, &std::as_const(*suffix_tokens)}) {
    for (Token t : *part) {
      const bool last = static_cast<std::size_t>(pos) + 1 == total;
      if (auto added = ctx.batch_add(t, pos, last); !added)
        return std::unexpected(failed("batch add: ", added.error()));
      ++pos;
    }
  }
  if (auto decoded = ctx.decode(); !decoded)
    return std::unexpected(failed("decode prompt: ", decoded.error()));

  SamplerSettings settings;
  if (temperature > kGreedyTemperature) settings = {false, temperature, kSamplerSeed};
  auto sampler = ctx.make_sampler(settings);

  std::string output;
  Utf8Stream utf8;
  for (std::uint32_t pass = 0; pass < max_tokens; ++pass, ++pos) {
    if (shutting_down()) return std::unexpected(QuorixError::llm_failed("cancelled: shutting down"));
    const Token token = sampler->sample();
    if (model_->is_end_of_generation(token)) break;
    auto piece = model_->token_to_piece(token, /*render_special=*/true);
    if (!piece) return std::unexpected(failed("token to piece: ", piece.error()));
    utf8.push(*piece, output);

    ctx.batch_clear();
    if (auto added = ctx.batch_add(token, pos, true); !added)
      return std::unexpected(failed("batch add: ", added.error()));
    if (auto decoded = ctx.decode(); !decoded) return std::unexpected(failed("decode: ", decoded.error()));
  }
  return std::string(text::trim(output));
}

}  // namespace quorix_core::llm
