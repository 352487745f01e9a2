#pragma once
// The agent runtime's skills: folders below ~/.quorix/pelion/home/skills that hold a SKILL.md.
// Listing, viewing, deleting and the built-in demo skills; installing packages from zip bytes,
// local files, pasted text and the backend's catalogue. Every operation reads the folder
// afresh; nothing is kept in memory.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/commands/skill_package.hpp"
#include "core/serde/serde.hpp"

namespace quorix_app {
struct AppState;
}

namespace quorix_app::commands::subagent_skills {

using Result = std::expected<void, std::string>;

struct SkillSummary {
  std::string slug;
  std::string name;
  std::string description;
  std::string source_path;
  bool has_skill_md = false;
  bool operator==(const SkillSummary&) const = default;
};
QUORIX_RECORD(SkillSummary, slug, name, description, source_path, has_skill_md)

struct DemoSkill {
  std::string_view slug;
  std::string_view text;
};
extern const std::vector<DemoSkill> DEMO_SKILLS;

// ~/.quorix/pelion/home/skills (not created).
std::filesystem::path skills_root();
// Error: "create skills dir: {}".
std::expected<std::filesystem::path, std::string> ensure_skills_root();
std::string sanitize_slug(std::string_view name);
// Error: "invalid slug: {}".
std::expected<std::filesystem::path, std::string> safe_skill_path(const std::filesystem::path& root,
                                                                  std::string_view slug);
void collect_skills(const std::filesystem::path& folder, const std::string& rel, int depth,
                    std::vector<SkillSummary>& out);

std::expected<std::vector<SkillSummary>, std::string> list_skills();
std::expected<std::string, std::string> view_skill(std::string_view slug);
Result delete_skill(std::string_view slug);
// Writes the demo skills whose SKILL.md is missing; the slugs written, in table order.
std::expected<std::vector<std::string>, std::string> seed_demo_skills();
// The start-up form: also skips the demo skills seeded by an earlier start, so that a demo
// skill the user deleted stays deleted.
std::expected<std::vector<std::string>, std::string> seed_demo_skills_at_startup();
// Runs seed_demo_skills_at_startup on a thread of its own and logs its outcome.
void start_startup_seeding();

std::expected<std::string, std::string> import_from_zip(std::string_view filename, std::string_view base64);
std::expected<std::string, std::string> import_from_path(std::string_view path);
std::expected<std::string, std::string> import_from_content(std::string_view filename,
                                                            std::string_view content);

std::expected<nlohmann::json, std::string> take_pending_skill_install(AppState& state);
boost::asio::awaitable<std::expected<std::string, std::string>> install_skill_by_slug(std::string slug,
                                                                                      std::string version);

}  // namespace quorix_app::commands::subagent_skills
