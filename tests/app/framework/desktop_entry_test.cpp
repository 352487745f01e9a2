// The desktop entry, its icon and the scheme's handler in mimeapps.list, written into the test's
// own XDG folders.
#include "app/framework/desktop_entry.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <array>

#include <gtest/gtest.h>

#include "app/framework/autostart.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_home.hpp"

namespace quorix_test {
namespace {

namespace entry = quorix_app::desktop_entry;
namespace fs = std::filesystem;

TEST(DesktopEntry, SchemeHandlerLineReplacesOnlyItsOwnLine) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"no file", "", "[Default Applications]\nx-scheme-handler/quorix=quorix.desktop\n"},
      {"other sections kept, defaults added", "[Added Associations]\ntext/plain=gedit.desktop;\n",
       "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
       "x-scheme-handler/quorix=quorix.desktop\n"},
      {"an older handler replaced in place",
       "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/quorix = old.desktop\n"
       "image/png=eog.desktop\n",
       "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/quorix=quorix.desktop\n"
       "image/png=eog.desktop\n"},
      {"added at the end of the defaults, before the next section",
       "[Default Applications]\ntext/html=firefox.desktop\n[Removed "
       "Associations]\nx-scheme-handler/quorix=a.desktop\n",
       "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/quorix=quorix.desktop\n"
       "[Removed Associations]\nx-scheme-handler/quorix=a.desktop\n"},
      {"repeated lines become one",
       "[Default Applications]\nx-scheme-handler/quorix=a.desktop\nx-scheme-handler/quorix=b.desktop\n",
       "[Default Applications]\nx-scheme-handler/quorix=quorix.desktop\n"},
      {"already right", "[Default Applications]\nx-scheme-handler/quorix=quorix.desktop\n",
       "[Default Applications]\nx-scheme-handler/quorix=quorix.desktop\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entry::with_scheme_handler(c.before), c.after);
  }
}

TEST(DesktopEntry, ExecIsBareUnlessThePathNeedsQuoting) {
  EXPECT_EQ(entry::exec_argument("/opt/quorix/bin/quorix"), "/opt/quorix/bin/quorix");
  EXPECT_EQ(entry::exec_argument("/opt/Quorix App/quorix"), "\"/opt/Quorix App/quorix\"");
  EXPECT_EQ(entry::exec_argument("/tmp/a$b\"c"), "\"/tmp/a\\\\$b\\\\\"c\"");
  // The launch-at-login entry starts the same program with the same icon.
  const std::string autostart = quorix_app::autostart::entry_text("/opt/quorix/bin/quorix");
  EXPECT_NE(autostart.find("\nExec=/opt/quorix/bin/quorix --autostart\n"), std::string::npos) << autostart;
  EXPECT_NE(autostart.find("\nIcon=quorix\n"), std::string::npos) << autostart;
}

TEST(DesktopEntry, RegisterWritesOnlyWhatDiffers) {
  TempDir dir;
  ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string());
  ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
  fs::create_directories(dir.path() / "config");
  std::ofstream(dir.path() / "config" / "mimeapps.list")
      << "[Default Applications]\ntext/html=firefox.desktop\n";

  ASSERT_TRUE(entry::register_all("/opt/quorix/bin/quorix").has_value());
  const std::string text = read_text_file(dir.path() / "data" / "applications" / "quorix.desktop");
  EXPECT_NE(text.find("\nExec=/opt/quorix/bin/quorix %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/quorix;\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=quorix\n"), std::string::npos) << text;
  EXPECT_TRUE(read_text_file(entry::icon_path()).starts_with("\x89PNG"));
  // Launchers draw 48 to 256 px: the theme's scalable folder holds the vector icon for them.
  EXPECT_EQ(entry::scalable_icon_path(),
            dir.path() / "data" / "icons" / "hicolor" / "scalable" / "apps" / "quorix.svg");
  EXPECT_TRUE(read_text_file(entry::scalable_icon_path()).starts_with("<svg "))
      << entry::scalable_icon_path();
  EXPECT_EQ(read_text_file(dir.path() / "config" / "mimeapps.list"),
            "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/quorix=quorix.desktop\n");

  // A second registration with the same program leaves every file as it was (no new inode).
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto before =
      std::array{inode(entry::entry_path()), inode(entry::icon_path()), inode(entry::mimeapps_path())};
  ASSERT_TRUE(entry::register_all("/opt/quorix/bin/quorix").has_value());
  EXPECT_EQ(
      (std::array{inode(entry::entry_path()), inode(entry::icon_path()), inode(entry::mimeapps_path())}),
      before);
  // A moved program is written anew.
  ASSERT_TRUE(entry::register_all("/usr/local/bin/quorix").has_value());
  EXPECT_NE(read_text_file(entry::entry_path()).find("\nExec=/usr/local/bin/quorix %u\n"), std::string::npos);
  EXPECT_NE(inode(entry::entry_path()), before[0]);
}

TEST(DesktopEntry, AnUnwritableFolderIsReportedNotHidden) {
  TempDir dir;
  std::ofstream(dir.path() / "data") << "a file where the folder should be";
  ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string());
  ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
  auto registered = entry::register_all("/opt/quorix/bin/quorix");
  ASSERT_FALSE(registered.has_value());
  EXPECT_NE(registered.error().find((dir.path() / "data").string()), std::string::npos) << registered.error();
  EXPECT_FALSE(fs::exists(dir.path() / "config" / "mimeapps.list"));
}

}  // namespace
}  // namespace quorix_test
