#include "app/commands/skill_package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/runtime/atomic_file.hpp"

namespace quorix_app::commands::subagent_skills {

namespace fs = std::filesystem;
using quorix_core::runtime::os_error_text;
using Result = std::expected<void, std::string>;

namespace {

constexpr std::string_view kNoSkillMd = "zip 内未找到 SKILL.md";

std::mutex limits_mutex;
PackageLimits limits_value;

constexpr std::string_view kStagingPrefix = ".install-";
constexpr std::string_view kSetAsidePrefix = ".replaced-";
// Slugs of the catalogue may have several segments; deeper folders were not made by installs.
constexpr int kLeftoverDepth = 6;

// "<pid>-<random>-<counter>": the pid tells a later start whether the maker still runs.
std::string random_suffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  return fmt::format("{}-{:08x}-{}", ::getpid(), rd(), counter.fetch_add(1));
}

// The process that made a staging or set-aside folder of this name, none for other names.
std::optional<pid_t> leftover_owner(std::string_view name) {
  if (name.starts_with(kStagingPrefix))
    name.remove_prefix(kStagingPrefix.size());
  else if (name.starts_with(kSetAsidePrefix))
    name.remove_prefix(kSetAsidePrefix.size());
  else
    return std::nullopt;
  const auto dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  const auto digits = name.substr(0, dash);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::size_t remove_leftovers_below(const fs::path& dir, int depth) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    // Links are never followed: what they point at is not ours to clean.
    if (!fs::is_directory(it->symlink_status(kind_ec)) || kind_ec) continue;
    const std::string name = it->path().filename().native();
    if (const auto owner = leftover_owner(name)) {
      if (*owner == ::getpid() || ::kill(*owner, 0) == 0 || errno != ESRCH) continue;
      std::error_code rm_ec;
      fs::remove_all(it->path(), rm_ec);
      if (!rm_ec) ++removed;
      continue;
    }
    if (depth + 1 < kLeftoverDepth && !name.starts_with('.'))
      removed += remove_leftovers_below(it->path(), depth + 1);
  }
  return removed;
}

struct ArchiveReader {
  struct archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};
struct DiskWriter {
  struct archive* a = archive_write_disk_new();
  ~DiskWriter() { archive_write_free(a); }
};

std::string archive_text(struct archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "unknown error";
}

std::expected<void, std::string> open_zip(ArchiveReader& r, std::string_view bytes) {
  archive_read_support_format_zip(r.a);
  if (archive_read_open_memory(r.a, bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(fmt::format("open zip: {}", archive_text(r.a)));
  return {};
}

const char* entry_name(struct archive_entry* e) {
  const char* n = archive_entry_pathname_utf8(e);
  return n ? n : archive_entry_pathname(e);
}

// The wrapping folder ("top/") when every named entry lies below one top-level folder.
std::string find_wrapper(std::string_view bytes) {
  ArchiveReader r;
  if (!open_zip(r, bytes)) return {};
  std::string wrapper;
  struct archive_entry* e = nullptr;
  while (true) {
    const int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return {};
    const char* raw = entry_name(e);
    if (!raw) return {};
    const std::string_view name = raw;
    if (name.empty()) continue;
    const auto slash = name.find('/');
    if (slash == std::string_view::npos) return {};
    const std::string candidate(name.substr(0, slash + 1));
    if (wrapper.empty())
      wrapper = candidate;
    else if (candidate != wrapper)
      return {};
  }
  return wrapper;
}

// Extracts every entry below `root` (an existing, canonical folder).
std::expected<void, std::string> extract(std::string_view bytes, const fs::path& root,
                                         const PackageLimits& limits) {
  const std::string wrapper = find_wrapper(bytes);
  ArchiveReader r;
  if (auto opened = open_zip(r, bytes); !opened) return opened;
  DiskWriter w;
  archive_write_disk_set_options(w.a, ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  std::uint64_t unpacked = 0;
  std::vector<char> buf(64 * 1024);
  struct archive_entry* e = nullptr;
  for (std::size_t index = 0;; ++index) {
    const int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return std::unexpected(fmt::format("zip entry {}: {}", index, archive_text(r.a)));
    if (index >= limits.max_entries)
      return std::unexpected(fmt::format("zip too large: more than {} entries", limits.max_entries));
    const char* raw = entry_name(e);
    if (!raw) return std::unexpected(fmt::format("zip entry {}: unreadable name", index));
    const std::string name = raw;
    std::string rel = !wrapper.empty() && name.starts_with(wrapper) ? name.substr(wrapper.size()) : name;
    if (rel.empty()) continue;
    if (rel.find("..") != std::string::npos || rel.starts_with('/') || rel.starts_with('\\'))
      return std::unexpected(fmt::format("unsafe zip entry: {}", name));
    const bool folder = rel.ends_with('/') || archive_entry_filetype(e) == AE_IFDIR;
    while (rel.ends_with('/')) rel.pop_back();
    const fs::path target = root / rel;

    std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> out(archive_entry_new(),
                                                                             archive_entry_free);
    archive_entry_set_pathname(out.get(), target.c_str());
    archive_entry_set_filetype(out.get(), folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(out.get(), folder ? 0700 : 0600);
    if (archive_write_header(w.a, out.get()) != ARCHIVE_OK)
      return std::unexpected(fmt::format("{} {}: {}", folder ? "mkdir" : "create", rel, archive_text(w.a)));
    if (!folder) {
      const bool skill_file = rel == kSkillFile;
      std::uint64_t entry_bytes = 0;
      auto add = [&](const char* data, std::size_t n) -> std::expected<void, std::string> {
        unpacked += n;
        entry_bytes += n;
        // Stopped while it unpacks: the instructions are read whole later.
        if (skill_file && entry_bytes > limits.max_skill_file_bytes)
          return std::unexpected(
              fmt::format("zip too large: SKILL.md larger than {} bytes", limits.max_skill_file_bytes));
        if (unpacked > limits.max_unpacked_bytes)
          return std::unexpected(
              fmt::format("zip too large: more than {} bytes unpacked", limits.max_unpacked_bytes));
        if (n > 0 && archive_write_data(w.a, data, n) < 0)
          return std::unexpected(fmt::format("write {}: {}", rel, archive_text(w.a)));
        return {};
      };
      if (archive_entry_filetype(e) == AE_IFLNK) {
        // A link is kept as a plain file holding its target text.
        const char* link = archive_entry_symlink(e);
        const std::string_view text = link ? link : "";
        if (auto added = add(text.data(), text.size()); !added) return added;
      }
      while (true) {
        const la_ssize_t n = archive_read_data(r.a, buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0) return std::unexpected(fmt::format("write {}: {}", rel, archive_text(r.a)));
        if (auto added = add(buf.data(), static_cast<std::size_t>(n)); !added) return added;
      }
    }
    if (archive_write_finish_entry(w.a) < ARCHIVE_WARN)
      return std::unexpected(fmt::format("write {}: {}", rel, archive_text(w.a)));
  }
  return {};
}

}  // namespace

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool exists_as_anything(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

PackageLimits package_limits() {
  std::lock_guard lock(limits_mutex);
  return limits_value;
}

void set_package_limits(PackageLimits limits) {
  std::lock_guard lock(limits_mutex);
  limits_value = limits;
}

std::size_t remove_install_leftovers(const fs::path& root) { return remove_leftovers_below(root, 0); }

Result install_zip_to(const fs::path& dest, std::string_view bytes) {
  const PackageLimits limits = package_limits();
  const fs::path parent = dest.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected("create skill dir: " + os_error_text(ec));
  const fs::path staging = parent / (std::string(kStagingPrefix) + random_suffix());
  fs::create_directory(staging, ec);
  if (ec) return std::unexpected("create skill dir: " + os_error_text(ec));
  auto discard = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };
  // Entries are written below the resolved folder, so the link checks never trip over a linked
  // home folder while still refusing links inside the package's own tree.
  const fs::path real = fs::canonical(staging, ec);
  if (ec) {
    discard();
    return std::unexpected("create skill dir: " + os_error_text(ec));
  }
  if (auto done = extract(bytes, real, limits); !done) {
    discard();
    return done;
  }
  if (!is_file(staging / kSkillFile)) {
    discard();
    return std::unexpected(std::string(kNoSkillMd));
  }
  if (fs::file_size(staging / kSkillFile, ec) > limits.max_skill_file_bytes && !ec) {
    discard();
    return std::unexpected(
        fmt::format("zip too large: SKILL.md larger than {} bytes", limits.max_skill_file_bytes));
  }
  // Swap: the old skill goes aside, the new one takes its name, then the old one is removed.
  std::optional<fs::path> old;
  if (exists_as_anything(dest)) {
    old = parent / (std::string(kSetAsidePrefix) + random_suffix());
    fs::rename(dest, *old, ec);
    if (ec) {
      discard();
      return std::unexpected("clean existing: " + os_error_text(ec));
    }
  }
  fs::rename(staging, dest, ec);
  if (ec) {
    const std::string text = os_error_text(ec);
    if (old) fs::rename(*old, dest, ec);
    discard();
    return std::unexpected("create skill dir: " + text);
  }
  if (old) fs::remove_all(*old, ec);
  return {};
}

}  // namespace quorix_app::commands::subagent_skills
