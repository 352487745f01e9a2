#pragma once
// The user's own regular-expression rules, applied to the recognised text of a dictation
// before it is refined and inserted.
#include <string>
#include <string_view>
#include <vector>

#include "core/serde/record.hpp"

namespace quorix_core::text_normalization {

// Both keys are required: a rule without a pattern or a replacement makes the whole
// configuration unreadable instead of silently deleting text.
struct TextNormalizationRule {
  std::string pattern;
  std::string replacement;
  bool operator==(const TextNormalizationRule&) const = default;
};
QUORIX_RECORD(TextNormalizationRule, pattern, replacement)

// The configuration section `text_normalization`.
struct TextNormalizationSection {
  bool enabled = false;
  std::vector<TextNormalizationRule> rules;
  bool operator==(const TextNormalizationSection&) const = default;
};
QUORIX_RECORD_DEFAULTS(TextNormalizationSection, enabled, rules)

// Applies the rules in order, each to the previous one's output. A pattern that does not
// compile skips that rule (with a warning) and the others still apply. Never fails.
//
// Patterns use the common Perl-style syntax without look-around or back-references; \d, \s
// and \w match digits, white space and word characters of every script, and named groups
// may be written (?<name>...) or (?P<name>...). In the replacement "$1", "${1}", "$name" and
// "${name}" insert a group's text (nothing for an unknown group), "$$" inserts "$"; a name
// runs as long as letters, digits and "_" follow, so "$1a" names the group "1a".
std::string apply(const TextNormalizationSection& section, std::string_view text);

// Rewrites a pattern into the dialect of the matcher underneath (Unicode \d \s \w, the
// (?<name>) group form). Exposed for tests.
std::string to_engine_pattern(std::string_view pattern);

}  // namespace quorix_core::text_normalization
