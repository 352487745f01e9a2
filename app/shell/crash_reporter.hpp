#pragma once
// Crash reports: when an exception escapes a thread (the process then terminates) or a task
// root (the task ends, the application goes on), a JSON report of it, the system and the
// recent log lines is written to `crashes` in the data folder. The next launch uploads up to
// five pending reports, deletes each one the backend accepted, and deletes reports older than
// seven days unsent. Reports carry a machine identifier kept in `machine_id` and, when signed
// in, the user's id; the stored tokens are blanked out of every text of a report.
//
//   crash_reporter::init();                                    // right after the logger
//   runtime.spawn(crash_reporter::scan_and_upload(), "crash-upload");   // once per launch
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/net/http_client.hpp"
#include "core/serde/record.hpp"

namespace quorix_app::crash_reporter {

inline constexpr int kMaxUploadsPerLaunch = 5;
inline constexpr double kMaxReportAgeSeconds = 604800.0;  // seven days

struct CrashReport {
  std::string id;
  std::string crash_type = "panic";
  std::optional<std::string> panic_message;
  std::optional<std::string> panic_location;
  std::optional<std::string> backtrace;
  double started_at = 0;
  double crashed_at = 0;
  std::string app_version;
  std::string platform;
  std::string arch;
  std::string os_type;
  std::string os_version;
  std::optional<std::string> os_edition;
  std::string os_bitness;
  std::string machine_id;
  std::optional<std::string> user_id;
  std::vector<std::string> logs;
};
QUORIX_RECORD(CrashReport, id, crash_type, panic_message, panic_location, backtrace, started_at, crashed_at,
              app_version, platform, arch, os_type, os_version, os_edition, os_bitness, machine_id, user_id,
              logs)
// Keys in declaration order; an absent optional text is null.
nlohmann::ordered_json report_to_json(const CrashReport& report);

// Reads or creates the machine identifier, notes the launch time, and installs the hooks:
// the runtime's task-failure hook and the terminate handler (the previous one still runs
// afterwards). Never fails.
void init();

// The machine identifier in force: set once by init(), empty before.
std::string machine_id();
// The trimmed content of `machine_id` in `dir`, or a new random identifier written there.
std::string load_or_create_machine_id(const std::filesystem::path& dir);

// A report of a failure with this message and location, captured now on this thread.
CrashReport make_report(std::optional<std::string> message, std::optional<std::string> location);
// The text of an exception: what() or a thrown text, else a fixed placeholder.
std::string describe_exception(std::exception_ptr error);
// Writes the report to crashes/<id>.json. Error: the system's text.
std::expected<std::filesystem::path, std::string> write_report(const CrashReport& report);

// The access token stored in `auth.json`, expired or not.
std::optional<std::string> current_access_token();
void cleanup_old_reports();
// Every crashes/*.json, in file-name order.
std::vector<std::filesystem::path> list_pending_reports();

// POST api base + "/api/v1/crash-report", with the bearer token when one is stored.
boost::asio::awaitable<std::expected<quorix_core::net::HttpResponse, quorix_core::net::HttpError>> upload_one(
    quorix_core::net::HttpClient client, nlohmann::json report);
// Cleanup, then at most five pending reports, one after another. Never fails.
boost::asio::awaitable<void> scan_and_upload();

}  // namespace quorix_app::crash_reporter
