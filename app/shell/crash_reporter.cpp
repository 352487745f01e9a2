#include "app/shell/crash_reporter.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "app/context/window_table.hpp"
#include "app/framework/log_buffer.hpp"
#include "core/account/backend.hpp"
#include "core/config/config.hpp"
#include "core/runtime/atomic_file.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serde/json_tree.hpp"
#include "core/serde/json_write.hpp"
#include "core/text/unicode.hpp"
#include "core/serde/serde.hpp"

namespace quorix_app::crash_reporter {
namespace {

namespace fs = std::filesystem;
namespace rt = quorix_core::runtime;
constexpr std::string_view kCrashReporterLog = "crash_reporter";
constexpr const char* kPlaceholder = "exception of a type that carries no text";

std::mutex id_mutex;
std::optional<std::string> g_machine_id;
double g_started_at = 0;
std::terminate_handler g_previous_terminate = nullptr;

std::string new_uuid() {
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

fs::path crashes_dir() { return quorix_core::config::config_dir() / "crashes"; }

// The small files beside the reports (the session, the machine identifier): a pipe or device
// planted under their names is never read, and a huge file is not taken in.
constexpr std::size_t kSmallFileLimit = 1 << 20;
// A report holds the log ring and a stack; far larger ones were not written by us.
constexpr std::size_t kReportFileLimit = std::size_t{32} << 20;

std::optional<std::string> read_text(const fs::path& path) {
  auto text = rt::read_regular_file(path, kSmallFileLimit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The session as loosely as the report needs it: any readable JSON will do.
std::optional<nlohmann::json> read_auth_json() {
  auto text = read_text(quorix_core::config::config_dir() / "auth.json");
  if (!text) return std::nullopt;
  auto json = quorix_core::serde::parse_json_tree(*text);
  if (!json) return std::nullopt;
  return std::move(*json);
}

std::optional<std::string> string_at(const nlohmann::json& json, const char* outer, const char* inner) {
  if (!json.is_object()) return std::nullopt;
  auto o = json.find(outer);
  if (o == json.end() || !o->is_object()) return std::nullopt;
  auto i = o->find(inner);
  if (i == o->end() || !i->is_string()) return std::nullopt;
  return i->get<std::string>();
}

// Replaces every occurrence of the secrets in `text`.
void blank_out(std::string& text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.size() < 4) continue;  // too short to tell apart from ordinary text
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 10))
      text.replace(at, secret.size(), "[redacted]");
  }
}

std::string capture_backtrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += std::to_string(i) + ": " + (names ? names[i] : "?") + "\n";
  }
  std::free(names);
  return out;
}

std::optional<std::string> os_edition() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string value = line.substr(12);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\''))
      value = value.substr(1, value.size() - 2);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

const char* build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

void terminate_hook() {
  auto error = std::current_exception();
  std::optional<std::string> message =
      error ? describe_exception(error) : std::string("terminate called without an active exception");
  auto report = make_report(std::move(message), std::nullopt);
  auto written = write_report(report);
  if (written) {
    std::fprintf(stderr, "[crash_reporter] panic report written: %s\n", written->c_str());
  } else {
    std::fprintf(stderr, "[crash_reporter] failed to write panic report: %s\n", written.error().c_str());
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void task_failure_hook(std::string_view task, std::exception_ptr error) {
  auto report = make_report(describe_exception(error), "task " + std::string(task));
  auto written = write_report(report);
  if (written) {
    std::fprintf(stderr, "[crash_reporter] panic report written: %s\n", written->c_str());
  } else {
    std::fprintf(stderr, "[crash_reporter] failed to write panic report: %s\n", written.error().c_str());
  }
}

}  // namespace

nlohmann::ordered_json report_to_json(const CrashReport& r) { return quorix_core::serde::to_json_value(r); }

std::string load_or_create_machine_id(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (auto text = read_text(dir / "machine_id")) {
    std::string id(quorix_core::text::trim(*text));
    if (!id.empty()) return id;
  }
  std::string id = new_uuid();
  fs::create_directories(dir, ec);
  // Unwritten, the identifier still serves this launch; the next one tries again.
  rt::AtomicWriteOptions owner_only;
  owner_only.mode = 0600;
  if (auto written = rt::write_file_atomic(dir / "machine_id", id, owner_only); !written)
    std::fprintf(stderr, "[crash_reporter] saving machine_id failed: %s\n",
                 rt::os_error_text(written.error()).c_str());
  return id;
}

std::string machine_id() {
  std::lock_guard lock(id_mutex);
  return g_machine_id.value_or("");
}

void init() {
  const std::string id = load_or_create_machine_id(quorix_core::config::config_dir());
  {
    std::lock_guard lock(id_mutex);
    if (!g_machine_id) g_machine_id = id;
    g_started_at = quorix_core::account::now_unix_seconds_f();
  }
  rt::set_task_failure_hook(task_failure_hook);
  std::terminate_handler previous = std::set_terminate(terminate_hook);
  if (previous != terminate_hook) g_previous_terminate = previous;
}

std::string describe_exception(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : kPlaceholder;
  } catch (...) {
    return kPlaceholder;
  }
  return kPlaceholder;
}

CrashReport make_report(std::optional<std::string> message, std::optional<std::string> location) {
  CrashReport r;
  r.id = new_uuid();
  r.panic_message = std::move(message);
  r.panic_location = std::move(location);
  r.backtrace = capture_backtrace();
  {
    std::lock_guard lock(id_mutex);
    r.started_at = g_started_at;
    r.machine_id = g_machine_id.value_or("");
  }
  r.crashed_at = quorix_core::account::now_unix_seconds_f();
  r.app_version = std::string(context::kIdentity.version);
  r.platform = "linux";
  r.arch = build_arch();
  struct utsname uts {};
  if (::uname(&uts) == 0) {
    r.os_type = uts.sysname;
    r.os_version = uts.release;
  }
  r.os_edition = os_edition();
  r.os_bitness = sizeof(void*) == 8 ? "64-bit" : sizeof(void*) == 4 ? "32-bit" : "unknown bitness";
  r.logs = log_buffer::get_all();

  std::vector<std::string> secrets;
  if (auto auth = read_auth_json()) {
    if (auto user = string_at(*auth, "user", "id")) r.user_id = *user;
    for (const char* key : {"access_token", "refresh_token"})
      if (auto secret = string_at(*auth, "tokens", key)) secrets.push_back(*secret);
  }
  // A token that reached an exception text or a log line must not leave the machine.
  if (r.panic_message) blank_out(*r.panic_message, secrets);
  for (auto& line : r.logs) blank_out(line, secrets);
  return r;
}

std::expected<fs::path, std::string> write_report(const CrashReport& report) {
  const fs::path dir = crashes_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(rt::os_error_text(ec));
  const fs::path path = dir / (report.id + ".json");
  const std::string text = quorix_core::serde::dump_json(report_to_json(report), 2);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(rt::os_error_text(std::error_code(errno, std::system_category())));
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(rt::os_error_text(std::error_code(err, std::system_category())));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return path;
}

std::optional<std::string> current_access_token() {
  auto auth = read_auth_json();
  if (!auth) return std::nullopt;
  return string_at(*auth, "tokens", "access_token");
}

void cleanup_old_reports() {
  const double now = quorix_core::account::now_unix_seconds_f();
  const double cutoff = now - kMaxReportAgeSeconds;
  std::error_code ec;
  fs::directory_iterator it(crashes_dir(), ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    const double mtime =
        static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    if (mtime <= 0) continue;
    if (mtime < cutoff) fs::remove(path, ec);
  }
}

std::vector<fs::path> list_pending_reports() {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(crashes_dir(), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".json") out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

boost::asio::awaitable<std::expected<quorix_core::net::HttpResponse, quorix_core::net::HttpError>> upload_one(
    quorix_core::net::HttpClient client, nlohmann::json report) {
  quorix_core::net::HttpRequest request;
  request.method = "POST";
  request.url = quorix_core::account::api_base_url() + "/api/v1/crash-report";
  request.headers.set("Content-Type", "application/json");
  if (auto token = current_access_token()) request.headers.set("Authorization", "Bearer " + *token);
  request.body = report.dump();
  request.connect_timeout = quorix_core::account::kBackendConnectTimeout;
  request.timeout = quorix_core::account::kBackendTimeout;
  co_return co_await client.request(std::move(request));
}

boost::asio::awaitable<void> scan_and_upload() {
  auto client = quorix_core::account::backend_http_client();
  cleanup_old_reports();
  auto pending = list_pending_reports();
  if (pending.size() > static_cast<std::size_t>(kMaxUploadsPerLaunch)) pending.resize(kMaxUploadsPerLaunch);
  for (const auto& path : pending) {
    const std::string where = path.string();
    auto text = rt::read_regular_file(path, kReportFileLimit);
    if (!text) {
      rt::log::warn(kCrashReporterLog, "[crash_reporter] read {} failed: {}", where, text.error());
      continue;
    }
    nlohmann::json report;
    if (auto parsed = quorix_core::serde::parse_json_tree(*text)) {
      report = std::move(*parsed);
    } else {
      rt::log::warn(kCrashReporterLog, "[crash_reporter] parse {} failed: {}", where, parsed.error());
      std::error_code ec;
      fs::remove(path, ec);
      continue;
    }
    auto response = co_await upload_one(client, std::move(report));
    if (!response) {
      rt::log::warn(kCrashReporterLog, "[crash_reporter] upload {} failed: {}", where,
                    response.error().message);
      continue;
    }
    if (response->ok()) {
      rt::log::info(kCrashReporterLog, "[crash_reporter] uploaded {}", where);
      std::error_code ec;
      fs::remove(path, ec);
    } else {
      rt::log::warn(kCrashReporterLog, "[crash_reporter] upload {} got status {}", where,
                    response->status_text());
    }
  }
}

}  // namespace quorix_app::crash_reporter
