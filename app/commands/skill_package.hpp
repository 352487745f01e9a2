#pragma once
// Skill packages: a zip archive held in memory, unpacked into a skill folder. The archive comes
// from outside (a page, a file, a download), so its entries are written only below a fresh
// hidden folder, as plain files and folders, within limits; the folder is swapped in only when
// it holds SKILL.md, so a failed install keeps the skill that was there.
#include <chrono>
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
  // A skill's instructions are read whole by the agent and the pages: text, not data.
  std::uint64_t max_skill_file_bytes = 1ull << 20;
  // A package download ends when its peer cannot be reached or stops sending.
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds idle_timeout{30'000};
};
PackageLimits package_limits();
void set_package_limits(PackageLimits limits);

// Installs a package into `dest`. Errors: "open zip: …", "unsafe zip entry: …", "zip too
// large: …" (also for a SKILL.md above the limit), "zip 内未找到 SKILL.md", and the file-system steps' texts.
std::expected<void, std::string> install_zip_to(const std::filesystem::path& dest, std::string_view bytes);

// Removes the staging and set-aside folders that an install cut short by a kill left in
// `root` and its sub-folders (down to the depth a slug reaches), when the process that made
// them has ended. Returns how many were removed.
std::size_t remove_install_leftovers(const std::filesystem::path& root);

// File-system probes that answer "no" instead of failing. A dangling link exists as anything.
bool is_file(const std::filesystem::path& p);
bool exists_as_anything(const std::filesystem::path& p);

}  // namespace quorix_app::commands::subagent_skills
