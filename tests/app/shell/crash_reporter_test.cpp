#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "app/shell/crash_reporter.hpp"
#include "app/framework/log_buffer.hpp"
#include "core/account/backend.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/temp_home.hpp"

namespace crash = quorix_app::crash_reporter;
namespace fs = std::filesystem;

namespace {

class CrashReporterTest : public quorix_test::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    fs::create_directories(crashes());
    quorix_core::account::set_api_base_url("http://127.0.0.1:" + std::to_string(backend.port()));
    quorix_app::log_buffer::clear_for_testing();
  }
  fs::path crashes() const { return data_dir() / "crashes"; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  void add_report(const std::string& name) { write(crashes() / name, R"({"id": ")" + name + R"("})"); }
  void age(const std::string& name, std::chrono::seconds by) {
    const auto when = std::chrono::system_clock::now() - by;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (crashes() / name).c_str(), times, 0), 0);
  }
  std::vector<std::string> uploaded_ids() const {
    std::vector<std::string> ids;
    for (const auto& r : backend.requests()) ids.push_back(nlohmann::json::parse(r.body)["id"]);
    return ids;
  }
  void scan() { runtime.block_on(crash::scan_and_upload()); }

  quorix_test::FakeHttpServer backend;
  quorix_core::runtime::Runtime runtime{"crash-test", 2};
};

quorix_test::FakeRoute status(int code) {
  quorix_test::FakeRoute r;
  r.status = code;
  return r;
}

}  // namespace

TEST_F(CrashReporterTest, MachineIdentifierIsKeptOrCreated) {
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> id;  // none: a new one
  };
  for (const Case& c : {Case{"abc-123\n  ", "abc-123"}, Case{"", std::nullopt}, Case{" \n", std::nullopt},
                        Case{std::nullopt, std::nullopt}}) {
    fs::remove(data_dir() / "machine_id");
    if (c.file) write(data_dir() / "machine_id", *c.file);
    const std::string id = crash::load_or_create_machine_id(data_dir());
    if (c.id) {
      EXPECT_EQ(id, *c.id);
      EXPECT_EQ(read(data_dir() / "machine_id"), *c.file);
    } else {
      EXPECT_EQ(id.size(), 36u);
      EXPECT_EQ(id[14], '4');
      EXPECT_EQ(read(data_dir() / "machine_id"), id);
    }
  }
}

TEST_F(CrashReporterTest, AtMostFiveUploadsInFileNameOrder) {
  backend.on("POST", "/api/v1/crash-report", status(200));
  for (const char* name : {"g.json", "a.json", "f.json", "b.json", "e.json", "c.json", "d.json"})
    add_report(name);
  scan();
  EXPECT_EQ(uploaded_ids(), (std::vector<std::string>{"a.json", "b.json", "c.json", "d.json", "e.json"}));
  EXPECT_EQ(crash::list_pending_reports(),
            (std::vector<fs::path>{crashes() / "f.json", crashes() / "g.json"}));
  scan();
  EXPECT_EQ(backend.request_count(), 7u);
  EXPECT_TRUE(crash::list_pending_reports().empty());
}

TEST_F(CrashReporterTest, WhatIsKeptWhatIsDeleted) {
  backend.on("POST", "/api/v1/crash-report", [](const quorix_test::RecordedRequest& r) {
    return status(nlohmann::json::parse(r.body)["id"] == "refused.json" ? 500 : 200);
  });
  add_report("refused.json");
  add_report("six-days.json");
  age("six-days.json", std::chrono::hours(24 * 6));
  add_report("stale.json");
  age("stale.json", std::chrono::seconds(604801));
  write(crashes() / "broken.json", "{not json");
  add_report("x.JSON");
  add_report("x.json.tmp");
  scan();

  EXPECT_EQ(uploaded_ids(), (std::vector<std::string>{"refused.json", "six-days.json"}));
  EXPECT_TRUE(fs::exists(crashes() / "refused.json"));
  EXPECT_FALSE(fs::exists(crashes() / "six-days.json"));
  EXPECT_FALSE(fs::exists(crashes() / "stale.json"));
  EXPECT_FALSE(fs::exists(crashes() / "broken.json"));
  EXPECT_TRUE(fs::exists(crashes() / "x.JSON"));
  EXPECT_TRUE(fs::exists(crashes() / "x.json.tmp"));
}

TEST_F(CrashReporterTest, BearerOnlyWhenATokenIsStored) {
  backend.on("POST", "/api/v1/crash-report", status(200));
  add_report("one.json");
  scan();
  write(data_dir() / "auth.json",
        R"({"tokens": {"access_token": "expired-tok", "refresh_token": "r", "expires_at": 1}})");
  add_report("two.json");
  scan();
  const auto seen = backend.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].headers.contains("Authorization"));
  EXPECT_EQ(seen[1].headers.get("Authorization"), "Bearer expired-tok");
  EXPECT_EQ(seen[1].headers.get("Content-Type"), "application/json");
}

TEST_F(CrashReporterTest, ReportsCarryTheUserButNoToken) {
  write(data_dir() / "auth.json",
        R"({"tokens": {"access_token": "secret-access", "refresh_token": "secret-refresh", "expires_at": 1},)"
        R"( "user": {"id": "user-7", "email": "e", "name": "n"}})");
  quorix_app::log_buffer::push("line with secret-access inside");
  auto report = crash::make_report("failed with secret-refresh", "task x");
  EXPECT_EQ(report.user_id, "user-7");
  EXPECT_EQ(report.panic_message, "failed with [redacted]");
  ASSERT_EQ(report.logs.size(), 1u);
  EXPECT_EQ(report.logs[0], "line with [redacted] inside");
  EXPECT_EQ(report.crash_type, "panic");
  EXPECT_EQ(report.app_version, "0.3.26");
  EXPECT_TRUE(report.backtrace && !report.backtrace->empty());

  auto path = crash::write_report(report);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->filename(), report.id + ".json");
  const auto text = read(*path);
  EXPECT_EQ(text.find("secret-"), std::string::npos);
  const auto json = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(json.begin().key(), "id");
  EXPECT_EQ(json["user_id"], "user-7");
  EXPECT_TRUE(json["os_edition"].is_null() || json["os_edition"].is_string());

  fs::remove(data_dir() / "auth.json");
  EXPECT_FALSE(crash::make_report("m", std::nullopt).user_id);
}

TEST_F(CrashReporterTest, ExceptionTexts) {
  EXPECT_EQ(crash::describe_exception(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(crash::describe_exception(std::make_exception_ptr(std::string("text"))), "text");
  EXPECT_EQ(crash::describe_exception(std::make_exception_ptr(42)),
            "exception of a type that carries no text");
}

TEST_F(CrashReporterTest, TaskFailureWritesAReport) {
  crash::init();
  const std::string id = crash::machine_id();
  EXPECT_EQ(id, crash::load_or_create_machine_id(data_dir()));
  quorix_core::runtime::report_task_failure("probe",
                                            std::make_exception_ptr(std::runtime_error("task broke")));
  const auto reports = crash::list_pending_reports();
  ASSERT_EQ(reports.size(), 1u);
  const auto json = nlohmann::json::parse(read(reports[0]));
  EXPECT_EQ(json["panic_message"], "task broke");
  EXPECT_EQ(json["panic_location"], "task probe");
  EXPECT_EQ(json["machine_id"], id);
  EXPECT_GT(json["started_at"].get<double>(), 0);

  // A crashes path that is a file: the report cannot be written, and nothing else happens.
  fs::remove_all(crashes());
  write(crashes(), "in the way");
  auto written = crash::write_report(crash::make_report("m", std::nullopt));
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("(os error"), std::string::npos) << written.error();
}

// Without the fake backend of the other tests: a forked child inherits locks that other threads
// held at the fork and never gets them back, so the parent must have no other thread running.
class CrashReporterDeathTest : public quorix_test::TempHomeTest {};

TEST_F(CrashReporterDeathTest, ExceptionEscapingAThreadLeavesAReportBehind) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must share this test's HOME
  fs::create_directories(data_dir() / "crashes");
  EXPECT_DEATH(
      {
        crash::init();
        std::thread([] { throw std::runtime_error("thread broke"); }).join();
      },
      "panic report written");
  const auto reports = crash::list_pending_reports();
  ASSERT_EQ(reports.size(), 1u);
  std::ifstream in(reports[0], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(nlohmann::json::parse(text)["panic_message"], "thread broke");
}
