// The skill commands of the front-end.
#include "app/commands/expected_answer.hpp"
#include "app/commands/registry.hpp"
#include "app/commands/subagent_skills.hpp"
#include "app/platform/desktop_files.hpp"
#include "core/serde/serde.hpp"

namespace quorix_app::commands {

namespace {

namespace sk = subagent_skills;

Outcome list_skills(CommandContext&, const Args&) { return answer(sk::list_skills()); }

Outcome view_skill(CommandContext&, const Args& args) {
  auto slug = args.get<std::string>("slug");
  if (!slug) return std::unexpected(slug.error());
  return answer(sk::view_skill(*slug));
}

Outcome delete_skill(CommandContext&, const Args& args) {
  auto slug = args.get<std::string>("slug");
  if (!slug) return std::unexpected(slug.error());
  return answer(sk::delete_skill(*slug));
}

Outcome open_skills_dir(CommandContext&, const Args&) {
  auto root = sk::ensure_skills_root();
  if (!root) return std::unexpected(root.error());
  if (auto opened = platform::desktop_opener()->open_and_wait(*root); !opened)
    return std::unexpected("open skills dir: " + opened.error());
  return json_answer();
}

Outcome seed_demo_skills(CommandContext&, const Args&) { return answer(sk::seed_demo_skills()); }

Outcome import_from_zip(CommandContext&, const Args& args) {
  auto filename = args.get<std::string>("filename");
  if (!filename) return std::unexpected(filename.error());
  auto content = args.get<std::string>("contentBase64");
  if (!content) return std::unexpected(content.error());
  return answer(sk::import_from_zip(*filename, *content));
}

Outcome import_from_path(CommandContext&, const Args& args) {
  auto path = args.get<std::string>("path");
  if (!path) return std::unexpected(path.error());
  return answer(sk::import_from_path(*path));
}

Outcome import_from_content(CommandContext&, const Args& args) {
  auto filename = args.get<std::string>("filename");
  if (!filename) return std::unexpected(filename.error());
  auto content = args.get<std::string>("content");
  if (!content) return std::unexpected(content.error());
  return answer(sk::import_from_content(*filename, *content));
}

Outcome take_pending(CommandContext& ctx, const Args&) {
  auto taken = sk::take_pending_skill_install(*ctx.state);
  if (!taken) return std::unexpected(taken.error());
  return json_answer(nlohmann::ordered_json::parse(taken->dump()));
}

boost::asio::awaitable<Outcome> install_by_slug(CommandContext&, Payload payload) {
  Args args("subagent_install_skill_by_slug", payload);
  auto slug = args.get<std::string>("slug");
  if (!slug) co_return std::unexpected(slug.error());
  auto version = args.get<std::string>("version");
  if (!version) co_return std::unexpected(version.error());
  auto op = sk::install_skill_by_slug(std::move(*slug), std::move(*version));
  auto installed = co_await std::move(op);
  if (!installed) co_return std::unexpected(installed.error());
  co_return json_answer(*installed);
}

}  // namespace

void register_subagent_skills_commands(CommandTable& table) {
  table.add_sync("subagent_list_skills", list_skills);
  table.add_sync("subagent_view_skill", view_skill);
  table.add_sync("subagent_delete_skill", delete_skill);
  table.add_sync("subagent_open_skills_dir", open_skills_dir);
  table.add_sync("subagent_seed_demo_skills", seed_demo_skills);
  table.add_sync("subagent_import_skill_from_zip", import_from_zip);
  table.add_sync("subagent_import_skill_from_path", import_from_path);
  table.add_sync("subagent_import_skill_from_content", import_from_content);
  table.add_sync("take_pending_skill_install", take_pending);
  table.add_async("subagent_install_skill_by_slug", install_by_slug);
}

}  // namespace quorix_app::commands
