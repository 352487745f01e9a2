#include "app/commands/bram_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>

#include "app/commands/expected_answer.hpp"
#include "app/commands/registry.hpp"
#include "app/platform/desktop_files.hpp"
#include "app/plugins/pelion/versions.hpp"
#include "core/runtime/atomic_file.hpp"
#include "core/runtime/file_names.hpp"
#include "core/runtime/runtime.hpp"
#include "core/text/unicode.hpp"
#include "core/text/utf8.hpp"

namespace quorix_app::commands {

namespace bram_files {

namespace fs = std::filesystem;
using quorix_core::runtime::os_error_text;
using quorix_core::text::from_utf8_lossy;

namespace {

// Whether `p` begins with `root`, component by component.
bool starts_with_path(const fs::path& p, const fs::path& root) {
  auto i = p.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++i)
    if (i == p.end() || *i != *r) return false;
  return true;
}

// How many numbered names an import tries before it gives up on a source.
constexpr std::size_t kMaxNumberedNames = 10'000;

// "name (n).ext" for the first n that is free; links count as taken. A name that the file
// system would refuse for its length is shortened on a character boundary; none when every
// try is taken.
std::optional<fs::path> free_name(const fs::path& dir, const std::string& name) {
  namespace rt = quorix_core::runtime;
  const auto parts = rt::split_extension(name);
  auto candidate = [&](std::size_t n) {
    if (n == 0) return rt::fit_file_name(parts.stem, parts.ext);
    return rt::fit_file_name(parts.stem, " (" + std::to_string(n) + ")" + parts.ext);
  };
  auto found = rt::first_free_name(kMaxNumberedNames, candidate,
                                   [&](const std::string& n) { return rt::name_is_free(dir / n); });
  if (!found) return std::nullopt;
  return dir / *found;
}

}  // namespace

std::int64_t unix_ms(fs::file_time_type t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

std::expected<fs::path, std::string> workspace() {
  const fs::path dir = quorix_app::plugins::pelion::installer::pelion_workspace_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("创建 workspace 失败: " + os_error_text(ec));
  return dir;
}

std::expected<fs::path, std::string> resolve_existing(std::string_view name) {
  const std::string_view trimmed = quorix_core::text::trim(name);
  // "." names the folder itself: nothing may act on the whole folder through a name.
  if (trimmed.empty() || trimmed == "." || trimmed.find('/') != std::string_view::npos ||
      trimmed.find('\\') != std::string_view::npos || trimmed.find("..") != std::string_view::npos)
    return std::unexpected("非法文件名: " + std::string(name));
  auto dir = workspace();
  if (!dir) return dir;
  std::error_code ec;
  const fs::path entry = fs::canonical(*dir / std::string(trimmed), ec);
  if (ec) return std::unexpected("文件不存在: " + std::string(name) + " (" + os_error_text(ec) + ")");
  const fs::path root = fs::canonical(*dir, ec);
  if (ec) return std::unexpected("workspace 解析失败: " + os_error_text(ec));
  if (!starts_with_path(entry, root) || entry == root)
    return std::unexpected("路径越界: " + std::string(name));
  return entry;
}

std::expected<std::vector<BramFileEntry>, std::string> list() {
  auto dir = workspace();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return std::unexpected("读取 workspace 失败: " + os_error_text(ec));
  std::vector<BramFileEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = from_utf8_lossy(it->path().filename().native());
    if (name.starts_with('.')) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    if (st.st_mtim.tv_sec < 0) ms = 0;
    out.push_back({name, from_utf8_lossy((*dir / it->path().filename()).native()),
                   static_cast<std::uint64_t>(st.st_size), ms, S_ISDIR(st.st_mode)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.modified_ms > b.modified_ms; });
  return out;
}

std::expected<std::string, std::string> read_text(std::string_view name) {
  auto path = resolve_existing(name);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  const auto status = fs::status(*path, ec);
  if (ec) return std::unexpected("stat 失败: " + os_error_text(ec));
  if (status.type() == fs::file_type::directory) return std::unexpected(std::string("这是文件夹，无法预览"));
  const auto size = fs::file_size(*path, ec);
  if (!ec && size > kPreviewLimit)
    return std::unexpected("文件过大（" + std::to_string(size / 1024) + " KB），请用系统程序打开");
  auto text = quorix_core::runtime::read_regular_file(*path);
  if (!text) return std::unexpected("读取失败: " + text.error());
  // A file that grew since the size was read is refused like a large one.
  if (text->size() > kPreviewLimit)
    return std::unexpected("文件过大（" + std::to_string(text->size() / 1024) + " KB），请用系统程序打开");
  if (!quorix_core::text::is_valid_utf8(*text))
    return std::unexpected(std::string("非文本文件，请用系统程序打开"));
  return *text;
}

std::expected<std::vector<std::string>, std::string> import(const std::vector<std::string>& sources) {
  auto dir = workspace();
  if (!dir) return std::unexpected(dir.error());
  std::vector<std::string> out;
  for (const auto& source : sources) {
    const fs::path src{source};
    const std::string name = src.filename().native();
    if (name.empty() || name == "." || name == "..") return std::unexpected("无效来源路径: " + source);
    auto failed = [&](std::error_code ec) {
      return std::unexpected("导入 " + from_utf8_lossy(name) + " 失败: " + os_error_text(ec));
    };
    // The source first: a missing one needs no free name, however long its own.
    std::error_code ec;
    if (!fs::is_regular_file(src, ec)) {
      if (!ec) ec = std::make_error_code(std::errc::invalid_argument);
      return failed(ec);
    }
    const auto target = free_name(*dir, name);
    if (!target) return failed(std::make_error_code(std::errc::file_exists));
    // Never over an existing entry: the name was free a moment ago and must still be.
    fs::copy_file(src, *target, fs::copy_options::none, ec);
    if (ec) return failed(ec);
    // The copy takes the source's mode; nothing in the data folder is for other users.
    fs::permissions(*target, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, ec);
    out.push_back(from_utf8_lossy(target->filename().native()));
  }
  return out;
}

std::expected<void, std::string> remove(std::string_view name) {
  auto path = resolve_existing(name);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  if (fs::is_directory(*path, ec)) {
    fs::remove_all(*path, ec);
    if (ec) return std::unexpected("删除文件夹失败: " + os_error_text(ec));
    return {};
  }
  fs::remove(*path, ec);
  if (ec) return std::unexpected("删除失败: " + os_error_text(ec));
  return {};
}

std::expected<void, std::string> reveal(std::string_view name) {
  auto path = resolve_existing(name);
  if (!path) return std::unexpected(path.error());
  if (auto shown = platform::desktop_opener()->reveal(*path); !shown)
    return std::unexpected("在访达中显示失败: " + shown.error());
  return {};
}

PathStat path_stat(std::string_view path) {
  std::error_code ec;
  const fs::path p{std::string(path)};
  if (!fs::is_regular_file(p, ec)) return {};
  const auto size = fs::file_size(p, ec);
  if (ec) return {};
  return {true, size};
}

std::expected<AttachmentInfo, std::string> attachment_stat(std::string_view path) {
  struct stat st {};
  const std::string p(path);
  if (::stat(p.c_str(), &st) != 0)
    return std::unexpected(os_error_text(std::error_code(errno, std::system_category())));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  return AttachmentInfo{static_cast<std::uint64_t>(st.st_size),
                        from_utf8_lossy(fs::path(p).filename().native())};
}

}  // namespace bram_files

namespace {

namespace bf = bram_files;

Outcome files_list(CommandContext&, const Args&) { return answer(bf::list()); }

Outcome files_read_text(CommandContext&, const Args& args) {
  auto name = args.get<std::string>("name");
  if (!name) return std::unexpected(name.error());
  return answer(bf::read_text(*name));
}

Outcome files_import(CommandContext&, const Args& args) {
  auto sources = args.get<std::vector<std::string>>("sourcePaths");
  if (!sources) return std::unexpected(sources.error());
  return answer(bf::import(*sources));
}

Outcome files_delete(CommandContext&, const Args& args) {
  auto name = args.get<std::string>("name");
  if (!name) return std::unexpected(name.error());
  return answer(bf::remove(*name));
}

Outcome files_reveal(CommandContext&, const Args& args) {
  auto name = args.get<std::string>("name");
  if (!name) return std::unexpected(name.error());
  return answer(bf::reveal(*name));
}

Outcome path_stat(CommandContext&, const Args& args) {
  auto path = args.get<std::string>("path");
  if (!path) return std::unexpected(path.error());
  return json_answer(quorix_core::serde::to_json_value(bf::path_stat(*path)));
}

Outcome attachment_stat(CommandContext&, const Args& args) {
  auto path = args.get<std::string>("path");
  if (!path) return std::unexpected(path.error());
  return answer(bf::attachment_stat(*path));
}

boost::asio::awaitable<Outcome> pick_files(CommandContext&, Payload payload) {
  Args args("bram_pick_files", payload);
  auto multiple = args.get<bool>("multiple");
  if (!multiple) co_return std::unexpected(multiple.error());
  auto title = args.get_optional<std::string>("title");
  if (!title) co_return std::unexpected(title.error());
  platform::PickFilesRequest request{*multiple, *title};
  // The picker blocks until the user closes it: never on the runtime's own threads.
  auto op = quorix_core::runtime::blocking_pool().run([request] { return platform::pick_files(request); });
  auto paths = co_await std::move(op);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& p : paths) out.push_back(quorix_core::text::from_utf8_lossy(p));
  co_return json_answer(std::move(out));
}

}  // namespace

void register_bram_files_commands(CommandTable& table) {
  table.add_sync("bram_files_list", files_list);
  table.add_sync("bram_files_read_text", files_read_text);
  table.add_sync("bram_files_import", files_import);
  table.add_sync("bram_files_delete", files_delete);
  table.add_sync("bram_files_reveal", files_reveal);
  table.add_sync("bram_path_stat", path_stat);
  table.add_sync("attachment_stat", attachment_stat);
  table.add_async("bram_pick_files", pick_files);
}

}  // namespace quorix_app::commands
