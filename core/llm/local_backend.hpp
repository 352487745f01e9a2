#pragma once
// What the on-device generation engine needs from an inference library, and nothing more: a
// loaded model that tokenizes and renders tokens, contexts that evaluate token batches, and
// samplers. The engine's rules (prompt caching, limits, cancellation, error texts) sit above
// this seam, so they run the same on llama.cpp and on a scripted stand-in in tests.
// Every fallible operation returns the library's own error text; the engine adds its prefix.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorix_core::llm {

using Token = std::int32_t;

template <typename T>
using BackendResult = std::expected<T, std::string>;

// How the next token is picked: the most likely one, or a draw from the distribution scaled by
// `temperature` with a fixed seed so the same prompt always gives the same draw.
struct SamplerSettings {
  bool greedy = true;
  float temperature = 0.0f;
  std::uint32_t seed = 0;
};

class LocalSampler {
 public:
  virtual ~LocalSampler() = default;
  // Picks a token from the output of the last evaluated batch entry and records it as accepted.
  virtual Token sample() = 0;
};

class LocalContext {
 public:
  virtual ~LocalContext() = default;
  // Forgets every evaluated token (the key-value memory), keeping the context itself.
  virtual void clear_memory() = 0;
  // The token batch of one sequence: created with room for `capacity` tokens, filled one token
  // at a time (adding past the room fails) and emptied for reuse, keeping its room.
  virtual void batch_create(std::size_t capacity) = 0;
  virtual void batch_clear() = 0;
  virtual BackendResult<void> batch_add(Token token, std::int32_t position, bool wants_output) = 0;
  // Evaluates the batch as it stands.
  virtual BackendResult<void> decode() = 0;
  virtual std::unique_ptr<LocalSampler> make_sampler(const SamplerSettings& settings) = 0;
};

class LocalModel {
 public:
  virtual ~LocalModel() = default;
  // A new context with the library's defaults except: context length and logical batch size
  // `n_ctx`, generation and batch thread counts `n_threads`.
  virtual BackendResult<std::unique_ptr<LocalContext>> new_context(std::uint32_t n_ctx,
                                                                   std::uint32_t n_threads) = 0;
  // With `parse_special`, control-token texts such as "<|im_start|>" become those tokens.
  virtual BackendResult<std::vector<Token>> tokenize(std::string_view text, bool add_bos,
                                                     bool parse_special) = 0;
  // Whether the token ends generation (end of sequence, end of turn, ...).
  virtual bool is_end_of_generation(Token token) const = 0;
  // The token's bytes (not necessarily whole UTF-8 characters); with `render_special`,
  // control tokens come out as their text.
  virtual BackendResult<std::string> token_to_piece(Token token, bool render_special) = 0;
};

}  // namespace quorix_core::llm
