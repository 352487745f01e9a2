#include "core/asr/sherpa_local/model_download.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/asr/sherpa_local/model_files.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/atomic_file.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"

extern char** environ;

namespace quorix_core::asr::sherpa_local {

std::atomic<bool> MODEL_DOWNLOAD_IN_FLIGHT{false};

namespace {

namespace log = runtime::log;
namespace fs = std::filesystem;
constexpr std::string_view kModelDownloadLog = "quorix_core::asr::sherpa_local";

constexpr std::uint64_t kMinModelBytes = 1024 * 1024;
// The digests of the two files the sources serve. Empty until the release is pinned: a file
// can then never verify, so nothing unverified is ever moved into place.
constexpr std::string_view kModelSha256 = QUORIX_SENSEVOICE_MODEL_SHA256;
constexpr std::string_view kTokensSha256 = QUORIX_SENSEVOICE_TOKENS_SHA256;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::uint64_t size_or_zero(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

bool visible_ascii(std::string_view value) {
  for (const unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal number fitting in 64 bits, with an optional leading "+".
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string_view> content_range(const net::Headers& headers) {
  const auto value = headers.get("Content-Range");
  if (!value || !visible_ascii(*value)) return std::nullopt;
  return trim(*value);
}

// Sleeps `d` unless the token is cancelled first; false when cancelled.
bool pause_for(std::chrono::milliseconds d, const net::CancelToken& cancel) {
  struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
  };
  auto w = std::make_shared<Waiter>();
  const auto id = cancel.on_cancel([w] {
    std::lock_guard lock(w->m);
    w->woken = true;
    w->cv.notify_all();
  });
  {
    std::unique_lock lock(w->m);
    w->cv.wait_for(lock, d, [&] { return w->woken; });
  }
  cancel.forget(id);
  return !cancel.cancelled();
}

// Writes all of `data`, repeating interrupted and partial writes.
bool write_all(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

enum class Pass { done, restart };

struct PassOutcome {
  Pass pass = Pass::done;
  DownloadResult result;
};

PassOutcome verify_and_finalize(const std::string& url, const fs::path& temp, const fs::path& target,
                                std::string_view expected) {
  auto matches = file_sha256_matches(temp, expected);
  if (!matches) return {Pass::done, std::unexpected(matches.error())};
  if (!*matches) {
    remove_quietly(temp);
    return {Pass::done,
            std::unexpected(QuorixError::asr_model_not_found("downloaded file checksum mismatch: " + url))};
  }
  return {Pass::done, finalize_download(temp, target)};
}

PassOutcome transfer_pass(int pass, const std::string& url, std::string_view file_name,
                          const fs::path& target, std::string_view expected, std::uint64_t min_size,
                          const DownloadOptions& options) {
  const fs::path temp = temporary_path(target);
  const std::uint64_t existing = size_or_zero(temp);

  net::HttpClientOptions client_options;
  client_options.connect_timeout = options.connect_timeout;
  client_options.idle_timeout = options.idle_timeout;
  client_options.timeout = std::chrono::milliseconds(0);
  net::HttpClient client(client_options);

  net::HttpRequest request;
  request.url = url;
  request.cancel = options.cancel;
  if (existing > 0) request.range(existing);

  int fd = -1;
  std::optional<QuorixError> failure;  // set by the callbacks to end the call
  std::optional<Pass> verdict;         // decided from the head without a body to write
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  int head_status = 0;
  net::Headers head_headers;

  auto on_head = [&](int status, const net::Headers& headers) -> bool {
    head_status = status;
    head_headers = headers;
    if (status == 416) {
      const auto whole = content_range_total_len(headers);
      if (existing >= min_size && whole && *whole == existing) {
        verdict = Pass::done;  // the temporary file is already complete
        return false;
      }
      if (pass == 0) {
        remove_quietly(temp);
        verdict = Pass::restart;
        return false;
      }
    }
    if (status < 200 || status > 299) {
      failure =
          QuorixError::asr_connection(fmt::format("download {}: HTTP {}", url, net::status_text(status)));
      return false;
    }
    if (status == 206 && existing > 0) {
      if (!content_range_starts_at(headers, existing)) {
        if (pass == 0) {
          remove_quietly(temp);
          verdict = Pass::restart;
        } else {
          failure =
              QuorixError::asr_connection(fmt::format("download {}: invalid Content-Range for resume", url));
        }
        return false;
      }
      fd = ::open(temp.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) {
        failure = QuorixError::asr_connection("open temp file: " + errno_text(errno));
        return false;
      }
      received = existing;
    } else {
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) {
        failure = QuorixError::asr_connection("create temp file: " + errno_text(errno));
        return false;
      }
      received = 0;
    }
    if (const auto length = headers.get("Content-Length")) {
      if (const auto n = parse_u64(trim(*length))) total = received + *n;
    }
    if (options.on_progress) options.on_progress({std::string(file_name), received, total});
    return true;
  };
  auto on_chunk = [&](std::string_view chunk) -> bool {
    int err = 0;
    if (!write_all(fd, chunk, err)) {
      failure = QuorixError::asr_connection("write chunk: " + errno_text(err));
      return false;
    }
    received += chunk.size();
    if (options.on_progress) options.on_progress({std::string(file_name), received, total});
    return true;
  };

  auto streamed = client.stream_blocking(std::move(request), on_head, on_chunk);
  const auto close_file = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
  };

  if (failure) {
    close_file();
    return {Pass::done, std::unexpected(*failure)};
  }
  if (verdict == Pass::restart) return {Pass::restart, {}};
  if (verdict == Pass::done) return verify_and_finalize(url, temp, target, expected);
  if (!streamed) {
    close_file();
    // Before the head nothing was written; after it the body was cut short and what arrived
    // stays in the temporary file for the next run to resume.
    if (head_status == 0)
      return {Pass::done, std::unexpected(QuorixError::asr_connection(
                              fmt::format("download {}: {}", url, streamed.error().text())))};
    return {Pass::done,
            std::unexpected(QuorixError::asr_connection("download chunk: " + streamed.error().text()))};
  }
  if (fd >= 0 && ::fsync(fd) != 0) {
    const int err = errno;
    close_file();
    return {Pass::done, std::unexpected(QuorixError::asr_connection("sync temp file: " + errno_text(err)))};
  }
  close_file();

  const std::uint64_t size = size_or_zero(temp);
  if (size < min_size) {
    remove_quietly(temp);
    return {Pass::done, std::unexpected(QuorixError::asr_model_not_found(
                            fmt::format("downloaded file too small: {} bytes from {}", size, url)))};
  }
  return verify_and_finalize(url, temp, target, expected);
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string model_file_url(std::string_view base, std::string_view file_name) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/{}/{}", base, kModelRelease, file_name);
}

fs::path temporary_path(const fs::path& target) {
  fs::path temp = target;
  temp.replace_extension("download");
  return temp;
}

std::expected<bool, QuorixError> file_sha256_matches(const fs::path& path, std::string_view expected) {
  // A pipe or device under a model's name would hold the check for ever.
  auto opened = runtime::open_regular_file(path);
  if (!opened) return std::unexpected(QuorixError::asr_connection("open checksum file: " + opened.error()));
  const int fd = *opened;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> block(65536);
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(QuorixError::asr_connection("read checksum file: " + errno_text(error)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex == expected;
}

bool content_range_starts_at(const net::Headers& headers, std::uint64_t start) {
  auto value = content_range(headers);
  if (!value || !value->starts_with("bytes ")) return false;
  std::string_view rest = value->substr(6);
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return false;
  const auto first = parse_u64(rest.substr(0, dash));
  return first && *first == start;
}

std::optional<std::uint64_t> content_range_total_len(const net::Headers& headers) {
  auto value = content_range(headers);
  if (!value || !value->starts_with("bytes */")) return std::nullopt;
  return parse_u64(value->substr(8));
}

DownloadResult finalize_download(const fs::path& temporary, const fs::path& target) {
  std::error_code ec;
  if (fs::is_regular_file(target, ec)) fs::remove(target, ec);
  fs::rename(temporary, target, ec);
  if (ec) return std::unexpected(QuorixError::asr_connection("rename downloaded file: " + ec.message()));
  return {};
}

DownloadResult download_file_resumable(const std::string& url, std::string_view file_name,
                                       const fs::path& target, std::string_view expected,
                                       std::uint64_t min_size, const DownloadOptions& options) {
  for (int pass = 0; pass < 2; ++pass) {
    auto outcome = transfer_pass(pass, url, file_name, target, expected, min_size, options);
    if (outcome.pass == Pass::done) return outcome.result;
  }
  // Only pass 0 can ask for a restart, so this is not reached.
  return std::unexpected(QuorixError::asr_connection(fmt::format("download {}: restarted twice", url)));
}

DownloadResult download_required_file(const std::vector<std::string>& bases, std::string_view file_name,
                                      const fs::path& target, std::string_view expected,
                                      std::uint64_t min_size, const DownloadOptions& options) {
  std::error_code ec;
  if (fs::exists(target, ec) && size_or_zero(target) >= min_size) {
    auto matches = file_sha256_matches(target, expected);
    if (!matches) return std::unexpected(matches.error());
    if (*matches) return {};
    log::warn(kModelDownloadLog, "sherpa_local: existing {} checksum mismatch, redownloading {}", file_name,
              target.string());
    remove_quietly(target);
  }
  std::optional<QuorixError> last;
  for (const auto& base : bases) {
    const std::string url = model_file_url(base, file_name);
    auto done = download_file_resumable(url, file_name, target, expected, min_size, options);
    if (done) return {};
    log::warn(kModelDownloadLog, "sherpa_local: download {} from {} failed: {}", file_name, base,
              done.error());
    last = done.error();
  }
  if (!last)
    return std::unexpected(
        QuorixError::asr_model_not_found(fmt::format("no download source configured for {}", file_name)));
  return std::unexpected(*last);
}

DownloadResult download_default_model_once(const ModelDownloadPlan& plan) {
  if (model_exists(plan.dir)) return {};
  std::error_code ec;
  fs::create_directories(plan.dir, ec);
  if (ec) return std::unexpected(QuorixError::config("create ASR model dir: " + ec.message()));
  for (const auto& file : plan.files) {
    auto done = download_required_file(plan.bases, file.name, plan.dir / file.name, file.sha256,
                                       file.min_size, plan.options);
    if (!done) return done;
  }
  if (model_exists(plan.dir)) return {};
  return std::unexpected(
      QuorixError::asr_model_not_found("downloaded SenseVoice model is incomplete in " + plan.dir.string()));
}

DownloadResult download_default_model_with_retries(const ModelDownloadPlan& plan) {
  const int total = std::max(plan.attempts, 1);
  DownloadResult outcome;
  for (int n = 1; n <= total; ++n) {
    outcome = download_default_model_once(plan);
    if (outcome) {
      MODEL_DOWNLOAD_IN_FLIGHT.store(false, std::memory_order_release);
      log::info(kModelDownloadLog, "sherpa_local: background model download completed");
      return outcome;
    }
    if (n == total || plan.options.cancel.cancelled()) break;
    const auto pause = plan.backoff_unit * (1LL << n);
    log::warn(kModelDownloadLog, "sherpa_local: model download attempt {}/{} failed: {}; retrying in {}s", n,
              total, outcome.error(), std::chrono::duration_cast<std::chrono::seconds>(pause).count());
    if (!pause_for(pause, plan.options.cancel)) break;
  }
  MODEL_DOWNLOAD_IN_FLIGHT.store(false, std::memory_order_release);
  log::warn(kModelDownloadLog, "sherpa_local: background model download failed: {}", outcome.error());
  return outcome;
}

bool spawn_background_download_if_missing(ModelDownloadPlan plan) {
  if (model_exists(plan.dir)) return false;
  bool expected = false;
  if (!MODEL_DOWNLOAD_IN_FLIGHT.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
    return false;
  runtime::blocking_pool().spawn(
      [plan = std::move(plan)] {
        try {
          (void)download_default_model_with_retries(plan);
        } catch (...) {
          MODEL_DOWNLOAD_IN_FLIGHT.store(false, std::memory_order_release);
          throw;
        }
      },
      "model download");
  return true;
}

bool spawn_background_download_if_missing() {
  return spawn_background_download_if_missing(default_model_plan());
}

std::vector<std::string> configured_base_urls(bool chinese_first) {
  std::vector<std::string> out;
  const std::string global = env_or_empty("QUORIX_ASR_MODEL_BASE_URL");
  const std::string mirror = env_or_empty("QUORIX_ASR_MODEL_MIRROR_URL");
  for (const auto& base : chinese_first ? std::array{mirror, global} : std::array{global, mirror})
    if (!trim(base).empty()) out.push_back(std::string(trim(base)));
  return out;
}

ModelDownloadPlan default_model_plan() {
  ModelDownloadPlan plan;
  plan.dir = resolve_model_dir();
  plan.bases = model_base_urls();
  plan.files = {{"model.int8.onnx", std::string(kModelSha256), kMinModelBytes},
                {"tokens.txt", std::string(kTokensSha256), 1}};
  return plan;
}

std::vector<std::string> locale_candidates() {
  std::vector<std::string> out;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && !trim(v).empty()) out.emplace_back(v);
  }
  return out;
}

bool locale_is_chinese(const std::vector<std::string>& candidates) {
  for (const auto& raw : candidates) {
    std::string c;
    for (char ch : trim(raw)) {
      if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') continue;
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      c += ch == '_' ? '-' : ch;
    }
    if (c == "cn" || c == "china" || c.find("zh-cn") != std::string::npos ||
        c.find("zh-hans-cn") != std::string::npos || c.find("zh-hans") != std::string::npos)
      return true;
  }
  return false;
}

std::vector<std::string> model_base_urls() {
  return configured_base_urls(locale_is_chinese(locale_candidates()));
}

std::optional<std::string> command_output(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  // Invalid UTF-8 is replaced, as the text is only compared, never executed.
  std::string text;
  for (std::size_t i = 0; i < out.size();) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= out.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(out[i + k]) >> 6) == 2;
    if (ok) {
      text.append(out, i, len);
      i += len;
    } else {
      text += "\xEF\xBF\xBD";
      ++i;
    }
  }
  const auto trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace quorix_core::asr::sherpa_local
