#pragma once
// An edit script between two sequences of characters, by Myers' O(ND) algorithm in its
// linear-space form (the middle snake, divide and conquer). Which of several equally short
// scripts comes out is fixed by this code, so callers that count what was inserted and deleted
// get the same answer every time.
//
// The search costs about (N + M) x D steps, D being the number of edits: a field retyped from
// scratch would take tens of milliseconds on the thread that watches the user type. Past
// `work_limit` steps the parts not yet compared are scripted as deleted and inserted whole:
// still a correct script, no longer the shortest, and only for edits far beyond a correction.
// The limit is counted in steps, not time, so the answer does not depend on the machine.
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

// Under a millisecond of search; a hundred scattered fixes in a 2,000-character field still
// get the shortest script.
inline constexpr std::size_t kDiffWorkLimit = 250'000;

std::vector<DiffRun> myers_diff(std::span<const char32_t> old_seq, std::span<const char32_t> new_seq,
                                std::size_t work_limit = kDiffWorkLimit);

}  // namespace quorix_core::edit
