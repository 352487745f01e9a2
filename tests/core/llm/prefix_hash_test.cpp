#include "core/llm/prefix_hash.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace llm = quorix_core::llm;

TEST(PrefixHash, MatchesSipHash13WithZeroKeysOverTextAndTerminator) {
  // Reference values from an independent SipHash-1-3 implementation (keys zero) over the text
  // followed by 0xFF; the lengths put the terminator inside, at the end of, and just past an
  // 8-byte block.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"", 3476900567878811119ULL},
      {"hello", 16156531084128653017ULL},
      {"abcdefg", 2492161047327640297ULL},
      {"abcdefgh", 6689927370435554326ULL},
      {"0123456789abcde", 9404616960125716016ULL},
      {"<|im_start|>system\nFix typos.<|im_end|>\n<|im_start|>user\n", 16829034001813762127ULL},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(llm::prefix_hash(text), expected) << text;
}

}  // namespace
