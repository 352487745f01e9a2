// Skill packages (zip archives from a page, a file or a download) unpacked into a skill folder:
// whatever the bytes, nothing is written outside the skills folder, no link or special file
// appears, no hidden staging folder stays behind, a refused package leaves the installed skill
// as it was, and an accepted one holds SKILL.md within the unpacked-size limit.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/commands/skill_package.hpp"
#include "fuzz/support/check.hpp"

namespace fs = std::filesystem;
namespace sk = quorix_app::commands::subagent_skills;

namespace {

// One folder for the whole run: <tmp>/skills holds the skill, <tmp>/outside must stay empty.
const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "quorix-fuzz-skill-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return fs::path(pattern);
  }();
  return dir;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool limited = [] {
    sk::set_package_limits({.max_entries = 64, .max_unpacked_bytes = 1 << 20, .max_archive_bytes = 1 << 20});
    return true;
  }();
  (void)limited;
  const fs::path root = scratch() / "skills";
  const fs::path outside = scratch() / "outside";
  const fs::path dest = root / "pkg";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(dest, ec);
  fs::create_directories(outside, ec);
  { std::ofstream(dest / "SKILL.md", std::ios::binary) << "old"; }

  const auto installed =
      sk::install_zip_to(dest, std::string_view(reinterpret_cast<const char*>(data), size));

  // Only the skill's own folder is left in the skills folder, and nothing reached outside it.
  for (const auto& entry : fs::directory_iterator(root)) FUZZ_CHECK(entry.path().filename() == "pkg");
  FUZZ_CHECK(fs::is_empty(outside));
  if (!installed) {
    FUZZ_CHECK(!installed.error().empty());
    FUZZ_CHECK(read(dest / "SKILL.md") == "old");
    return 0;
  }
  FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(dest / "SKILL.md")));
  std::uintmax_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dest)) {
    const auto st = fs::symlink_status(entry.path());
    FUZZ_CHECK(fs::is_regular_file(st) || fs::is_directory(st));
    if (fs::is_regular_file(st)) total += fs::file_size(entry.path());
  }
  FUZZ_CHECK(total <= (1u << 20));
  return 0;
}
