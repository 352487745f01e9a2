#pragma once
// Filling the prompt set's templates: the correction and translation user messages, the block
// of the user's recent corrections, the default system messages, and the choice of dictionary
// words worth a place in a prompt. Pure functions; none can fail.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/history/record.hpp"
#include "core/prompts/prompts.hpp"

namespace quorix_core::prompts {

// The on-device model's system message; the remote one's when the set has none of its own.
std::string default_system_prompt_local(const Prompts& set = prompts());
// The translation system message, still holding "{{target_language}}" for the caller.
std::string default_translation_system_prompt(const Prompts& set = prompts());

// Optional texts of the correction user message; absent and empty both mean nothing.
struct UserPromptExtras {
  std::optional<std::string> context = std::nullopt;
  std::optional<std::string> recent_history = std::nullopt;
  std::optional<std::string> user_edit_history = std::nullopt;
};

// The correction user message. Placeholders are filled in one pass over the template, so a
// dictated or captured text that itself reads "{{context}}" stays as it is. A non-empty extra
// whose placeholder the template lacks is appended after a blank line.
std::string render_user_prompt(std::string_view templ, std::string_view asr_text,
                               std::span<const std::string> dictionary_entries,
                               const UserPromptExtras& extras = {});

// The corrections block: a heading and one line per pair, each text cut to 80 characters;
// empty for no pairs.
std::string render_user_edit_history(std::span<const history::UserEditPair> edits);

// The translation user message; nothing is appended, whatever the template lacks.
std::string render_translation_prompt(std::string_view templ, std::string_view asr_text,
                                      std::string_view target_language,
                                      std::span<const std::string> dictionary_entries);

// At most `limit` words (all of them, in order, when the limit is 0 or not exceeded), the ones
// sharing most characters with the recognised text first; a word found inside the text, or
// holding the whole text, scores ten times its byte length on top. Equal scores keep the
// dictionary's order.
// Whether a template has a place for the dictionary words; without one they never reach the model.
bool places_dictionary(std::string_view templ);

std::vector<std::string> filter_dictionary_candidates(std::span<const std::string> words,
                                                      std::string_view text, std::uint64_t limit);

}  // namespace quorix_core::prompts
