#pragma once
// The `context` section: whether the captured application context and the user's recent
// corrections refine a dictation.
#include <cstdint>
#include <string>
#include <vector>

#include "core/serde/record.hpp"

namespace quorix_core::config {

struct ContextSection {
  // Render the captured context into the correction prompt (it is captured either way).
  bool enabled = true;
  // Kept for the front-end; no back-end operation reads it.
  std::uint64_t max_visible_chars = 10000;
  // Kept for the front-end; no back-end operation reads it.
  std::vector<std::string> blacklist;
  // Put the user's recent corrections into the prompt; effective only while `enabled`.
  bool history_context = true;
  // Kept for the front-end; no back-end operation reads it.
  std::uint64_t history_context_entries = 5;

  bool operator==(const ContextSection&) const = default;
};
QUORIX_RECORD_DEFAULTS(ContextSection, enabled, max_visible_chars, blacklist, history_context,
                       history_context_entries)

}  // namespace quorix_core::config
