#pragma once
// A stand-in for the inference library behind the on-device engine: it tokenizes one byte per
// token (ChatML markers as single tokens when special parsing is on), answers with a scripted
// list of pieces, records every call, and fails on request. Tests use it to drive the
// engine's rules (caching, limits, cancellation, error texts) step by step.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/local_backend.hpp"

namespace quorix_test {

namespace llm = quorix_core::llm;

class ScriptedLlm : public llm::LocalModel, public std::enable_shared_from_this<ScriptedLlm> {
 public:
  static constexpr llm::Token kBos = 1;
  static constexpr llm::Token kImStart = 2;
  static constexpr llm::Token kImEnd = 3;
  static constexpr llm::Token kEndOfGeneration = 4;

  struct BatchEntry {
    llm::Token token;
    std::int32_t position;
    bool wants_output;
    bool operator==(const BatchEntry&) const = default;
  };

  // Everything the engine asked for, in order.
  struct Record {
    int contexts_created = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> context_shapes;  // (n_ctx, n_threads)
    std::vector<std::string> tokenized;                                   // texts, in order
    int memory_clears = 0;
    std::vector<std::size_t> batch_capacities;
    std::vector<std::vector<BatchEntry>> decoded;  // each evaluated batch
    std::vector<llm::SamplerSettings> samplers;
    int samples = 0;
  };

  // Failures on request: each holds the library error text to return.
  struct Faults {
    std::optional<std::string> new_context;
    std::optional<std::string> tokenize_prefix;  // a text that starts with "<|im_start|>system"
    std::optional<std::string> tokenize_suffix;  // any other text
    std::optional<std::string> batch_add;
    std::optional<int> decode_call;  // 1-based number of the decode call that fails
    std::string decode_error = "decode failed";
    std::optional<std::string> token_to_piece;
  };

  // The reply: each step is one sampled token with these bytes; after the last step the
  // model samples its end-of-generation token.
  void set_reply(std::vector<std::string> pieces);
  Faults& faults() { return faults_; }
  // Called on every sample with its 1-based number, before the token is returned; a test can
  // block there or begin a shutdown.
  void on_sample(std::function<void(int)> hook);
  Record record() const;

  // How many tokens `text` becomes under this tokenizer (with special parsing).
  static std::size_t count_tokens(std::string_view text, bool add_bos);

  // LocalModel
  llm::BackendResult<std::unique_ptr<llm::LocalContext>> new_context(std::uint32_t n_ctx,
                                                                     std::uint32_t n_threads) override;
  llm::BackendResult<std::vector<llm::Token>> tokenize(std::string_view text, bool add_bos,
                                                       bool parse_special) override;
  bool is_end_of_generation(llm::Token token) const override;
  llm::BackendResult<std::string> token_to_piece(llm::Token token, bool render_special) override;

 private:
  friend class ScriptedContext;
  friend class ScriptedSampler;

  mutable std::mutex mutex_;
  Record record_;
  Faults faults_;
  std::vector<std::string> reply_;
  std::function<void(int)> on_sample_;
  int decode_calls_ = 0;
};

}  // namespace quorix_test
