// The character diff behind edit analysis: every script must turn the old text into the new
// one and be as short as possible.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/edit/myers_diff.hpp"

using namespace quorix_core::edit;
using namespace std::string_view_literals;

namespace {

std::u32string apply(const std::u32string& a, const std::u32string& b, const std::vector<DiffRun>& runs) {
  std::u32string out;
  std::size_t ai = 0, bi = 0;
  for (const auto& r : runs) {
    EXPECT_GT(r.length, 0u);
    EXPECT_EQ(r.old_index, ai);
    EXPECT_EQ(r.new_index, bi);
    switch (r.op) {
      case DiffOp::Equal:
        EXPECT_EQ(a.substr(ai, r.length), b.substr(bi, r.length));
        out += a.substr(ai, r.length);
        ai += r.length;
        bi += r.length;
        break;
      case DiffOp::Delete:
        ai += r.length;
        break;
      case DiffOp::Insert:
        out += b.substr(bi, r.length);
        bi += r.length;
        break;
    }
  }
  EXPECT_EQ(ai, a.size());
  EXPECT_EQ(bi, b.size());
  return out;
}

std::size_t edits(const std::vector<DiffRun>& runs) {
  std::size_t n = 0;
  for (const auto& r : runs)
    if (r.op != DiffOp::Equal) n += r.length;
  return n;
}

// The fewest inserted plus deleted characters, by the textbook table of common subsequences.
std::size_t shortest(const std::u32string& a, const std::u32string& b) {
  std::vector<std::vector<std::size_t>> lcs(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j)
      lcs[i][j] = a[i - 1] == b[j - 1] ? lcs[i - 1][j - 1] + 1 : std::max(lcs[i - 1][j], lcs[i][j - 1]);
  return a.size() + b.size() - 2 * lcs[a.size()][b.size()];
}

TEST(MyersDiff, ScriptsWithOneAnswer) {
  const struct {
    const char* label;
    std::u32string a, b;
    std::vector<DiffRun> want;
  } cases[] = {
      {"both empty", U"", U"", {}},
      {"equal", U"abc", U"abc", {{DiffOp::Equal, 0, 0, 3}}},
      {"all inserted", U"", U"xy", {{DiffOp::Insert, 0, 0, 2}}},
      {"all deleted", U"xy", U"", {{DiffOp::Delete, 0, 0, 2}}},
      {"one inserted inside",
       U"abc",
       U"abXc",
       {{DiffOp::Equal, 0, 0, 2}, {DiffOp::Insert, 2, 2, 1}, {DiffOp::Equal, 2, 3, 1}}},
      {"tail cut", U"hello world", U"hello", {{DiffOp::Equal, 0, 0, 5}, {DiffOp::Delete, 5, 5, 6}}},
      {"a deletion and a later insertion",
       U"abcdef",
       U"abdeYf",
       {{DiffOp::Equal, 0, 0, 2},
        {DiffOp::Delete, 2, 2, 1},
        {DiffOp::Equal, 3, 2, 2},
        {DiffOp::Insert, 5, 4, 1},
        {DiffOp::Equal, 5, 5, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(myers_diff(c.a, c.b), c.want);
  }
}

TEST(MyersDiff, RandomPairsGetAValidShortestScript) {
  std::mt19937 rng(20261217);
  for (int round = 0; round < 600; ++round) {
    // Small alphabets make long common runs and many equally short scripts.
    const char32_t alphabet = U'a' + static_cast<char32_t>(1 + round % 4);
    auto make = [&](std::size_t n) {
      std::u32string s;
      for (std::size_t i = 0; i < n; ++i) s += static_cast<char32_t>(U'a' + rng() % (alphabet - U'a' + 1));
      return s;
    };
    const std::u32string a = make(rng() % 40);
    std::u32string b = round % 2 ? make(rng() % 40) : a;
    if (round % 2 == 0)  // a few edits to a copy: the common case of a user's fix
      for (int e = 0; e < 3 && !b.empty(); ++e) b[rng() % b.size()] = U'z';
    SCOPED_TRACE(round);
    const auto runs = myers_diff(a, b);
    EXPECT_EQ(apply(a, b, runs), b);
    EXPECT_EQ(edits(runs), shortest(a, b));
  }
}

// The work limit only ever cuts what no correction reaches: fixes in a long field get the
// script an unlimited search gives, and a field typed over from scratch still gets a script
// that turns one text into the other.
TEST(MyersDiff, TheWorkLimitLeavesCorrectionsExactAndRetypingCorrect) {
  std::u32string field;
  while (field.size() < 2000) field += U"今天下午三点和团队开会 meeting about the release plan, ";
  field.resize(2000);
  std::mt19937 rng(49);
  const auto edited = [&](int fixes) {
    std::u32string b = field;
    for (int i = 0; i < fixes; ++i) {
      const std::size_t at = rng() % (b.size() - 8);
      b.replace(at, rng() % 6, U"改正 fix"sv.substr(0, rng() % 7));
    }
    return b;
  };
  std::u32string retyped;
  while (retyped.size() < field.size()) retyped += U"completely different words typed over it ";
  const struct {
    const char* label;
    std::u32string b;
    bool exact;
  } cases[] = {
      {"one fix", edited(1), true},
      {"twenty fixes", edited(20), true},
      {"a hundred fixes", edited(100), true},
      {"typed over", retyped, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto limited = myers_diff(field, c.b);
    EXPECT_EQ(apply(field, c.b, limited), c.b);
    if (c.exact) {
      EXPECT_EQ(limited, myers_diff(field, c.b, SIZE_MAX));
    } else {
      EXPECT_GE(edits(limited), edits(myers_diff(field, c.b, SIZE_MAX)));
    }
  }
}

}  // namespace
