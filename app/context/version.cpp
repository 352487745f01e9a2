#include "app/context/version.hpp"

#include <charconv>

namespace quorix_app::context {
namespace {

std::string error_text(std::string_view what, std::string_view text) {
  return std::string(what) + " in version \"" + std::string(text) + "\"";
}

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool parse_number(std::string_view s, std::uint64_t& out) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    // Numeric identifiers carry no leading zeros, so the longer one is the larger.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::expected<SemanticVersion, std::string> SemanticVersion::parse(std::string_view text) {
  std::string_view rest = text;
  SemanticVersion v;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto id : split_dots(rest.substr(plus + 1))) {
      if (!is_identifier(id)) return std::unexpected(error_text("invalid build metadata", text));
      v.build_.emplace_back(id);
    }
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(rest.substr(dash + 1))) {
      if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id[0] == '0'))
        return std::unexpected(error_text("invalid pre-release identifier", text));
      v.pre_.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto numbers = split_dots(rest);
  if (numbers.size() != 3) return std::unexpected(error_text("expected major.minor.patch", text));
  if (!parse_number(numbers[0], v.major_) || !parse_number(numbers[1], v.minor_) ||
      !parse_number(numbers[2], v.patch_))
    return std::unexpected(error_text("invalid number", text));
  return v;
}

std::string SemanticVersion::to_string() const {
  std::string s = std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(patch_);
  for (std::size_t i = 0; i < pre_.size(); ++i) s += (i == 0 ? "-" : ".") + pre_[i];
  for (std::size_t i = 0; i < build_.size(); ++i) s += (i == 0 ? "+" : ".") + build_[i];
  return s;
}

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& o) const {
  if (auto c = major_ <=> o.major_; c != 0) return c;
  if (auto c = minor_ <=> o.minor_; c != 0) return c;
  if (auto c = patch_ <=> o.patch_; c != 0) return c;
  if (pre_.empty() || o.pre_.empty()) {
    if (pre_.empty() == o.pre_.empty()) return std::strong_ordering::equal;
    return pre_.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  for (std::size_t i = 0; i < pre_.size() && i < o.pre_.size(); ++i)
    if (auto c = compare_identifier(pre_[i], o.pre_[i]); c != 0) return c;
  return pre_.size() <=> o.pre_.size();
}

}  // namespace quorix_app::context
