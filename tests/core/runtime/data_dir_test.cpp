// The data folder made private at start-up, over real files in a temporary HOME.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/config/config.hpp"
#include "core/history/history_db.hpp"
#include "core/runtime/data_dir.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = quorix_core::runtime;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The call sets the process's umask; every test puts the one it found back.
class PrivateDataDirTest : public quorix_test::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    saved_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(saved_umask_);
    TempHomeTest::TearDown();
  }
  void make_file(const fs::path& p, mode_t mode) const {
    std::ofstream(p) << "data";
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  }
  mode_t saved_umask_ = 022;
};

TEST_F(PrivateDataDirTest, AnOpenFolderAndEverythingInItBecomeOwnerOnly) {
  // As an older start (or a crash report written first) left it.
  fs::create_directories(data_dir() / "recordings" / "2026");
  fs::create_directories(data_dir() / "models");
  ASSERT_EQ(::chmod(data_dir().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((data_dir() / "recordings").c_str(), 0775), 0);
  ASSERT_EQ(::chmod((data_dir() / "recordings" / "2026").c_str(), 0777), 0);
  const auto outside = home() / "dotfiles.yaml";
  make_file(outside, 0644);
  fs::create_symlink(outside, data_dir() / "linked.yaml");
  const auto dead_temp = data_dir() / ".config.yaml.99999999.0123456789abcdef.tmp";
  make_file(dead_temp, 0600);

  struct Case {
    fs::path path;
    mode_t before;
    mode_t after;
  };
  const Case files[] = {
      {data_dir() / "history.db", 0644, 0600},
      {data_dir() / "history.db-wal", 0644, 0600},
      {data_dir() / "machine_id", 0666, 0600},
      {data_dir() / "config.yaml", 0400, 0400},  // made read-only by its owner: stays so
      {data_dir() / "tool", 0755, 0700},
      {data_dir() / "recordings" / "a.wav", 0644, 0600},
      {data_dir() / "recordings" / "2026" / "b.wav", 0664, 0600},
      {data_dir() / "models" / "m.gguf", 0604, 0600},
  };
  for (const auto& f : files) make_file(f.path, f.before);

  ASSERT_TRUE(rt::make_private_data_dir(data_dir()).has_value());

  EXPECT_EQ(mode_of(data_dir()), 0700u);
  EXPECT_EQ(mode_of(data_dir() / "recordings"), 0700u);
  EXPECT_EQ(mode_of(data_dir() / "recordings" / "2026"), 0700u);
  EXPECT_EQ(mode_of(data_dir() / "models"), 0700u);
  for (const auto& f : files) EXPECT_EQ(mode_of(f.path), f.after) << f.path;
  // A link is not followed: what it points at is not the data folder's.
  EXPECT_EQ(mode_of(outside), 0644u);
  EXPECT_FALSE(fs::exists(dead_temp));
  // From now on every new file is owner-only.
  const mode_t now = ::umask(022);
  EXPECT_EQ(now, 077u);
}

TEST_F(PrivateDataDirTest, AFreshStartMakesTheFolderAndTheHistoryDatabasePrivate) {
  ASSERT_FALSE(fs::exists(data_dir()));
  ASSERT_TRUE(quorix_core::config::ensure_private_data_dir().has_value());
  EXPECT_EQ(mode_of(data_dir()), 0700u);

  auto db = quorix_core::history::HistoryDb::open(data_dir() / "history.db");
  ASSERT_TRUE(db.has_value()) << db.error().message();
  quorix_core::history::NewHistoryRecord record;
  record.mode = "transcript";
  record.asr_text = record.refined_text = "dictated words";
  ASSERT_TRUE(db->insert_history(record).has_value());
  for (const char* name : {"history.db", "history.db-wal", "history.db-shm"}) {
    ASSERT_TRUE(fs::exists(data_dir() / name)) << name;
    EXPECT_EQ(mode_of(data_dir() / name), 0600u) << name;
  }
}

TEST_F(PrivateDataDirTest, AFolderThatCannotBeMadeIsReported) {
  std::ofstream(data_dir()) << "a file where the folder belongs";
  auto r = rt::make_private_data_dir(data_dir() / "inner");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "create " + (data_dir() / "inner").string() + ": Not a directory (os error 20)");
}

// A folder someone else made, or one others could have filled, is refused and left as it is:
// with HOME pointing at a shared place, another user may have made it, with their own settings.
TEST_F(PrivateDataDirTest, AFolderOfAnotherUserOrWritableByOthersIsRefused) {
  const uid_t me = ::geteuid();
  const uid_t stranger = me + 4242;
  struct Case {
    const char* name;
    mode_t mode;
    bool foreign_owner;
    std::string error;  // after "refused the data folder <path>: "
  };
  const Case cases[] = {
      {"ours, open to all", 0777, false, "group or others may write to it (mode 0777)"},
      {"ours, open to the group", 0770, false, "group or others may write to it (mode 0770)"},
      {"ours, others write only", 0702, false, "group or others may write to it (mode 0702)"},
      {"another user's", 0700, true, fmt::format("owned by user {}, not by user {}", stranger, me)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    make_file(data_dir() / "config.yaml", 0644);
    ASSERT_EQ(::chmod(data_dir().c_str(), c.mode), 0);
    if (c.foreign_owner && ::chown(data_dir().c_str(), stranger, static_cast<gid_t>(-1)) != 0)
      GTEST_SKIP() << "cannot give a folder to another user here";
    const std::string want = "refused the data folder " + data_dir().string() + ": " + c.error;
    EXPECT_EQ(rt::check_data_dir_owner(data_dir()), std::unexpected(want));
    auto made = rt::make_private_data_dir(data_dir());
    EXPECT_EQ(made, std::unexpected(want));
    auto checked = quorix_core::config::check_data_dir_owner();
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), "config error: " + want);
    // Nothing in it was touched.
    EXPECT_EQ(mode_of(data_dir()), c.mode);
    EXPECT_EQ(mode_of(data_dir() / "config.yaml"), 0644u);
  }
  // A folder of ours that only we may write, or none yet, is fine.
  fs::remove_all(data_dir());
  EXPECT_TRUE(rt::check_data_dir_owner(data_dir()).has_value());
  fs::create_directories(data_dir());
  ASSERT_EQ(::chmod(data_dir().c_str(), 0755), 0);
  EXPECT_TRUE(rt::check_data_dir_owner(data_dir()).has_value());
}

}  // namespace
