#include "tests/support/scripted_llm.hpp"

namespace quorix_test {

namespace {

constexpr llm::Token kByteBase = 100;    // byte b is token kByteBase + b
constexpr llm::Token kReplyBase = 1000;  // reply step i is token kReplyBase + i
constexpr std::string_view kImStartText = "<|im_start|>";
constexpr std::string_view kImEndText = "<|im_end|>";

std::vector<llm::Token> split(std::string_view text, bool add_bos, bool parse_special) {
  std::vector<llm::Token> out;
  if (add_bos) out.push_back(ScriptedLlm::kBos);
  for (std::size_t i = 0; i < text.size();) {
    if (parse_special && text.substr(i).starts_with(kImStartText)) {
      out.push_back(ScriptedLlm::kImStart);
      i += kImStartText.size();
    } else if (parse_special && text.substr(i).starts_with(kImEndText)) {
      out.push_back(ScriptedLlm::kImEnd);
      i += kImEndText.size();
    } else {
      out.push_back(kByteBase + static_cast<unsigned char>(text[i]));
      ++i;
    }
  }
  return out;
}

}  // namespace

class ScriptedSampler final : public llm::LocalSampler {
 public:
  explicit ScriptedSampler(std::shared_ptr<ScriptedLlm> model) : model_(std::move(model)) {}
  llm::Token sample() override {
    std::function<void(int)> hook;
    int n;
    {
      std::lock_guard lock(model_->mutex_);
      n = ++model_->record_.samples;
      hook = model_->on_sample_;
    }
    if (hook) hook(n);
    std::lock_guard lock(model_->mutex_);
    const auto step = static_cast<std::size_t>(next_++);
    if (step < model_->reply_.size()) return kReplyBase + static_cast<llm::Token>(step);
    return ScriptedLlm::kEndOfGeneration;
  }

 private:
  std::shared_ptr<ScriptedLlm> model_;
  int next_ = 0;
};

class ScriptedContext final : public llm::LocalContext {
 public:
  explicit ScriptedContext(std::shared_ptr<ScriptedLlm> model) : model_(std::move(model)) {}

  void clear_memory() override {
    std::lock_guard lock(model_->mutex_);
    ++model_->record_.memory_clears;
  }
  void batch_create(std::size_t capacity) override {
    std::lock_guard lock(model_->mutex_);
    model_->record_.batch_capacities.push_back(capacity);
    capacity_ = capacity;
    batch_.clear();
  }
  void batch_clear() override { batch_.clear(); }
  llm::BackendResult<void> batch_add(llm::Token token, std::int32_t position, bool wants_output) override {
    std::lock_guard lock(model_->mutex_);
    if (model_->faults_.batch_add) return std::unexpected(*model_->faults_.batch_add);
    if (batch_.size() >= capacity_) return std::unexpected(std::string("batch is full"));
    batch_.push_back({token, position, wants_output});
    return {};
  }
  llm::BackendResult<void> decode() override {
    std::lock_guard lock(model_->mutex_);
    const int n = ++model_->decode_calls_;
    if (model_->faults_.decode_call == n) return std::unexpected(model_->faults_.decode_error);
    model_->record_.decoded.push_back(batch_);
    return {};
  }
  std::unique_ptr<llm::LocalSampler> make_sampler(const llm::SamplerSettings& settings) override {
    std::lock_guard lock(model_->mutex_);
    model_->record_.samplers.push_back(settings);
    return std::make_unique<ScriptedSampler>(model_);
  }

 private:
  std::shared_ptr<ScriptedLlm> model_;
  std::size_t capacity_ = 0;
  std::vector<ScriptedLlm::BatchEntry> batch_;
};

void ScriptedLlm::set_reply(std::vector<std::string> pieces) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(pieces);
}

void ScriptedLlm::on_sample(std::function<void(int)> hook) {
  std::lock_guard lock(mutex_);
  on_sample_ = std::move(hook);
}

ScriptedLlm::Record ScriptedLlm::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

std::size_t ScriptedLlm::count_tokens(std::string_view text, bool add_bos) {
  return split(text, add_bos, true).size();
}

llm::BackendResult<std::unique_ptr<llm::LocalContext>> ScriptedLlm::new_context(std::uint32_t n_ctx,
                                                                                std::uint32_t n_threads) {
  std::lock_guard lock(mutex_);
  if (faults_.new_context) return std::unexpected(*faults_.new_context);
  ++record_.contexts_created;
  record_.context_shapes.emplace_back(n_ctx, n_threads);
  return std::make_unique<ScriptedContext>(shared_from_this());
}

llm::BackendResult<std::vector<llm::Token>> ScriptedLlm::tokenize(std::string_view text, bool add_bos,
                                                                  bool parse_special) {
  std::lock_guard lock(mutex_);
  const bool prefix = text.starts_with("<|im_start|>system");
  if (prefix && faults_.tokenize_prefix) return std::unexpected(*faults_.tokenize_prefix);
  if (!prefix && faults_.tokenize_suffix) return std::unexpected(*faults_.tokenize_suffix);
  record_.tokenized.emplace_back(text);
  return split(text, add_bos, parse_special);
}

bool ScriptedLlm::is_end_of_generation(llm::Token token) const { return token == kEndOfGeneration; }

llm::BackendResult<std::string> ScriptedLlm::token_to_piece(llm::Token token, bool) {
  std::lock_guard lock(mutex_);
  if (faults_.token_to_piece) return std::unexpected(*faults_.token_to_piece);
  const auto step = static_cast<std::size_t>(token - kReplyBase);
  if (token < kReplyBase || step >= reply_.size()) return std::unexpected(std::string("not a reply token"));
  return reply_[step];
}

}  // namespace quorix_test
