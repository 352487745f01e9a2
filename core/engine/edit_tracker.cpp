#include "core/engine/edit_tracker.hpp"

#include "core/prompts/prompts.hpp"
#include "core/serde/serde.hpp"
#include "core/text/unicode.hpp"
#include "core/text/words.hpp"

namespace quorix_core::edit_tracker {

constexpr auto serde_record(serde::tag<LlmExtractedTerm>) {
  using namespace serde;
  return record<LlmExtractedTerm>("LlmExtractedTerm", RecordOptions{}, field("term", &LlmExtractedTerm::term),
                                  field("original", &LlmExtractedTerm::original),
                                  field("kind", &LlmExtractedTerm::kind).or_default());
}

constexpr auto serde_record(serde::tag<EditAnalysisResponse>) {
  using namespace serde;
  return record<EditAnalysisResponse>(
      "EditAnalysisResponse", RecordOptions{},
      field("is_valid_correction", &EditAnalysisResponse::is_valid_correction).or_default(),
      field("terms", &EditAnalysisResponse::terms).or_default());
}

namespace {

constexpr std::size_t kMaxQuotedChars = 500;

constexpr std::string_view kInstructions = R"(Return a JSON object:
{"is_valid_correction":true,"terms":[{"term":"虚拟币","original":"虚笔","kind":"dictionary"}]}

Field meanings:
- term: the correct word from user's edited text
- original: the wrong word from AI output
- kind: "dictionary" or "preference"

is_valid_correction = false if:
- The edited text is completely unrelated to the original (user deleted and typed something new)
- The edited text is accidental keyboard input (random characters, vim commands like yy/dd, shell commands)
- The edited text is a different task entirely, not a correction of the AI output

terms rules:
- "dictionary": proper nouns, technical terms, names, abbreviations worth remembering
- "preference": style choices (e.g. user prefers "ML" over "机器学习")
- Only include meaningful terminology corrections, not punctuation or spacing
- Return empty array if no terms to extract or if is_valid_correction is false)";

template <typename T>
std::optional<T> read(std::string_view text) {
  auto value = serde::from_json<T>(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The span from the first `open` to the last `close`, both included, when the first comes first.
std::optional<std::string_view> span_between(std::string_view text, char open, char close) {
  auto first = text.find(open);
  auto last = text.rfind(close);
  if (first == std::string_view::npos || last == std::string_view::npos || first >= last) return std::nullopt;
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string default_kind() { return "dictionary"; }

std::pair<std::string, std::string> build_edit_analysis_prompt(std::string_view ai_output,
                                                               std::string_view edited,
                                                               std::string_view app_name) {
  std::string system(text::trim(prompts::prompts().edit_analysis_system_prompt));
  std::string user;
  user += "AI output: \"" + util::truncate_chars(ai_output, kMaxQuotedChars) + "\"\n";
  user += "User edited to: \"" + util::truncate_chars(edited, kMaxQuotedChars) + "\"\n";
  user += "App: ";
  user += app_name;
  user += "\n\n";
  user += kInstructions;
  return {std::move(system), std::move(user)};
}

std::vector<LlmExtractedTerm> parse_llm_extraction(std::string_view reply) {
  using Terms = std::vector<LlmExtractedTerm>;
  const std::string_view text = text::trim(reply);
  if (auto terms = read<Terms>(text)) return *terms;
  if (auto open = text.find("```"); open != std::string_view::npos) {
    auto close = text.find("```", open + 3);
    if (close != std::string_view::npos) {
      std::string_view inner = text.substr(open + 3, close - open - 3);
      if (inner.size() > 3 && inner.starts_with("json")) inner.remove_prefix(4);
      if (auto terms = read<Terms>(text::trim(inner))) return *terms;
    }
  }
  if (auto span = span_between(text, '[', ']'))
    if (auto terms = read<Terms>(*span)) return *terms;
  return {};
}

std::pair<std::vector<LlmExtractedTerm>, bool> parse_edit_analysis(std::string_view reply) {
  const std::string_view text = text::trim(reply);
  if (auto r = read<EditAnalysisResponse>(text)) return {std::move(r->terms), r->is_valid_correction};
  if (auto span = span_between(text, '{', '}'))
    if (auto r = read<EditAnalysisResponse>(*span)) return {std::move(r->terms), r->is_valid_correction};
  auto terms = parse_llm_extraction(reply);
  const bool valid = !terms.empty();
  return {std::move(terms), valid};
}

}  // namespace quorix_core::edit_tracker
