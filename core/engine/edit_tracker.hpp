#pragma once
// Turning a user's fix of inserted text into something to learn: the language-model request
// that classifies the edit and extracts terms, and the readers of the model's reply, which is
// not always clean JSON.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorix_core::edit_tracker {

struct LlmExtractedTerm {
  std::string term;                     // the correct word as the user wrote it
  std::optional<std::string> original;  // the wrong word in the AI output
  std::string kind = "dictionary";      // "dictionary" or "preference"
  bool operator==(const LlmExtractedTerm&) const = default;
};

struct EditAnalysisResponse {
  bool is_valid_correction = true;
  std::vector<LlmExtractedTerm> terms;
};

std::string default_kind();

// (system message, user message) for classifying an edit of `ai_output` into `edited`.
std::pair<std::string, std::string> build_edit_analysis_prompt(std::string_view ai_output,
                                                               std::string_view edited,
                                                               std::string_view app_name);

// The terms of a reply: a JSON array, the array inside a ``` fence, or the span from the first
// "[" to the last "]". Never fails: an unreadable reply gives no terms.
std::vector<LlmExtractedTerm> parse_llm_extraction(std::string_view reply);

// The terms and the verdict of a reply object; falls back to the terms reader.
std::pair<std::vector<LlmExtractedTerm>, bool> parse_edit_analysis(std::string_view reply);

}  // namespace quorix_core::edit_tracker
