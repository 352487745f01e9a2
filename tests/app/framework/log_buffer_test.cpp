#include "app/framework/log_buffer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/engine/engine.hpp"
#include "core/runtime/log_output.hpp"
#include "core/runtime/logging.hpp"
#include "core/text/log_text.hpp"
#include "core/text/utf8.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace log = quorix_core::runtime::log;
using quorix_app::log_buffer::get_all;

// Installs the logger as start-up does, writing standard-error output to a temporary file.
class LogRingTest : public ::testing::Test {
 protected:
  void install(const char* filter) {
    quorix_app::log_buffer::clear_for_testing();
    log::init([](std::string_view line) { quorix_app::log_buffer::push(std::string(line)); }, filter, out_);
  }
  std::string written() {
    EXPECT_TRUE(log::flush());
    std::fflush(out_);
    std::rewind(out_);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) text.append(buf, n);
    return text;
  }
  void TearDown() override {
    log::init({}, "info", stderr);
    std::fclose(out_);
  }
  std::FILE* out_ = std::tmpfile();
};

TEST_F(LogRingTest, KeepsTheLastThousandLinesInFormat) {
  install("info");
  for (int i = 1; i <= 1001; ++i) log::info("quorix_app::windows", "line {}", i);

  auto lines = get_all();
  ASSERT_EQ(lines.size(), 1000u);
  const RE2 format(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z INFO \[quorix_app::windows\] line (\d+))");
  for (size_t i = 0; i < lines.size(); ++i) {
    int number = 0;
    ASSERT_TRUE(RE2::FullMatch(lines[i], format, &number)) << lines[i];
    EXPECT_EQ(number, static_cast<int>(i) + 2);
  }
  // Standard error got every line, each with its line feed.
  auto text = written();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1001);
  EXPECT_TRUE(text.ends_with("line 1001\n"));
}

TEST_F(LogRingTest, FilteredRecordsReachNeitherRingNorStderr) {
  install("warn");
  log::info("quorix_app", "hidden");
  log::debug("quorix_app", "hidden too");
  log::warn("quorix_app", "shown");
  log::error("quorix_app", "shown too");
  auto lines = get_all();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" WARN [quorix_app] shown"), std::string::npos);
  EXPECT_NE(lines[1].find(" ERROR [quorix_app] shown too"), std::string::npos);
  EXPECT_EQ(written().find("hidden"), std::string::npos);
}

TEST_F(LogRingTest, AnOverlongLineIsCutAtACharacterWithItsSizeMarked) {
  install("info");
  // Three-byte characters, so that the line limit falls inside one of them.
  std::string message;
  while (message.size() < (5u << 20)) message += "中";
  log::info("quorix_app", "{}", message);

  auto lines = get_all();
  ASSERT_EQ(lines.size(), 1u);
  const std::string mark = fmt::format("\u2026(cut, {} bytes)", message.size());
  EXPECT_TRUE(lines[0].ends_with("中" + mark)) << lines[0].substr(lines[0].size() - 40);
  EXPECT_LE(lines[0].size(), quorix_core::text::kLogLineMaxBytes + mark.size());
  EXPECT_TRUE(quorix_core::text::is_valid_utf8(lines[0]));
  // Standard error got the same cut line.
  EXPECT_EQ(written(), lines[0] + "\n");
}

// A setting whose value is megabytes long: the engine still starts with the defaults, and the
// warning that names the setting stays a short line in the ring (and so in crash reports).
class HugeConfigValueTest : public quorix_test::TempHomeTest {
 protected:
  void SetUp() override {
    quorix_test::TempHomeTest::SetUp();
    quorix_app::log_buffer::clear_for_testing();
    log::init([](std::string_view line) { quorix_app::log_buffer::push(std::string(line)); }, "info",
              discard_);
  }
  void TearDown() override {
    log::init({}, "info", stderr);
    std::fclose(discard_);
    quorix_test::TempHomeTest::TearDown();
  }
  std::FILE* discard_ = std::tmpfile();
};

TEST_F(HugeConfigValueTest, LoadsWithDefaultsAndLogsAShortLine) {
  std::filesystem::create_directories(data_dir());
  {
    std::ofstream out(data_dir() / "config.yaml", std::ios::binary);
    out << "onboarding_completed: " << std::string(50u << 20, 'x') << "\n";
  }
  quorix_core::engine::EngineOptions options;
  options.runtime_threads = 1;
  auto engine = quorix_core::QuorixEngine::create(std::move(options));
  ASSERT_TRUE(engine.has_value()) << engine.error().message().substr(0, 200);
  EXPECT_FALSE(engine->config().onboarding_completed);

  auto lines = get_all();
  auto warning = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("failed to load config, using defaults: config error: parse ") != std::string::npos;
  });
  ASSERT_NE(warning, lines.end());
  EXPECT_LT(warning->size(), 1024u) << warning->substr(0, 300);
  std::uint64_t cut_size = 0;
  EXPECT_TRUE(RE2::PartialMatch(*warning, R"(…\(cut, (\d+) bytes\)$)", &cut_size)) << *warning;
  EXPECT_GT(cut_size, 50u << 20);
  for (const auto& line : lines) EXPECT_LE(line.size(), 2 * quorix_core::text::kLogLineMaxBytes);
}

TEST_F(LogRingTest, FreshRingIsEmptyAndReadingLeavesItUnchanged) {
  install("off");
  log::error("quorix_app", "not stored");
  EXPECT_TRUE(get_all().empty());
  install("trace");
  log::trace("quorix_app", "kept");
  EXPECT_EQ(get_all().size(), 1u);
  EXPECT_EQ(get_all().size(), 1u);
}

TEST(LogFormat, LineHasUtcMillisecondsAndUpperCaseLevel) {
  using namespace std::chrono;
  auto when = system_clock::time_point(milliseconds(1700000000123));
  EXPECT_EQ(log::format_line(when, log::Level::Warn, "quorix_app::mac_terminate", "bye"),
            "2023-11-14T22:13:20.123Z WARN [quorix_app::mac_terminate] bye");
  EXPECT_EQ(log::format_line(system_clock::time_point(milliseconds(5)), log::Level::Trace, "t", ""),
            "1970-01-01T00:00:00.005Z TRACE [t] ");
}

TEST(LogFormat, FilterNames) {
  struct Case {
    const char* text;
    bool ok;
    int level;
  } cases[] = {{"info", true, 2}, {"WARN", true, 1},  {"warning", true, 1}, {" debug ", true, 3},
               {"off", true, -1}, {"error", true, 0}, {"trace", true, 4},   {"loud", false, 0}};
  for (const auto& c : cases) {
    int level = 99;
    EXPECT_EQ(log::parse_filter(c.text, level), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(level, c.level) << c.text;
    }
  }
}

}  // namespace
