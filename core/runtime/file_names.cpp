#include "core/runtime/file_names.hpp"

#include <system_error>

namespace quorix_core::runtime {

namespace fs = std::filesystem;

std::string_view cut_utf8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  // Back over continuation bytes to the lead byte of the character that would be split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string fit_file_name(std::string_view stem, std::string_view tail) {
  if (stem.size() + tail.size() <= kMaxFileNameBytes) return std::string(stem) + std::string(tail);
  if (tail.size() < kMaxFileNameBytes) {
    const std::string_view kept = cut_utf8(stem, kMaxFileNameBytes - tail.size());
    if (!kept.empty()) return std::string(kept) + std::string(tail);
  }
  // The tail itself is too long: keep as much of the stem as fits beside a cut tail.
  const std::string_view kept_stem = cut_utf8(stem, kMaxFileNameBytes / 2);
  std::string out(kept_stem);
  out += cut_utf8(tail, kMaxFileNameBytes - out.size());
  if (out.empty()) out = std::string(cut_utf8(tail, kMaxFileNameBytes));
  return out;
}

NameParts split_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

bool name_is_free(const fs::path& p) {
  std::error_code ec;
  const auto kind = fs::symlink_status(p, ec).type();
  return kind == fs::file_type::not_found;
}

std::optional<std::string> first_free_name(std::size_t tries,
                                           const std::function<std::string(std::size_t)>& candidate,
                                           const std::function<bool(const std::string&)>& take) {
  for (std::size_t i = 0; i < tries; ++i) {
    std::string name = candidate(i);
    if (take(name)) return name;
  }
  return std::nullopt;
}

bool resolves_inside(const fs::path& p, const fs::path& root, bool allow_root) {
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;
  const fs::path real = fs::weakly_canonical(p, ec);
  if (ec) return false;
  auto r = real.begin();
  for (auto b = real_root.begin(); b != real_root.end(); ++b, ++r)
    if (r == real.end() || *r != *b) return false;
  // A trailing empty component ("dir/") is the folder itself.
  while (r != real.end() && r->empty()) ++r;
  return allow_root || r != real.end();
}

}  // namespace quorix_core::runtime
