#pragma once
// A minimal edit script between two sequences of characters, by Myers' O(ND) algorithm in its
// linear-space form (the middle snake, divide and conquer), without a time limit. Which of
// several equally short scripts comes out is fixed by this code, so callers that count what
// was inserted and deleted get the same answer every time.
#include <cstddef>
#include <span>
#include <vector>

namespace quorix_core::edit {

enum class DiffOp { Equal, Delete, Insert };

// `length` elements starting at `old_index` of the old sequence (Equal, Delete) and at
// `new_index` of the new one (Equal, Insert). Runs come in sequence order; neighbouring runs
// of the same kind are merged.
struct DiffRun {
  DiffOp op;
  std::size_t old_index;
  std::size_t new_index;
  std::size_t length;
  bool operator==(const DiffRun&) const = default;
};

std::vector<DiffRun> myers_diff(std::span<const char32_t> old_seq, std::span<const char32_t> new_seq);

}  // namespace quorix_core::edit
