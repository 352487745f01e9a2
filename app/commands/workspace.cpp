#include "app/commands/workspace.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "app/commands/registry.hpp"
#include "app/platform/desktop_files.hpp"
#include "app/framework/app_handle.hpp"
#include "core/config/config.hpp"
#include "core/runtime/atomic_file.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/file_names.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/text/utf8.hpp"

namespace quorix_app::commands {

namespace workspace {

namespace fs = std::filesystem;
namespace rt = quorix_core::runtime;
using quorix_core::runtime::os_error_text;
using quorix_core::text::from_utf8_lossy;

namespace {

constexpr std::string_view kWorkspaceLog = "quorix_app::commands::workspace";

// "name (1)" to "name (999)", then names carrying the time; each search has an end, since it
// holds the metadata lock that every workspace command waits for.
constexpr std::size_t kNumberedNames = 999;
constexpr std::size_t kTimedNames = 1000;

// Every read-change-write of ".meta.json" holds this, so no update is lost.
std::mutex meta_mutex;

std::int64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : ms;
}

std::int64_t mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// The folder joined with `name`, "." and ".." resolved without touching the disk.
std::optional<fs::path> checked_target(const fs::path& root, const std::string& name) {
  const fs::path target = (root / name).lexically_normal();
  const fs::path base = root.lexically_normal();
  auto t = target.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++t) {
    if (b->empty()) continue;  // the trailing empty component of a path ending in "/"
    if (t == target.end() || *t != *b) return std::nullopt;
  }
  return target;
}

void changed(const AppHandle* app) {
  if (app) app->emit_event(kChangedEvent, nullptr);
}

}  // namespace

fs::path ensure_root() {
  const fs::path dir = quorix_core::config::config_dir() / "workspace";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

fs::path meta_path() { return ensure_root() / ".meta.json"; }

MetaMap load_meta() {
  MetaMap out;
  auto text = quorix_core::runtime::read_regular_file(meta_path());
  if (!text) return out;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  for (const auto& [name, value] : doc.items()) {
    auto record = quorix_core::serde::from_json_value<FileMeta>(value);
    if (record) out.emplace(name, std::move(*record));
  }
  return out;
}

void save_meta(const MetaMap& meta) {
  const fs::path path = meta_path();
  // A file that no longer reads is kept aside once, so what it held can still be recovered.
  if (auto text = quorix_core::runtime::read_regular_file(path)) {
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      std::error_code ec;
      fs::rename(path, fs::path(path).concat(".bad"), ec);
    }
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [name, record] : meta) doc[name] = quorix_core::serde::to_json_value(record);
  (void)quorix_core::runtime::write_file_atomic(path, doc.dump(2), {.mode = 0600, .before_rename = {}});
}

std::string human_size(std::uint64_t bytes) {
  // fmt rounds a double that lies exactly halfway to the even digit, as asked here.
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1024ull * 1024) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
  if (bytes < 1024ull * 1024 * 1024) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
  return fmt::format("{:.2f} GB", static_cast<double>(bytes) / 1073741824.0);
}

std::expected<std::vector<WsFileInfo>, std::string> list() {
  const fs::path root = ensure_root();
  MetaMap meta;
  {
    std::lock_guard lock(meta_mutex);
    meta = load_meta();
  }
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::unexpected("read_dir: " + os_error_text(ec));
  std::vector<WsFileInfo> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string raw = it->path().filename().native();
    if (raw.starts_with('.')) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string name = from_utf8_lossy(raw);
    WsFileInfo info{name,        static_cast<std::uint64_t>(st.st_size), human_size(st.st_size), "user", 0,
                    mtime_ms(st)};
    if (auto found = meta.find(raw); found != meta.end()) {
      info.source = found->second.source;
      info.created_ts = found->second.created_ts;
    } else {
      info.created_ts = info.modified_ts;
    }
    out.push_back(std::move(info));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.modified_ts > b.modified_ts; });
  return out;
}

std::vector<WsFileInfo> import(const AppHandle* app, const std::vector<std::string>& paths) {
  const fs::path root = ensure_root();
  std::lock_guard lock(meta_mutex);
  MetaMap meta = load_meta();
  std::vector<WsFileInfo> out;
  for (const auto& source : paths) {
    std::error_code ec;
    const fs::path src{source};
    if (!fs::is_regular_file(src, ec)) continue;
    const std::string name = from_utf8_lossy(src.filename().native());
    // The replacement of stray bytes can make a name longer than the file system takes, so
    // every candidate is fitted, the plain name too.
    const auto parts = rt::split_extension(name);
    const std::string plain = rt::fit_file_name(parts.stem, parts.ext);
    // The copy never replaces an entry: a name taken in the meantime moves on to the next.
    std::optional<std::string> chosen;
    auto try_copy = [&](const std::string& n) {
      if (!rt::name_is_free(root / n)) return false;
      fs::copy_file(src, root / n, fs::copy_options::none, ec);
      if (ec == std::errc::file_exists) {
        ec.clear();
        return false;
      }
      chosen = n;
      return true;
    };
    auto numbered = [&](std::size_t i) {
      if (i == 0) return plain;
      return rt::fit_file_name(parts.stem, fmt::format(" ({}){}", i, parts.ext));
    };
    if (!rt::first_free_name(kNumberedNames + 1, numbered, try_copy)) {
      // All numbers taken: the time decides, then the next milliseconds, a bounded number.
      const std::int64_t ms = now_ms();
      auto timed = [&](std::size_t i) {
        return rt::fit_file_name(parts.stem, fmt::format("-{}", ms + static_cast<std::int64_t>(i)));
      };
      if (!rt::first_free_name(kTimedNames, timed, try_copy) && !ec)
        ec = std::make_error_code(std::errc::file_exists);
    }
    if (ec) {
      quorix_core::runtime::log::warn(kWorkspaceLog, "workspace_import: copy {} failed: {}", source,
                                      os_error_text(ec));
      continue;
    }
    if (!chosen) continue;
    // The copy takes the source's mode; nothing in the data folder is for other users.
    fs::permissions(root / *chosen, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove,
                    ec);
    ec.clear();
    const std::int64_t created = now_ms();
    meta[*chosen] = FileMeta{"user", created};
    const auto size = fs::file_size(root / *chosen, ec);
    const std::uint64_t bytes = ec ? 0 : size;
    out.push_back({*chosen, bytes, human_size(bytes), "user", now_ms(), now_ms()});
  }
  save_meta(meta);
  if (!out.empty()) changed(app);
  return out;
}

std::expected<void, std::string> remove(const AppHandle* app, const std::string& name) {
  const fs::path root = ensure_root();
  auto target = checked_target(root, name);
  if (!target) return std::unexpected(std::string("invalid path"));
  // The folder holding the entry must resolve inside; the entry itself is removed, never a
  // link's target.
  if (!quorix_core::runtime::resolves_inside(target->parent_path(), root, true) || target->filename().empty())
    return std::unexpected(std::string("invalid path"));
  std::error_code ec;
  const auto kind = fs::symlink_status(*target, ec).type();
  if (kind != fs::file_type::not_found && !ec) {
    if (kind == fs::file_type::directory) {
      ec = std::make_error_code(std::errc::is_a_directory);
      return std::unexpected("remove: " + os_error_text(ec));
    }
    if (!fs::remove(*target, ec) || ec) return std::unexpected("remove: " + os_error_text(ec));
  }
  {
    std::lock_guard lock(meta_mutex);
    MetaMap meta = load_meta();
    meta.erase(name);
    save_meta(meta);
  }
  changed(app);
  return {};
}

std::expected<std::string, std::string> resolve_path(const std::string& name) {
  const fs::path root = ensure_root();
  auto target = checked_target(root, name);
  if (!target || !quorix_core::runtime::resolves_inside(*target, root, true))
    return std::unexpected(std::string("invalid path"));
  std::error_code ec;
  if (!fs::is_regular_file(*target, ec))
    return std::unexpected("file not found: " + from_utf8_lossy(target->native()));
  return from_utf8_lossy(target->native());
}

std::expected<void, std::string> register_ai_file(const AppHandle* app, const std::string& name) {
  auto path = resolve_path(name);
  if (!path) return std::unexpected(path.error());
  {
    std::lock_guard lock(meta_mutex);
    MetaMap meta = load_meta();
    meta[name] = FileMeta{"ai", now_ms()};
    save_meta(meta);
  }
  changed(app);
  return {};
}

}  // namespace workspace

namespace {

namespace ws = workspace;

Outcome list_command(CommandContext&, const Args&) {
  auto listed = ws::list();
  if (!listed) return std::unexpected(listed.error());
  return json_answer(quorix_core::serde::to_json_value(*listed));
}

Outcome path_command(CommandContext&, const Args&) {
  return json_answer(quorix_core::text::from_utf8_lossy(ws::ensure_root().native()));
}

Outcome import_command(CommandContext& ctx, const Args& args) {
  auto paths = args.get<std::vector<std::string>>("paths");
  if (!paths) return std::unexpected(paths.error());
  return json_answer(quorix_core::serde::to_json_value(ws::import(ctx.app, *paths)));
}

Outcome delete_command(CommandContext& ctx, const Args& args) {
  auto name = args.get<std::string>("name");
  if (!name) return std::unexpected(name.error());
  if (auto done = ws::remove(ctx.app, *name); !done) return std::unexpected(done.error());
  return json_answer();
}

Outcome resolve_command(CommandContext&, const Args& args) {
  auto name = args.get<std::string>("name");
  if (!name) return std::unexpected(name.error());
  auto path = ws::resolve_path(*name);
  if (!path) return std::unexpected(path.error());
  return json_answer(*path);
}

Outcome register_command(CommandContext& ctx, const Args& args) {
  auto name = args.get<std::string>("name");
  if (!name) return std::unexpected(name.error());
  if (auto done = ws::register_ai_file(ctx.app, *name); !done) return std::unexpected(done.error());
  return json_answer();
}

boost::asio::awaitable<Outcome> open_command(CommandContext&, Payload) {
  const auto root = ws::ensure_root();
  auto op = quorix_core::runtime::blocking_pool().run(
      [root] { return platform::desktop_opener()->open_and_wait(root); });
  auto opened = co_await std::move(op);
  if (!opened) co_return std::unexpected("open: " + opened.error());
  co_return json_answer();
}

}  // namespace

void register_workspace_commands(CommandTable& table) {
  table.add_sync("workspace_list", list_command);
  table.add_sync("workspace_path", path_command);
  table.add_sync("workspace_import", import_command);
  table.add_sync("workspace_delete", delete_command);
  table.add_sync("workspace_resolve_path", resolve_command);
  table.add_sync("workspace_register_ai_file", register_command);
  table.add_async("workspace_open_in_finder", open_command);
}

}  // namespace quorix_app::commands
