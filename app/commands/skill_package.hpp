#pragma once
// Skill packages: a zip archive held in memory, unpacked into a skill folder. The archive comes
// from outside (a page, a file, a download), so its entries are written only below a fresh
// hidden folder, as plain files and folders, within limits; the folder is swapped in only when
// it holds SKILL.md, so a failed install keeps the skill that was there.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorix_app::commands::subagent_skills {

// The file that makes a folder a skill.
inline constexpr std::string_view kSkillFile = "SKILL.md";

// Limits on skill packages: an archive is held in memory whole, and a small archive could
// otherwise unpack into a full disk.
struct PackageLimits {
  std::size_t max_entries = 10'000;
  std::uint64_t max_unpacked_bytes = 256ull << 20;
  std::uint64_t max_archive_bytes = 64ull << 20;
};
PackageLimits package_limits();
void set_package_limits(PackageLimits limits);

// Installs a package into `dest`. Errors: "open zip: …", "unsafe zip entry: …", "zip too
// large: …", "zip 内未找到 SKILL.md", and the file-system steps' texts.
std::expected<void, std::string> install_zip_to(const std::filesystem::path& dest, std::string_view bytes);

// File-system probes that answer "no" instead of failing. A dangling link exists as anything.
bool is_file(const std::filesystem::path& p);
bool exists_as_anything(const std::filesystem::path& p);

}  // namespace quorix_app::commands::subagent_skills
