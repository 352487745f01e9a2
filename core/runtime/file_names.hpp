#pragma once
// Names from outside that become paths in a folder of ours: where a new entry may go (a free
// name that the file system accepts, found within a bounded number of tries) and whether a path
// stays inside its folder once every link is resolved.
//
//   auto target = first_free_name(dir, numbered_names("report.pdf"));   // "report (1).pdf", …
//   if (!resolves_inside(dir / slug, dir)) return std::unexpected("invalid slug: " + slug);
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorix_core::runtime {

// The longest file name, in bytes, that the file systems we write to accept.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// The longest prefix of `text` of at most `max` bytes that does not end inside a UTF-8
// sequence.
std::string_view cut_utf8(std::string_view text, std::size_t max);

// `stem` + `tail`, shortened to kMaxFileNameBytes by cutting the stem on a character boundary.
// A tail that leaves no room for the stem (an extension of 250 bytes) is cut instead, keeping
// its first byte, so the result is never longer than the limit and never empty.
std::string fit_file_name(std::string_view stem, std::string_view tail);

// A name split for numbering: the extension is the last "." and what follows, unless that dot
// is the first character (".env" has none).
struct NameParts {
  std::string stem;
  std::string ext;
};
NameParts split_extension(std::string_view name);

// Whether nothing at all (not even a dangling link) is at `p`. An error other than "no such
// entry" counts as taken, so a name the system refuses is never chosen.
bool name_is_free(const std::filesystem::path& p);

// Tries the names `candidate(0)`, `candidate(1)`, … up to `candidate(tries - 1)` in `dir`
// and returns the first for which `take` succeeds; `take` answers false when the name is
// taken (it may also find it taken only when it tries to create it). None when every try
// failed.
std::optional<std::string> first_free_name(std::size_t tries,
                                           const std::function<std::string(std::size_t)>& candidate,
                                           const std::function<bool(const std::string&)>& take);

// Whether `p`, with every link along the part of it that exists resolved, lies inside the
// resolved `root`, compared component by component. `root` itself counts only when
// `allow_root`. A `root` that cannot be resolved contains nothing.
bool resolves_inside(const std::filesystem::path& p, const std::filesystem::path& root,
                     bool allow_root = false);

}  // namespace quorix_core::runtime
