#pragma once
// Writes a tiny GGUF language model that llama.cpp loads and runs: the llama architecture with
// two small layers of random weights and a sentencepiece-style vocabulary of a few words, the
// ChatML markers as control tokens, end-of-sequence, and the 256 byte tokens the tokenizer
// falls back on. Its answers are nonsense, but they are produced by the real library.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorix_test {

struct TinyGgufOptions {
  std::uint32_t context_length = 4096;
  std::uint64_t seed = 1;
  // When set, the model answers this vocabulary entry after any input, by an overwhelming
  // margin, so a test can know what the library will generate ("▁hello" gives " hello").
  std::optional<std::string> favourite_token;
};

// The vocabulary in id order ("<unk>", "<s>", "</s>", "<|im_start|>", "<|im_end|>", ...).
const std::vector<std::string>& tiny_gguf_vocabulary();

// Throws std::runtime_error when the file cannot be written or the favourite is not in the
// vocabulary.
void write_tiny_gguf(const std::filesystem::path& file, const TinyGgufOptions& options = {});

}  // namespace quorix_test
