#include "app/plugins/pelion/installer.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/net/http_client.hpp"
#include "core/runtime/atomic_file.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/timer.hpp"
#include "core/serde/serde.hpp"
#include "core/text/bytes.hpp"

namespace quorix_app::plugins::pelion::installer {

namespace fs = std::filesystem;
namespace net = quorix_core::net;
namespace rt = quorix_core::runtime;
namespace log = quorix_core::runtime::log;

namespace {

constexpr std::string_view kInstallerLog = "quorix_app::plugins::pelion::installer";
constexpr std::size_t kShaBlock = 64 * 1024;
// A manifest names a version and a handful of shards; one far larger is not a manifest and is
// refused before it is held in memory.
constexpr std::size_t kManifestLimit = 1 << 20;
// A shard is written where another program of the user could have left a link or a pipe under
// its name: neither is written through nor waited on.
constexpr int kShardWriteFlags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
constexpr int kRenameAttempts = 30;
constexpr auto kProgressInterval = std::chrono::milliseconds(120);

using InstallResult = std::expected<fs::path, std::string>;

rt::AsyncMutex& install_lock() {
  static rt::AsyncMutex m;
  return m;
}
std::mutex& cancel_mutex() {
  static std::mutex m;
  return m;
}
std::optional<net::CancelToken>& cancel_slot() {
  static std::optional<net::CancelToken> slot;
  return slot;
}

void clear_cancel_token() {
  std::lock_guard lock(cancel_mutex());
  cancel_slot().reset();
}

std::expected<void, std::string> check_cancelled(const net::CancelToken& token) {
  if (token.cancelled()) return std::unexpected(std::string(kCancelledText));
  return {};
}

// The manifest and shards carry the code the application will run, so they come over HTTPS;
// plain HTTP is accepted for a loopback host only, and file:// for this machine's own disk.
std::expected<void, std::string> check_release_url(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(fmt::format("invalid release url: {}", url));
  const std::string scheme = std::string(parsed->scheme());
  if (scheme == "https") return {};
  const std::string host = std::string(parsed->host());
  if (scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "[::1]")) return {};
  if (scheme == "file" && (host.empty() || host == "localhost")) return {};
  return std::unexpected(fmt::format("insecure release url (https required): {}", url));
}

// The local path of a file:// address (percent-escapes decoded), or nothing for other schemes.
// The shared HTTP client speaks http and https only, so that no address from a server can make
// it read local files; a release on this machine's disk is read here instead.
std::optional<fs::path> local_release_path(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme() != "file") return std::nullopt;
  return fs::path(std::string(parsed->path()));
}

std::expected<std::string, std::string> read_local_manifest(const fs::path& path) {
  auto body = quorix_core::runtime::read_regular_file(path, kManifestLimit);
  if (!body) return std::unexpected(fmt::format("open {}: {}", path.string(), body.error()));
  return body;
}

// The manifest from a server, read piece by piece so that an endless or huge body stops at the
// limit instead of filling memory.
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_manifest(
    net::HttpClient& client, const std::string& url, const net::CancelToken& token) {
  net::HttpRequest request;
  request.url = url;
  request.cancel = token;
  auto open = client.open(std::move(request));
  auto opened = co_await std::move(open);
  if (!opened) {
    if (token.cancelled()) co_return std::unexpected(std::string(kCancelledText));
    co_return std::unexpected(fmt::format("fetch manifest: {}", opened.error().text()));
  }
  net::HttpStream stream = std::move(*opened);
  if (stream.status() >= 400 && stream.status() <= 599)
    co_return std::unexpected(fmt::format("manifest http: {}", net::status_text(stream.status())));
  std::string body;
  for (;;) {
    auto next = stream.next();
    auto chunk = co_await std::move(next);
    if (token.cancelled()) co_return std::unexpected(std::string(kCancelledText));
    if (!chunk) co_return std::unexpected(fmt::format("fetch manifest: {}", chunk.error().text()));
    if (!*chunk) break;
    if ((*chunk)->size() > kManifestLimit - body.size())
      co_return std::unexpected(fmt::format("fetch manifest: larger than {} bytes", kManifestLimit));
    body += **chunk;
  }
  co_return body;
}

std::string hex_lower(const unsigned char* data, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0xf]);
  }
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct ShardJob {
  std::string url;
  fs::path file;
  std::uint64_t index = 0;
  std::uint64_t count = 0;
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t size = 0;
  std::string version;
  bool background = false;
};

std::string download_message(std::uint64_t index, std::uint64_t count) {
  return fmt::format("下载中 ({}/{})", index + 1, count);
}

// Writes all of `data` to `fd`, repeating interrupted writes.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Tells the pages how far a shard has come, at most once per progress interval.
void report_download_progress(const AppHandle& app, const ShardJob& job, std::uint64_t received,
                              std::chrono::steady_clock::time_point& last_event) {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_event <= kProgressInterval) return;
  last_event = now;
  emit_progress(app, {InstallPhase::Download, download_message(job.index, job.count), job.index, job.count,
                      job.bytes_before + received, job.bytes_total, job.background, job.version});
}

// A shard on this machine's disk is copied whole (resuming saves nothing there), in the same
// chunks, cancel checks and progress events as a download.
std::expected<void, std::string> copy_local_shard(const AppHandle& app, const fs::path& source,
                                                  const ShardJob& job, const net::CancelToken& token) {
  // Never a pipe or a device named by the address: the open would wait, the read never end.
  auto opened = quorix_core::runtime::open_regular_file(source);
  if (!opened) return std::unexpected(fmt::format("GET {}: {}", job.url, opened.error()));
  Fd in;
  in.fd = *opened;
  Fd out;
  out.fd = ::open(job.file.c_str(), kShardWriteFlags | O_CREAT | O_TRUNC, 0666);
  if (out.fd < 0)
    return std::unexpected(fmt::format("create {}: {}", job.file.string(), std::strerror(errno)));
  std::vector<char> buffer(kShaBlock);
  std::uint64_t received = 0;
  auto last_event = std::chrono::steady_clock::now();
  for (;;) {
    if (token.cancelled()) return std::unexpected(std::string(kCancelledText));
    // The manifest names the shard's size: one byte past it is enough to know the file is
    // something else, before it could fill the disk.
    const std::uint64_t room = job.size - std::min(received, job.size);
    const std::size_t want = room >= buffer.size() ? buffer.size() : static_cast<std::size_t>(room) + 1;
    const ssize_t n = ::read(in.fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("read stream: {}", std::strerror(errno)));
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > room)
      return std::unexpected(fmt::format("read stream: more than the {} bytes of the shard", job.size));
    if (!write_all(out.fd, std::string_view(buffer.data(), static_cast<std::size_t>(n))))
      return std::unexpected(fmt::format("write shard: {}", std::strerror(errno)));
    received += static_cast<std::uint64_t>(n);
    report_download_progress(app, job, received, last_event);
  }
  return {};
}

boost::asio::awaitable<std::expected<void, std::string>> download_one(const AppHandle& app,
                                                                      net::HttpClient& client,
                                                                      const ShardJob& job,
                                                                      const net::CancelToken& token) {
  if (auto local = local_release_path(job.url)) co_return copy_local_shard(app, *local, job, token);
  std::error_code ec;
  std::uint64_t offset = fs::exists(job.file, ec) ? fs::file_size(job.file, ec) : 0;
  if (ec) offset = 0;
  if (offset >= job.size && offset > 0) {
    fs::remove(job.file, ec);
    offset = 0;
  }
  net::HttpRequest request;
  request.url = job.url;
  request.cancel = token;
  // A shard may take long over a slow line: no total limit, the client's idle limit applies.
  request.timeout = std::chrono::milliseconds(0);
  if (offset > 0) request.range(offset);
  auto open = client.open(std::move(request));
  auto opened = co_await std::move(open);
  if (!opened) {
    if (token.cancelled()) co_return std::unexpected(std::string(kCancelledText));
    co_return std::unexpected(fmt::format("GET {}: {}", job.url, opened.error().text()));
  }
  net::HttpStream stream = std::move(*opened);
  if (stream.status() >= 400 && stream.status() <= 599)
    co_return std::unexpected(fmt::format("GET {} status: {}", job.url, net::status_text(stream.status())));

  Fd out;
  if (offset > 0 && stream.status() == 206) {
    out.fd = ::open(job.file.c_str(), kShardWriteFlags);
    if (out.fd < 0)
      co_return std::unexpected(fmt::format("open {}: {}", job.file.string(), std::strerror(errno)));
    if (::lseek(out.fd, static_cast<off_t>(offset), SEEK_SET) < 0)
      co_return std::unexpected(fmt::format("seek: {}", std::strerror(errno)));
  } else {
    if (offset > 0) {
      log::warn(kInstallerLog, "[pelion/installer] server ignored Range, re-downloading {}", job.url);
      fs::remove(job.file, ec);
      offset = 0;
    }
    out.fd = ::open(job.file.c_str(), kShardWriteFlags | O_CREAT | O_TRUNC, 0666);
    if (out.fd < 0)
      co_return std::unexpected(fmt::format("create {}: {}", job.file.string(), std::strerror(errno)));
  }

  std::uint64_t received = offset;
  auto last_event = std::chrono::steady_clock::now();
  for (;;) {
    auto next = stream.next();
    auto chunk = co_await std::move(next);
    if (token.cancelled()) co_return std::unexpected(std::string(kCancelledText));
    if (!chunk) co_return std::unexpected(fmt::format("read stream: {}", chunk.error().text()));
    if (!*chunk) break;
    // The manifest names each shard's size: a peer sending more is sending something else, and
    // would otherwise fill the disk before the digest check could refuse it.
    if ((*chunk)->size() > job.size - std::min(received, job.size))
      co_return std::unexpected(fmt::format("read stream: more than the {} bytes of the shard", job.size));
    if (!write_all(out.fd, **chunk))
      co_return std::unexpected(fmt::format("write shard: {}", std::strerror(errno)));
    received += (*chunk)->size();
    report_download_progress(app, job, received, last_event);
  }
  co_return std::expected<void, std::string>();
}

// Puts the folder `from` where `to` is in one step. An existing `to` trades places with
// `from`, so that at every moment one complete copy stands at `to` (a replace stopped at any
// point, by a crash too, leaves a working install), and the old copy ends up at `from`, for
// the caller to delete. Where the file system cannot trade places, the old copy is first moved
// aside to `aside` and put back when the new one cannot take its place.
std::error_code move_into_place(const fs::path& from, const fs::path& to, const fs::path& aside) {
  struct stat existing {};
  if (::lstat(to.c_str(), &existing) != 0) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) return {};
  const int exchange_error = errno;
  if (exchange_error != EINVAL && exchange_error != ENOSYS && exchange_error != ENOTSUP)
    return std::error_code(exchange_error, std::generic_category());
  std::error_code ec;
  fs::remove_all(aside, ec);
  fs::rename(to, aside, ec);
  if (ec) return ec;
  fs::rename(from, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::rename(aside, to, ignored);
    return ec;
  }
  fs::rename(aside, from, ec);
  return {};
}

// Moves `from` to `to`, retrying while the target is busy (a running entry script).
boost::asio::awaitable<std::error_code> rename_with_retry(const fs::path& from, const fs::path& to,
                                                          const fs::path& aside,
                                                          const net::CancelToken& token) {
  auto wait = std::chrono::milliseconds(100);
  for (int attempt = 1;; ++attempt) {
    const std::error_code ec = move_into_place(from, to, aside);
    if (!ec) co_return ec;
    const bool busy = ec.value() == EBUSY || ec.value() == ETXTBSY;
    if (!busy || attempt == kRenameAttempts || token.cancelled()) co_return ec;
    log::warn(kInstallerLog, "[pelion/installer] rename {} → {} blocked (os error {}), retry {}/{} in {}ms",
              from.string(), to.string(), ec.value(), attempt, kRenameAttempts, wait.count());
    co_await rt::sleep_for(wait);
    wait = std::min(wait * 2, std::chrono::milliseconds(500));
  }
}

boost::asio::awaitable<InstallResult> install_inner(const AppHandle& app, const std::string& version,
                                                    bool background, const net::CancelToken& token) {
  auto progress = [&](InstallPhase phase, std::string message, std::uint64_t idx, std::uint64_t count,
                      std::uint64_t done, std::uint64_t total) {
    emit_progress(app, {phase, std::move(message), idx, count, done, total, background, version});
  };
  const std::string release =
      fmt::format("{}/{}/{}-{}", release_base_url(), version, kPlatformKey, arch_key());
  const std::string manifest_url = fmt::format("{}/manifest.json", release);
  progress(InstallPhase::Manifest, "拉取清单", 0, 0, 0, 0);
  if (auto ok = check_release_url(manifest_url); !ok) co_return std::unexpected(ok.error());

  net::HttpClientOptions options;
  options.user_agent = fmt::format("quorix-pelion-installer/{}", version);
  net::HttpClient client(options);

  std::string manifest_body;
  if (auto local = local_release_path(manifest_url)) {
    auto read = read_local_manifest(*local);
    if (!read) co_return std::unexpected(fmt::format("fetch manifest: {}", read.error()));
    manifest_body = std::move(*read);
  } else {
    auto fetch = fetch_manifest(client, manifest_url, token);
    auto fetched = co_await std::move(fetch);
    if (!fetched) co_return std::unexpected(fetched.error());
    manifest_body = std::move(*fetched);
  }
  auto manifest = quorix_core::serde::from_json<PelionManifest>(manifest_body);
  if (!manifest) co_return std::unexpected(fmt::format("parse manifest: {}", manifest.error().message()));
  if (manifest->version != version)
    co_return std::unexpected(
        fmt::format("manifest version mismatch: expected {}, got {}", version, manifest->version));
  if (manifest->shards.empty()) co_return std::unexpected(std::string("manifest shards empty"));
  for (const auto& shard : manifest->shards)
    if (!is_plain_file_name(shard.name))
      co_return std::unexpected(fmt::format("manifest shard name is not a plain file name: {}", shard.name));

  std::uint64_t total = 0;
  for (const auto& shard : manifest->shards) total += shard.size;
  const std::uint64_t count = manifest->shards.size();
  const fs::path stage = stage_dir(version);
  std::error_code ec;
  fs::create_directories(stage, ec);
  if (ec) co_return std::unexpected(fmt::format("mkdir stage: {}", ec.message()));

  std::uint64_t done = 0;
  std::vector<fs::path> files;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto& shard = manifest->shards[i];
    if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());
    const ShardJob job{fmt::format("{}/{}", release, shard.name),
                       stage / shard.name,
                       i,
                       count,
                       done,
                       total,
                       shard.size,
                       version,
                       background};
    progress(InstallPhase::Download, download_message(i, count), i, count, done, total);
    auto download = download_one(app, client, job, token);
    if (auto got = co_await std::move(download); !got) co_return std::unexpected(got.error());
    if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());
    progress(InstallPhase::Verify, "校验中", i, count, done + shard.size, total);
    if (auto verified = verify_sha256(job.file, shard.sha256); !verified) {
      log::warn(kInstallerLog, "[pelion/installer] sha mismatch for {}, retrying: {}", shard.name,
                verified.error());
      fs::remove(job.file, ec);
      auto again = download_one(app, client, job, token);
      if (auto got = co_await std::move(again); !got) co_return std::unexpected(got.error());
      if (auto second = verify_sha256(job.file, shard.sha256); !second)
        co_return std::unexpected(second.error());
    }
    done += shard.size;
    files.push_back(job.file);
  }
  if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());
  progress(InstallPhase::Extract, "准备中", count, count, done, total);

  const fs::path extracted = stage / "__extracted__";
  fs::remove_all(extracted, ec);
  ec.clear();
  fs::create_directories(extracted, ec);
  if (ec) co_return std::unexpected(fmt::format("mkdir extracted: {}", ec.message()));
  std::expected<void, std::string> unpacked;
  try {
    auto job =
        rt::blocking_pool().run([files, extracted] { return extract_concat_tar_gz(files, extracted); });
    unpacked = co_await std::move(job);
  } catch (const std::exception& e) {
    co_return std::unexpected(fmt::format("extract task join: {}", e.what()));
  }
  if (!unpacked) co_return std::unexpected(unpacked.error());

  fs::path source = extracted;
  if (fs::is_directory(extracted / "pelion", ec)) source = extracted / "pelion";
  // What the copy holds goes in with it, so that a later start can tell it from a release of
  // the same name with other content.
  if (auto recorded = rt::write_file_atomic(source / kReleaseRecordName, release_digest(*manifest));
      !recorded)
    co_return std::unexpected(fmt::format("write release record: {}", rt::os_error_text(recorded.error())));
  const fs::path target = version_dir(version);
  const fs::path bin = target / "run.sh";
  // A release without its entry script would take the place of one that can start.
  if (!fs::exists(source / "run.sh", ec))
    co_return std::unexpected(fmt::format("post-install bin missing: {}", bin.string()));
  fs::create_directories(target.parent_path(), ec);
  // The former copy of this version stays usable until the new one stands in its place.
  auto move = rename_with_retry(source, target, stage / "__previous__", token);
  if (auto moved = co_await std::move(move); moved)
    co_return std::unexpected(fmt::format("rename stage→install: {}", moved.message()));
  fs::remove_all(stage, ec);
  for (const char* entry : {"run.sh", "pelion"}) {
    const fs::path p = target / entry;
    if (fs::exists(p, ec)) fs::permissions(p, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
  }
  if (!fs::exists(bin, ec))
    co_return std::unexpected(fmt::format("post-install bin missing: {}", bin.string()));
  co_return bin;
}

// ---- extraction -------------------------------------------------------------------

struct ConcatReader {
  std::vector<std::FILE*> files;
  std::size_t current = 0;
  std::vector<char> buffer = std::vector<char>(kShaBlock);
  ~ConcatReader() {
    for (auto* f : files)
      if (f) std::fclose(f);
  }
};

la_ssize_t concat_read(struct archive* a, void* data, const void** out) {
  auto* r = static_cast<ConcatReader*>(data);
  while (r->current < r->files.size()) {
    const std::size_t n = std::fread(r->buffer.data(), 1, r->buffer.size(), r->files[r->current]);
    if (n > 0) {
      *out = r->buffer.data();
      return static_cast<la_ssize_t>(n);
    }
    if (std::ferror(r->files[r->current])) {
      archive_set_error(a, EIO, "read shard: %s", std::strerror(errno));
      return -1;
    }
    ++r->current;
  }
  return 0;
}

// The path lexically inside the root: relative, without "..", not empty.
bool stays_inside(const fs::path& relative) {
  if (relative.empty() || relative.is_absolute() || relative.has_root_name() || relative.has_root_directory())
    return false;
  for (const auto& part : relative) {
    if (part == "..") return false;
  }
  return true;
}

// A symbolic link's target, taken from the link's own folder, stays inside the root.
bool link_target_inside(const fs::path& entry, const fs::path& link_target) {
  if (link_target.is_absolute()) return false;
  int depth = 0;
  const fs::path joined = entry.parent_path() / link_target;
  for (const auto& part : joined) {
    if (part == "." || part.empty()) continue;
    if (part == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

struct ArchiveRead {
  struct archive* a = archive_read_new();
  ~ArchiveRead() { archive_read_free(a); }
};
struct ArchiveWrite {
  struct archive* a = archive_write_disk_new();
  ~ArchiveWrite() { archive_write_free(a); }
};

}  // namespace

std::string release_base_url() {
  const char* v = std::getenv("QUORIX_PELION_RELEASE_URL");
  std::string url = v && *v ? std::string(v) : std::string(default_release_url());
  while (url.ends_with('/')) url.pop_back();
  return url;
}

std::string_view arch_key() {
#if defined(__aarch64__)
  return "aarch64";
#else
  return "x86_64";
#endif
}

std::string_view phase_name(InstallPhase phase) {
  switch (phase) {
    case InstallPhase::Manifest:
      return "manifest";
    case InstallPhase::Download:
      return "download";
    case InstallPhase::Verify:
      return "verify";
    case InstallPhase::Extract:
      return "extract";
    case InstallPhase::Done:
      return "done";
    case InstallPhase::Failed:
      return "failed";
    case InstallPhase::Cancelled:
      return "cancelled";
  }
  return "failed";
}

nlohmann::ordered_json to_json(const InstallProgress& p) {
  nlohmann::ordered_json j;
  j["phase"] = phase_name(p.phase);
  j["message"] = p.message;
  j["shard_idx"] = p.shard_idx;
  j["shard_count"] = p.shard_count;
  j["bytes_done"] = p.bytes_done;
  j["bytes_total"] = p.bytes_total;
  j["background"] = p.background;
  j["version"] = p.version;
  return j;
}

void emit_progress(const AppHandle& app, const InstallProgress& p) {
  app.emit_event(kProgressEvent, nlohmann::json::parse(to_json(p).dump()));
}

std::string release_digest(const PelionManifest& manifest) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  for (const auto& shard : manifest.shards) {
    // Each field ends with a byte no field holds, so that no two shard lists read the same.
    std::string line = shard.name;
    line += '\0';
    for (char c : shard.sha256) line += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    line += '\0';
    line += std::to_string(shard.size);
    line += '\n';
    EVP_DigestUpdate(ctx.get(), line.data(), line.size());
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  return hex_lower(digest.data(), len);
}

bool installed_copy_outdated(std::string_view version) {
  if (!version_installed(version)) return false;
  const std::string manifest_url =
      fmt::format("{}/{}/{}-{}/manifest.json", release_base_url(), version, kPlatformKey, arch_key());
  const auto local = local_release_path(manifest_url);
  if (!local) return false;
  auto body = read_local_manifest(*local);
  if (!body) return false;
  auto manifest = quorix_core::serde::from_json<PelionManifest>(*body);
  if (!manifest || manifest->version != version || manifest->shards.empty()) return false;
  auto recorded = rt::read_regular_file(version_dir(version) / kReleaseRecordName, 256);
  if (!recorded) return true;
  return quorix_core::text::trim_bytes(*recorded) != release_digest(*manifest);
}

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

net::CancelToken new_cancel_token() {
  net::CancelToken token;
  std::lock_guard lock(cancel_mutex());
  cancel_slot() = token;
  return token;
}

bool cancel_install() {
  std::lock_guard lock(cancel_mutex());
  if (!cancel_slot()) return false;
  cancel_slot()->cancel();
  return true;
}

std::expected<void, std::string> verify_sha256(const fs::path& path, std::string_view expected) {
  auto opened = quorix_core::runtime::open_regular_file(path);
  if (!opened) return std::unexpected(fmt::format("open {}: {}", path.string(), opened.error()));
  Fd in;
  in.fd = *opened;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> block(kShaBlock);
  for (;;) {
    const ssize_t n = ::read(in.fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("read sha: {}", std::strerror(errno)));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  const std::string got = hex_lower(digest.data(), len);
  if (!equal_ignoring_ascii_case(got, expected))
    return std::unexpected(
        fmt::format("sha256 mismatch for {}: expected {}, got {}", path.string(), expected, got));
  return {};
}

std::expected<void, std::string> extract_concat_tar_gz(const std::vector<fs::path>& files,
                                                       const fs::path& target) {
  ConcatReader reader;
  for (const auto& f : files) {
    std::FILE* fp = std::fopen(f.c_str(), "rbe");
    if (!fp) return std::unexpected(fmt::format("open shard {}: {}", f.string(), std::strerror(errno)));
    reader.files.push_back(fp);
  }
  if (reader.files.empty()) return std::unexpected(std::string("no shards"));
  std::error_code ec;
  const fs::path root = fs::canonical(target, ec);
  if (ec) return std::unexpected(fmt::format("tar unpack: {}", ec.message()));

  ArchiveRead in;
  archive_read_support_filter_gzip(in.a);
  archive_read_support_format_tar(in.a);
  if (archive_read_open(in.a, &reader, nullptr, concat_read, nullptr) != ARCHIVE_OK)
    return std::unexpected(fmt::format("tar unpack: {}", archive_error_string(in.a)));
  ArchiveWrite out;
  // Paths are made absolute below the extraction folder after the checks, so the absolute-path
  // refusal is applied to the archive's own names here instead of by the writer.
  archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                            ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                            ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_UNLINK);
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(in.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return std::unexpected(fmt::format("tar unpack: {}", archive_error_string(in.a)));
    const char* raw_name = archive_entry_pathname(entry);
    const fs::path name = raw_name ? fs::path(raw_name) : fs::path();
    const auto type = archive_entry_filetype(entry);
    auto skip = [&](std::string_view why) {
      log::warn(kInstallerLog, "[pelion/installer] skipped archive entry {}: {}", name.string(), why);
    };
    const char* hard = archive_entry_hardlink(entry);
    // A hard link carries no file type of its own; what matters is where it points.
    if (!hard && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      skip("not a file, folder or link");
      continue;
    }
    if (!stays_inside(name.lexically_normal()) || !stays_inside(name)) {
      skip("outside the extraction folder");
      continue;
    }
    if (!hard && type == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      if (!link || !link_target_inside(name, fs::path(link))) {
        skip("link pointing outside the extraction folder");
        continue;
      }
    }
    if (hard) {
      const fs::path hard_path(hard);
      if (!stays_inside(hard_path.lexically_normal()) || !stays_inside(hard_path)) {
        skip("hard link to outside the extraction folder");
        continue;
      }
      archive_entry_set_hardlink(entry, (root / hard_path).c_str());
    }
    archive_entry_set_pathname(entry, (root / name).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    const int w = archive_write_header(out.a, entry);
    if (w < ARCHIVE_WARN) {
      // A refused entry (a link in its way, for one) is skipped; the rest still unpacks.
      skip(archive_error_string(out.a) ? archive_error_string(out.a) : "refused");
      continue;
    }
    if (archive_entry_size(entry) > 0 && type == AE_IFREG) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int d = archive_read_data_block(in.a, &buf, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d < ARCHIVE_WARN)
          return std::unexpected(fmt::format("tar unpack: {}", archive_error_string(in.a)));
        if (archive_write_data_block(out.a, buf, size, offset) < ARCHIVE_WARN)
          return std::unexpected(fmt::format("tar unpack: {}", archive_error_string(out.a)));
      }
    }
    if (archive_write_finish_entry(out.a) < ARCHIVE_WARN)
      return std::unexpected(fmt::format("tar unpack: {}", archive_error_string(out.a)));
  }
  if (archive_write_close(out.a) < ARCHIVE_WARN)
    return std::unexpected(fmt::format("tar unpack: {}", archive_error_string(out.a)));
  return {};
}

boost::asio::awaitable<InstallResult> install_to(AppHandle app, std::string version, bool background,
                                                 bool activate) {
  auto already = [&]() -> std::optional<InstallResult> {
    // A copy of this version that holds another release (an earlier build of it) is replaced.
    if (!version_installed(version) || installed_copy_outdated(version)) return std::nullopt;
    const fs::path bin = version_dir(version) / "run.sh";
    if (!activate) return bin;
    if (active_version() == version) {
      (void)activate_version(version);
      return bin;
    }
    return std::nullopt;
  };
  if (auto done = already()) co_return std::move(*done);
  auto take = install_lock().lock();
  auto guard = co_await std::move(take);
  if (auto done = already()) co_return std::move(*done);

  const auto token = new_cancel_token();
  auto body = install_inner(app, version, background, token);
  auto result = co_await std::move(body);
  clear_cancel_token();
  if (!result) {
    emit_progress(app, {token.cancelled() ? InstallPhase::Cancelled : InstallPhase::Failed, result.error(), 0,
                        0, 0, 0, background, version});
    co_return result;
  }
  if (activate) {
    if (auto activated = activate_version(version); !activated) {
      // Without a final event the panel would stay at "extract".
      emit_progress(app, {InstallPhase::Failed, activated.error(), 0, 0, 0, 0, background, version});
      co_return std::unexpected(activated.error());
    }
  }
  if (background) app.emit_event(kReadyEvent, nlohmann::json{{"version", version}});
  prune_old_versions(2);
  emit_progress(
      app, {InstallPhase::Done, fmt::format("pelion {} 安装完成", version), 0, 0, 0, 0, background, version});
  co_return result;
}

boost::asio::awaitable<InstallResult> ensure_installed(AppHandle app) {
  auto op = install_to(std::move(app), std::string(EXPECTED_VERSION), false, true);
  co_return co_await std::move(op);
}

boost::asio::awaitable<InstallResult> install_background(AppHandle app) {
  auto op = install_to(std::move(app), std::string(EXPECTED_VERSION), true, false);
  co_return co_await std::move(op);
}

InstallStatus current_status() {
  InstallStatus s;
  s.active_version = active_version();
  s.latest_version = std::string(EXPECTED_VERSION);
  s.installed_versions = installed_versions();
  s.installed = s.active_version == EXPECTED_VERSION && version_installed(EXPECTED_VERSION) &&
                !installed_copy_outdated(EXPECTED_VERSION);
  return s;
}

nlohmann::ordered_json to_json(const InstallStatus& s) {
  nlohmann::ordered_json j;
  j["installed"] = s.installed;
  j["active_version"] =
      s.active_version ? nlohmann::ordered_json(*s.active_version) : nlohmann::ordered_json(nullptr);
  j["latest_version"] = s.latest_version;
  j["installed_versions"] = s.installed_versions;
  return j;
}

}  // namespace quorix_app::plugins::pelion::installer
