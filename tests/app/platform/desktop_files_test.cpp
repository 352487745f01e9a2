// The desktop opener hands paths to xdg-open as one argument each (no shell), waits for it or
// not as asked, and reports an unsuccessful exit. A recording xdg-open first in PATH stands in
// for the desktop's, which would start a file manager.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/platform/desktop_files.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;

class DesktopOpenerTest : public quorix_test::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    const fs::path bin = home() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$OPENER_RECORD.part\"\n"
           "mv \"$OPENER_RECORD.part\" \"$OPENER_RECORD\"\nexit \"${OPENER_STATUS:-0}\"\n";
    ::chmod((bin / "xdg-open").c_str(), 0755);
    path_.emplace("PATH", bin.string() + ":" + std::getenv("PATH"));
    record_.emplace("OPENER_RECORD", (home() / "record").string());
  }
  void TearDown() override {
    record_.reset();
    path_.reset();
    TempHomeTest::TearDown();
  }
  std::string recorded() {
    EXPECT_TRUE(quorix_test::poll_until([&] { return fs::exists(home() / "record"); }));
    std::ifstream in(home() / "record");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::optional<quorix_test::ScopedEnv> path_;
  std::optional<quorix_test::ScopedEnv> record_;
};

TEST_F(DesktopOpenerTest, OpensWaitsAndRevealsTheParentFolder) {
  auto opener = quorix_app::platform::desktop_opener();
  const fs::path odd = home() / "a folder; $(touch pwned) 'x'";
  fs::create_directories(odd);
  ASSERT_TRUE(opener->open_and_wait(odd));
  EXPECT_EQ(recorded(), odd.string() + "\n") << "the path arrives whole, as one argument";
  EXPECT_FALSE(fs::exists(home() / "pwned"));

  fs::remove(home() / "record");
  ASSERT_TRUE(opener->reveal(odd / "file.txt"));
  EXPECT_EQ(recorded(), odd.string() + "\n");

  fs::remove(home() / "record");
  quorix_test::ScopedEnv failing("OPENER_STATUS", "4");
  EXPECT_EQ(opener->open_and_wait(odd).error(), "xdg-open exited with status 4");
}

TEST_F(DesktopOpenerTest, AMissingOpenerIsAnError) {
  quorix_test::ScopedEnv empty_path("PATH", (home() / "nothing-here").string());
  auto opened = quorix_app::platform::desktop_opener()->open_and_wait(home());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "No such file or directory (os error 2)");
}

}  // namespace
