#include "tests/support/tiny_gguf.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

namespace quorix_test {

namespace {

// GGUF value types and token kinds, as the file format numbers them.
enum : std::uint32_t { kU32 = 4, kI32 = 5, kF32 = 6, kBool = 7, kString = 8, kArray = 9 };
enum : std::int32_t { kNormal = 1, kUnknown = 2, kControl = 3, kByte = 6 };
constexpr std::uint32_t kTensorF32 = 0;
constexpr std::uint64_t kAlignment = 32;

constexpr std::uint32_t kEmbd = 32;
constexpr std::uint32_t kHeads = 4;
constexpr std::uint32_t kFeedForward = 64;
constexpr std::uint32_t kLayers = 2;

struct Vocab {
  std::vector<std::string> tokens;
  std::vector<std::int32_t> kinds;
};

const Vocab& vocab() {
  static const Vocab v = [] {
    Vocab v;
    auto add = [&](std::string text, std::int32_t kind) {
      v.tokens.push_back(std::move(text));
      v.kinds.push_back(kind);
    };
    add("<unk>", kUnknown);
    add("<s>", kControl);
    add("</s>", kControl);
    add("<|im_start|>", kControl);
    add("<|im_end|>", kControl);
    for (int b = 0; b < 256; ++b) add(fmt::format("<0x{:02X}>", b), kByte);
    const std::string space = "\xe2\x96\x81";  // how this vocabulary writes a blank
    for (const std::string& w : {space, space + "hello", space + "world", std::string("system"),
                                 std::string("user"), std::string("assistant"), std::string("<think>"),
                                 std::string("</think>"), space + "fix", space + "the", space + "text"})
      add(w, kNormal);
    for (char c = 'a'; c <= 'z'; ++c) add(std::string(1, c), kNormal);
    return v;
  }();
  return v;
}

class Writer {
 public:
  explicit Writer(const std::filesystem::path& file) : out_(file, std::ios::binary) {
    if (!out_) throw std::runtime_error("cannot write " + file.string());
  }
  void bytes(const void* p, std::size_t n) {
    out_.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
    pos_ += n;
  }
  template <typename T>
  void num(T v) {  // the format is little-endian, like this machine
    bytes(&v, sizeof v);
  }
  void str(const std::string& s) {
    num<std::uint64_t>(s.size());
    bytes(s.data(), s.size());
  }
  void pad() {
    static const char zeros[kAlignment] = {};
    bytes(zeros, (kAlignment - pos_ % kAlignment) % kAlignment);
  }
  void finish() {
    out_.flush();
    if (!out_) throw std::runtime_error("writing the model failed");
  }

 private:
  std::ofstream out_;
  std::uint64_t pos_ = 0;
};

struct Tensor {
  std::string name;
  std::vector<std::uint64_t> dims;  // innermost first, as the format stores them
  std::vector<float> data;
};

}  // namespace

const std::vector<std::string>& tiny_gguf_vocabulary() { return vocab().tokens; }

void write_tiny_gguf(const std::filesystem::path& file, const TinyGgufOptions& options) {
  const Vocab& v = vocab();
  const std::uint64_t n_vocab = v.tokens.size();
  std::optional<std::size_t> favourite;
  if (options.favourite_token) {
    auto it = std::find(v.tokens.begin(), v.tokens.end(), *options.favourite_token);
    if (it == v.tokens.end())
      throw std::runtime_error("not in the tiny vocabulary: " + *options.favourite_token);
    favourite = static_cast<std::size_t>(it - v.tokens.begin());
  }

  std::mt19937_64 rng(options.seed);
  std::normal_distribution<float> small(0.0f, 0.02f);
  auto random = [&](std::string name, std::vector<std::uint64_t> dims, float scale = 1.0f) {
    std::uint64_t n = 1;
    for (auto d : dims) n *= d;
    Tensor t{std::move(name), std::move(dims), std::vector<float>(n)};
    for (auto& x : t.data) x = small(rng) * scale;
    return t;
  };
  auto ones = [](std::string name, std::uint64_t n) {
    return Tensor{std::move(name), {n}, std::vector<float>(n, 1.0f)};
  };

  std::vector<Tensor> tensors;
  // Every embedding shares a strong first component; the layers are too weak to disturb it,
  // so the final hidden state always points the same way and the output row that weighs that
  // component most wins.
  Tensor embd = random("token_embd.weight", {kEmbd, n_vocab});
  for (std::uint64_t t = 0; t < n_vocab; ++t) embd.data[t * kEmbd] = 1.0f;
  tensors.push_back(std::move(embd));
  tensors.push_back(ones("output_norm.weight", kEmbd));
  Tensor output = random("output.weight", {kEmbd, n_vocab}, 50.0f);
  if (favourite) output.data[*favourite * kEmbd] = 10.0f;
  tensors.push_back(std::move(output));
  for (std::uint32_t l = 0; l < kLayers; ++l) {
    const std::string p = fmt::format("blk.{}.", l);
    tensors.push_back(ones(p + "attn_norm.weight", kEmbd));
    tensors.push_back(random(p + "attn_q.weight", {kEmbd, kEmbd}));
    tensors.push_back(random(p + "attn_k.weight", {kEmbd, kEmbd}));
    tensors.push_back(random(p + "attn_v.weight", {kEmbd, kEmbd}));
    tensors.push_back(random(p + "attn_output.weight", {kEmbd, kEmbd}));
    tensors.push_back(ones(p + "ffn_norm.weight", kEmbd));
    tensors.push_back(random(p + "ffn_gate.weight", {kEmbd, kFeedForward}));
    tensors.push_back(random(p + "ffn_up.weight", {kEmbd, kFeedForward}));
    tensors.push_back(random(p + "ffn_down.weight", {kFeedForward, kEmbd}));
  }

  Writer w(file);
  w.bytes("GGUF", 4);
  w.num<std::uint32_t>(3);
  w.num<std::uint64_t>(tensors.size());
  w.num<std::uint64_t>(17);  // key-value pairs below

  auto key = [&](const std::string& k, std::uint32_t type) {
    w.str(k);
    w.num(type);
  };
  auto u32 = [&](const std::string& k, std::uint32_t value) {
    key(k, kU32);
    w.num(value);
  };
  key("general.architecture", kString);
  w.str("llama");
  key("general.name", kString);
  w.str("quorix tiny test model");
  u32("llama.context_length", options.context_length);
  u32("llama.embedding_length", kEmbd);
  u32("llama.block_count", kLayers);
  u32("llama.feed_forward_length", kFeedForward);
  u32("llama.attention.head_count", kHeads);
  u32("llama.attention.head_count_kv", kHeads);
  key("llama.attention.layer_norm_rms_epsilon", kF32);
  w.num(1e-5f);
  key("tokenizer.ggml.model", kString);
  w.str("llama");
  key("tokenizer.ggml.tokens", kArray);
  w.num(kString);
  w.num<std::uint64_t>(n_vocab);
  for (const auto& t : v.tokens) w.str(t);
  key("tokenizer.ggml.scores", kArray);
  w.num(kF32);
  w.num<std::uint64_t>(n_vocab);
  for (std::uint64_t i = 0; i < n_vocab; ++i) w.num(-static_cast<float>(i));
  key("tokenizer.ggml.token_type", kArray);
  w.num(kI32);
  w.num<std::uint64_t>(n_vocab);
  for (auto kind : v.kinds) w.num(kind);
  u32("tokenizer.ggml.bos_token_id", 1);
  u32("tokenizer.ggml.eos_token_id", 2);
  u32("tokenizer.ggml.unknown_token_id", 0);
  key("tokenizer.ggml.add_bos_token", kBool);
  w.num<std::uint8_t>(1);

  std::uint64_t offset = 0;
  for (const auto& t : tensors) {
    w.str(t.name);
    w.num<std::uint32_t>(t.dims.size());
    for (auto d : t.dims) w.num(d);
    w.num(kTensorF32);
    w.num(offset);
    offset += (t.data.size() * sizeof(float) + kAlignment - 1) / kAlignment * kAlignment;
  }
  w.pad();
  for (const auto& t : tensors) {
    w.bytes(t.data.data(), t.data.size() * sizeof(float));
    w.pad();
  }
  w.finish();
}

}  // namespace quorix_test
