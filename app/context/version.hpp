#pragma once
// Semantic versions (major.minor.patch[-pre][+build]) with their precedence order, so that
// "0.3.26" sorts after "0.3.9": the update check and the package record compare versions
// by number, never as text.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quorix_app::context {

class SemanticVersion {
 public:
  SemanticVersion() = default;
  SemanticVersion(std::uint64_t major, std::uint64_t minor, std::uint64_t patch)
      : major_(major), minor_(minor), patch_(patch) {}

  // Strict reading: three dot-separated numbers without leading zeros, then an optional
  // pre-release part after "-" and optional build metadata after "+" (identifiers of
  // ASCII letters, digits and "-"; numeric pre-release identifiers without leading zeros).
  static std::expected<SemanticVersion, std::string> parse(std::string_view text);

  std::uint64_t major() const { return major_; }
  std::uint64_t minor() const { return minor_; }
  std::uint64_t patch() const { return patch_; }
  // Dot-separated identifiers, empty when there is no pre-release part.
  const std::vector<std::string>& pre_release() const { return pre_; }
  const std::vector<std::string>& build() const { return build_; }

  std::string to_string() const;

  // Precedence: numbers first; a pre-release sorts before its release; pre-release
  // identifiers compare numerically when both are numbers, numbers before words, words
  // by bytes, and a shorter list first when all shared ones are equal. Build metadata
  // takes no part in the order.
  std::strong_ordering operator<=>(const SemanticVersion& other) const;
  // Equal precedence (build metadata ignored), consistent with the order above.
  bool operator==(const SemanticVersion& other) const {
    return (*this <=> other) == std::strong_ordering::equal;
  }

 private:
  std::uint64_t major_ = 0, minor_ = 0, patch_ = 0;
  std::vector<std::string> pre_;
  std::vector<std::string> build_;
};

}  // namespace quorix_app::context
