#include "core/prompts/render.hpp"

#include <algorithm>
#include <bitset>
#include <unordered_set>
#include <utility>

#include "core/prompts/prompts.hpp"
#include "core/text/unicode.hpp"
#include "core/text/utf8.hpp"
#include "core/text/words.hpp"

namespace quorix_core::prompts {

namespace {

constexpr std::size_t kEditQuoteChars = 80;

constexpr std::string_view kAsrText = "{{asr_text}}";
constexpr std::string_view kDictionaryEntries = "{{dictionary_entries}}";
constexpr std::string_view kContext = "{{context}}";
constexpr std::string_view kRecentHistory = "{{recent_history}}";
constexpr std::string_view kUserEditHistory = "{{user_edit_history}}";
constexpr std::string_view kTargetLanguage = "{{target_language}}";

struct Substitution {
  std::string_view placeholder;
  std::string_view value;
};

// Every placeholder of `subs` in the template replaced by its value in a single left-to-right
// pass: inserted values are never scanned again, so user text cannot expand a placeholder.
std::string substitute(std::string_view templ, std::initializer_list<Substitution> subs) {
  std::string out;
  out.reserve(templ.size());
  std::size_t done = 0;
  for (std::size_t at = templ.find("{{"); at != std::string_view::npos; at = templ.find("{{", at)) {
    const auto hit = std::ranges::find_if(
        subs, [&](const Substitution& s) { return templ.substr(at).starts_with(s.placeholder); });
    if (hit == subs.end()) {
      ++at;  // "{{{x}}" may still hold a placeholder one byte on
      continue;
    }
    out.append(templ.substr(done, at - done));
    out.append(hit->value);
    at += hit->placeholder.size();
    done = at;
  }
  out.append(templ.substr(done));
  return out;
}

std::string join(std::span<const std::string> parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string_view value_or_empty(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view();
}

// The distinct characters of a text, ASCII in a bitmap since most dictations are mostly ASCII
// or mostly CJK.
class CharSet {
 public:
  explicit CharSet(std::string_view text) {
    for (char32_t c : text::code_points(text)) {
      if (c < 0x80)
        ascii_.set(c);
      else
        other_.insert(c);
    }
  }
  bool contains(char32_t c) const { return c < 0x80 ? ascii_.test(c) : other_.contains(c); }

 private:
  std::bitset<0x80> ascii_;
  std::unordered_set<char32_t> other_;
};

// A term's lower case as text::to_lower gives it, and the number of its characters found in
// the text, in one decoding pass. ASCII and the CJK, kana and Hangul blocks (no case), nearly
// all of a dictionary, are lower-cased here character by character; a term with any other
// character goes through the case mapper and is decoded once more from its result.
std::size_t score_characters(std::string_view word, const CharSet& text_chars, std::string& lower) {
  lower.clear();
  std::size_t score = 0;
  for (auto it = text::CodePointIterator(word, 0), end = text::CodePointIterator(word, word.size());
       it != end; ++it) {
    const char32_t c = *it;
    if (c < 0x80) {
      const char32_t folded = (c >= U'A' && c <= U'Z') ? c - U'A' + U'a' : c;
      lower += static_cast<char>(folded);
      if (text_chars.contains(folded)) ++score;
    } else if (it.valid() && ((c >= 0x3000 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
                              (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3))) {
      lower.append(word.substr(it.offset(), it.length()));
      if (text_chars.contains(c)) ++score;
    } else {
      lower = text::to_lower(word);
      score = 0;
      for (char32_t l : text::code_points(lower))
        if (text_chars.contains(l)) ++score;
      return score;
    }
  }
  return score;
}

}  // namespace

std::string default_system_prompt_local(const Prompts& set) {
  const std::string_view local = text::trim(set.system_prompt_local);
  return std::string(local.empty() ? text::trim(set.system_prompt) : local);
}

std::string default_translation_system_prompt(const Prompts& set) {
  return std::string(text::trim(set.translation_system_prompt));
}

std::string render_user_prompt(std::string_view templ, std::string_view asr_text,
                               std::span<const std::string> dictionary_entries,
                               const UserPromptExtras& extras) {
  std::string dictionary;
  if (!dictionary_entries.empty()) {
    // A template with its own heading gets the bare entries.
    if (templ.find("User dictionary") == std::string_view::npos)
      dictionary =
          "## User Dictionary (use ONLY to correct phonetically similar misrecognitions; do not force-fit)\n";
    dictionary += join(dictionary_entries, "\n");
  }
  const std::string_view context = value_or_empty(extras.context);
  const std::string_view recent = value_or_empty(extras.recent_history);
  const std::string_view edits = value_or_empty(extras.user_edit_history);

  std::string out = substitute(templ, {{kAsrText, asr_text},
                                       {kDictionaryEntries, dictionary},
                                       {kContext, context},
                                       {kRecentHistory, recent},
                                       {kUserEditHistory, edits}});

  // Texts the template has no place for still reach the model, after everything else.
  std::vector<std::string> unplaced;
  for (const auto& [placeholder, value] :
       {std::pair{kContext, context}, std::pair{kRecentHistory, recent}, std::pair{kUserEditHistory, edits}})
    if (!value.empty() && templ.find(placeholder) == std::string_view::npos) unplaced.emplace_back(value);
  if (!unplaced.empty()) out += "\n\n" + join(unplaced, "\n\n");
  return out;
}

std::string render_user_edit_history(std::span<const history::UserEditPair> edits) {
  if (edits.empty()) return {};
  std::string out = "## User Corrections (apply only when the ASR text contains a similar error)";
  for (const auto& pair : edits) {
    out += "\n- \"";
    out += util::truncate_chars(pair.refined_text, kEditQuoteChars);
    out += "\" → \"";
    out += util::truncate_chars(pair.edited_text, kEditQuoteChars);
    out += '"';
  }
  return out;
}

std::string render_translation_prompt(std::string_view templ, std::string_view asr_text,
                                      std::string_view target_language,
                                      std::span<const std::string> dictionary_entries) {
  std::string dictionary;
  if (!dictionary_entries.empty())
    dictionary =
        "\nUser dictionary (spelling reference only — use ONLY to correct misrecognized words, never "
        "replace valid words):\n" +
        join(dictionary_entries, "\n");
  return substitute(
      templ, {{kAsrText, asr_text}, {kTargetLanguage, target_language}, {kDictionaryEntries, dictionary}});
}

bool places_dictionary(std::string_view templ) {
  return templ.find(kDictionaryEntries) != std::string_view::npos;
}

std::vector<std::string> filter_dictionary_candidates(std::span<const std::string> words,
                                                      std::string_view text, std::uint64_t limit) {
  if (limit == 0 || words.size() <= limit) return {words.begin(), words.end()};

  const std::string lower_text = text::to_lower(text);
  const CharSet text_chars(lower_text);

  std::vector<std::pair<std::size_t, std::size_t>> scored;  // (score, index in words)
  scored.reserve(words.size());
  std::string lower_word;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::size_t score = score_characters(words[i], text_chars, lower_word);
    if (lower_text.find(lower_word) != std::string::npos || lower_word.find(lower_text) != std::string::npos)
      score += 10 * words[i].size();
    scored.emplace_back(score, i);
  }
  std::ranges::stable_sort(scored, [](const auto& a, const auto& b) { return a.first > b.first; });

  std::vector<std::string> out;
  out.reserve(limit);
  for (std::size_t i = 0; i < limit; ++i) out.push_back(words[scored[i].second]);
  return out;
}

}  // namespace quorix_core::prompts
