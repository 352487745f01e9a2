#include "core/text/normalization.hpp"

#include <optional>

#include <re2/re2.h>

#include "core/runtime/logging.hpp"
#include "core/text/utf8.hpp"

namespace quorix_core::text_normalization {
namespace {

namespace log = runtime::log;
constexpr std::string_view kNormalizationLog = "quorix_core::text_normalization";

// The matcher's own \d, \s and \w are ASCII-only; users write rules for text of any script,
// so the classes are spelled out with Unicode properties. White space is the White_Space
// property; word characters are letters, marks, decimal digits, letter numbers, connector
// punctuation and the two joiners.
constexpr std::string_view kSpaceItems =
    "\\t-\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";
constexpr std::string_view kWordItems = "\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}\\x{200C}\\x{200D}";

struct CaptureRef {
  std::optional<std::size_t> number;
  std::string_view name;
  std::size_t end;  // offset just after the reference in the replacement
};

bool is_cap_letter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

std::optional<std::size_t> parse_group_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<std::size_t>(n);
}

// `rep` starts with "$" and is not "$$".
std::optional<CaptureRef> find_cap_ref(std::string_view rep) {
  if (rep.size() <= 1) return std::nullopt;
  std::string_view name;
  std::size_t end;
  if (rep[1] == '{') {
    const auto close = rep.find('}', 2);
    if (close == std::string_view::npos) return std::nullopt;
    name = rep.substr(2, close - 2);
    if (!text::is_valid_utf8(name)) return std::nullopt;
    end = close + 1;
  } else {
    std::size_t i = 1;
    while (i < rep.size() && is_cap_letter(rep[i])) ++i;
    if (i == 1) return std::nullopt;
    name = rep.substr(1, i - 1);
    end = i;
  }
  return CaptureRef{parse_group_number(name), name, end};
}

void expand(std::string& out, std::string_view rep, const RE2& re,
            const std::vector<re2::StringPiece>& groups) {
  while (true) {
    const auto dollar = rep.find('$');
    if (dollar == std::string_view::npos) break;
    out.append(rep.substr(0, dollar));
    rep.remove_prefix(dollar);
    if (rep.size() > 1 && rep[1] == '$') {
      out.push_back('$');
      rep.remove_prefix(2);
      continue;
    }
    const auto ref = find_cap_ref(rep);
    if (!ref) {
      out.push_back('$');
      rep.remove_prefix(1);
      continue;
    }
    std::optional<std::size_t> index = ref->number;
    if (!index) {
      const auto& named = re.NamedCapturingGroups();
      if (auto it = named.find(std::string(ref->name)); it != named.end())
        index = static_cast<std::size_t>(it->second);
    }
    if (index && *index < groups.size() && groups[*index].data() != nullptr)
      out.append(groups[*index].data(), groups[*index].size());
    rep.remove_prefix(ref->end);
  }
  out.append(rep);
}

std::string replace_all(const RE2& re, std::string_view text, std::string_view replacement) {
  const int ngroups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(ngroups));
  const re2::StringPiece input(text.data(), text.size());

  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  std::optional<std::size_t> last_end;
  while (pos <= text.size()) {
    if (!re.Match(input, pos, text.size(), RE2::UNANCHORED, groups.data(), ngroups)) break;
    const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
    const std::size_t end = start + groups[0].size();
    // An empty match right where the previous match ended is not a new match; the search
    // moves on by one character (never into the middle of one).
    if (start == end && last_end == end) {
      if (pos >= text.size()) break;
      pos += text::decode_at(text, pos).length;
      continue;
    }
    out.append(text.substr(copied, start - copied));
    expand(out, replacement, re, groups);
    copied = end;
    last_end = end;
    pos = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string to_engine_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[++i];
      if (e == 'd') {
        out += "\\p{Nd}";
      } else if (e == 'D') {
        out += "\\P{Nd}";
      } else if (e == 's' || e == 'w') {
        const auto items = e == 's' ? kSpaceItems : kWordItems;
        if (in_class) {
          out += items;
        } else {
          out += '[';
          out += items;
          out += ']';
        }
      } else if ((e == 'S' || e == 'W') && !in_class) {
        out += "[^";
        out += e == 'S' ? kSpaceItems : kWordItems;
        out += ']';
      } else {
        // Everything else (\S and \W inside a class among them) keeps the matcher's meaning.
        out += '\\';
        out += e;
      }
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        // A POSIX class such as [:alpha:]; copy it whole so its "]" does not end the class.
        const auto close = p.find(":]", i + 2);
        if (close != std::string_view::npos) {
          out.append(p.substr(i, close + 2 - i));
          i = close + 1;
          continue;
        }
      }
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      // A "]" right after "[" or "[^" is a literal member, not the end of the class.
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    if (c == '(' && p.substr(i).starts_with("(?<") && i + 3 < p.size() && p[i + 3] != '=' &&
        p[i + 3] != '!') {
      out += "(?P<";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

std::string apply(const TextNormalizationSection& section, std::string_view text) {
  std::string current(text);
  if (!section.enabled || section.rules.empty()) return current;

  RE2::Options options;
  options.set_log_errors(false);
  for (std::size_t i = 0; i < section.rules.size(); ++i) {
    const auto& rule = section.rules[i];
    const RE2 re(to_engine_pattern(rule.pattern), options);
    if (!re.ok()) {
      log::warn(kNormalizationLog, "text_normalization rule #{} skipped (invalid regex `{}`): {}", i,
                rule.pattern, re.error());
      continue;
    }
    current = replace_all(re, current, rule.replacement);
  }
  return current;
}

}  // namespace quorix_core::text_normalization
