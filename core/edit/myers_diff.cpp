#include "core/edit/myers_diff.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace quorix_core::edit {

namespace {

using Index = std::ptrdiff_t;

class Differ {
 public:
  Differ(std::span<const char32_t> a, std::span<const char32_t> b, std::size_t work_limit)
      : a_(a), b_(b), work_left_(work_limit) {
    // One pair of frontier arrays, sized for the whole problem, serves every sub-problem:
    // each is used only before its call divides further.
    const std::size_t width = 2 * ((a.size() + b.size() + 1) / 2) + 2;
    forward_.resize(width);
    backward_.resize(width);
  }

  std::vector<DiffRun> run() {
    conquer(0, a_.size(), 0, b_.size());
    return std::move(runs_);
  }

 private:
  void emit(DiffOp op, std::size_t old_index, std::size_t new_index, std::size_t length) {
    if (length == 0) return;
    if (!runs_.empty() && runs_.back().op == op) {
      runs_.back().length += length;
      return;
    }
    runs_.push_back({op, old_index, new_index, length});
  }

  // The script for a_[a0, a1) against b_[b0, b1).
  void conquer(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
    std::size_t prefix = 0;
    while (a0 + prefix < a1 && b0 + prefix < b1 && a_[a0 + prefix] == b_[b0 + prefix]) ++prefix;
    emit(DiffOp::Equal, a0, b0, prefix);
    a0 += prefix;
    b0 += prefix;
    std::size_t suffix = 0;
    while (a1 - suffix > a0 && b1 - suffix > b0 && a_[a1 - suffix - 1] == b_[b1 - suffix - 1]) ++suffix;
    a1 -= suffix;
    b1 -= suffix;

    if (a0 == a1) {
      emit(DiffOp::Insert, a0, b0, b1 - b0);
    } else if (b0 == b1) {
      emit(DiffOp::Delete, a0, b0, a1 - a0);
    } else if (auto split = middle_snake(a0, a1, b0, b1)) {
      conquer(a0, split->first, b0, split->second);
      conquer(split->first, a1, split->second, b1);
    } else {
      emit(DiffOp::Delete, a0, b0, a1 - a0);
      emit(DiffOp::Insert, a1, b0, b1 - b0);
    }
    emit(DiffOp::Equal, a1, b1, suffix);
  }

  // A point on a shortest path through the box, where the forward search from its top-left
  // corner and the backward search from its bottom-right corner meet; both halves of the box
  // then need at most half the edits. Diagonals whose frontier has left the box are dropped.
  std::optional<std::pair<std::size_t, std::size_t>> middle_snake(std::size_t a0, std::size_t a1,
                                                                  std::size_t b0, std::size_t b1) {
    const Index n = static_cast<Index>(a1 - a0);
    const Index m = static_cast<Index>(b1 - b0);
    const Index max_d = (n + m + 1) / 2;
    const Index offset = max_d;
    const Index width = 2 * max_d;
    std::fill(forward_.begin(), forward_.begin() + width + 2, -1);
    std::fill(backward_.begin(), backward_.begin() + width + 2, -1);
    forward_[offset + 1] = 0;
    backward_[offset + 1] = 0;
    const Index delta = n - m;
    const bool odd = (delta % 2) != 0;
    Index f_start = 0, f_end = 0, b_start = 0, b_end = 0;

    const auto a = [&](Index i) { return a_[a0 + static_cast<std::size_t>(i)]; };
    const auto b = [&](Index i) { return b_[b0 + static_cast<std::size_t>(i)]; };

    for (Index d = 0; d < max_d; ++d) {
      // Both frontiers of this round visit up to 2 (d + 1) diagonals.
      const auto round = static_cast<std::size_t>(2 * (d + 1));
      if (work_left_ < round) {
        work_left_ = 0;
        return std::nullopt;
      }
      work_left_ -= round;
      for (Index k = -d + f_start; k <= d - f_end; k += 2) {
        const Index at = offset + k;
        Index x = (k == -d || (k != d && forward_[at - 1] < forward_[at + 1])) ? forward_[at + 1]
                                                                               : forward_[at - 1] + 1;
        Index y = x - k;
        while (x < n && y < m && a(x) == b(y)) ++x, ++y;
        forward_[at] = x;
        if (x > n) {
          f_end += 2;
        } else if (y > m) {
          f_start += 2;
        } else if (odd) {
          const Index other = offset + delta - k;
          if (other >= 0 && other < width && backward_[other] != -1 && x >= n - backward_[other])
            return std::pair{a0 + static_cast<std::size_t>(x), b0 + static_cast<std::size_t>(y)};
        }
      }
      for (Index k = -d + b_start; k <= d - b_end; k += 2) {
        const Index at = offset + k;
        Index x = (k == -d || (k != d && backward_[at - 1] < backward_[at + 1])) ? backward_[at + 1]
                                                                                 : backward_[at - 1] + 1;
        Index y = x - k;
        while (x < n && y < m && a(n - x - 1) == b(m - y - 1)) ++x, ++y;
        backward_[at] = x;
        if (x > n) {
          b_end += 2;
        } else if (y > m) {
          b_start += 2;
        } else if (!odd) {
          const Index other = offset + delta - k;
          if (other >= 0 && other < width && forward_[other] != -1) {
            const Index fx = forward_[other];
            const Index fy = fx - (other - offset);
            if (fx >= n - x)
              return std::pair{a0 + static_cast<std::size_t>(fx), b0 + static_cast<std::size_t>(fy)};
          }
        }
      }
    }
    return std::nullopt;
  }

  std::span<const char32_t> a_;
  std::span<const char32_t> b_;
  std::vector<Index> forward_;
  std::vector<Index> backward_;
  std::vector<DiffRun> runs_;
  std::size_t work_left_;
};

}  // namespace

std::vector<DiffRun> myers_diff(std::span<const char32_t> old_seq, std::span<const char32_t> new_seq,
                                std::size_t work_limit) {
  return Differ(old_seq, new_seq, work_limit).run();
}

}  // namespace quorix_core::edit
