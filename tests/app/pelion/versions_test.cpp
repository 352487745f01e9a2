// The runtime's version folders: order of names, the installed list, the active version,
// pruning and the entry point.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/plugins/pelion/manager.hpp"
#include "app/plugins/pelion/versions.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace inst = quorix_app::plugins::pelion::installer;

int sign(std::strong_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

struct CmpCase {
  const char* a;
  const char* b;
  int expected;
};

TEST(PelionVersionCmp, OrdersNamesComponentByComponent) {
  const CmpCase cases[] = {
      {"1.10", "1.9", 1},
      {"1.02", "1.2", 0},
      {"1.2.0", "1.2", 1},
      {"1.2.0-beta", "1.2.0", 1},
      {"+5", "5", 0},
      {"-5", "5", -1},  // not a number: bytes, and '-' sorts before '5'
      // A component's leading number decides before its suffix, so a two-digit patch level is
      // newer than a one-digit one even with a build suffix.
      {"0.15.10-build1", "0.15.2-build1", 1},
      {"0.15.2-build2", "0.15.2-build1", 1},
      {"0.15.2-build1", "0.15.2-build1", 0},
      {"", "0", -1},
      {"1..2", "1.0.2", -1},
      {"1.", "1", 1},
      {"abc", "abd", -1},
      {"99999999999999999999", "1", 1},  // too large for a number: compared as bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(inst::version_cmp(c.a, c.b)), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(inst::version_cmp(c.b, c.a)), -c.expected) << c.b << " vs " << c.a;
  }
}

class PelionFolders : public quorix_test::TempHomeTest {
 protected:
  fs::path root() const { return home() / ".quorix" / "pelion"; }
  void install(const std::string& name) {
    fs::create_directories(root() / name);
    std::ofstream(root() / name / "run.sh") << "#!/bin/sh\n";
  }
  void write_active(const std::string& text) {
    fs::create_directories(root());
    std::ofstream(root() / ".active", std::ios::binary) << text;
  }
  std::string read_active() {
    std::ifstream in(root() / ".active", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(PelionFolders, ListsInstalledVersionsNewestFirstAndSkipsTheRest) {
  install("0.14.0");
  install("0.15.2-build1");
  install("0.9.1");
  install(".hidden");
  install("0.15.2-build1.download");
  fs::create_directories(root() / "empty");  // no run.sh
  fs::create_directories(root() / "workspace");
  fs::create_directory_symlink(root() / "0.14.0", root() / "9.9.9");  // a link is no version folder
  EXPECT_EQ(inst::installed_versions(), (std::vector<std::string>{"0.15.2-build1", "0.14.0", "0.9.1"}));
}

TEST_F(PelionFolders, NothingInstalledGivesEmptyResults) {
  EXPECT_TRUE(inst::installed_versions().empty());
  EXPECT_EQ(inst::active_version(), std::nullopt);
  EXPECT_EQ(inst::resolve_installed(), std::nullopt);
}

TEST_F(PelionFolders, ActiveFileIsTrimmedAndBlankMeansNone) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"0.15.2-build1\n", "0.15.2-build1"},
      {"  0.14.0 \r\n", "0.14.0"},
      {" \n\t", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    write_active(text);
    EXPECT_EQ(inst::active_version(), expected) << testing::PrintToString(text);
  }
}

TEST_F(PelionFolders, ActivationWritesTheNameWithoutLineEnd) {
  install("0.15.2-build1");
  ASSERT_TRUE(inst::activate_version("0.15.2-build1").has_value());
  EXPECT_EQ(read_active(), "0.15.2-build1");
  EXPECT_EQ(inst::resolve_installed(), root() / "0.15.2-build1" / "run.sh");

  fs::create_directories(root() / "0.16.0");  // no run.sh
  auto refused = inst::activate_version("0.16.0");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "version 0.16.0 not installed");
  EXPECT_EQ(read_active(), "0.15.2-build1");
}

TEST_F(PelionFolders, ActiveVersionWhoseFolderVanishedHasNoEntryPoint) {
  install("0.14.0");
  ASSERT_TRUE(inst::activate_version("0.14.0").has_value());
  fs::remove_all(root() / "0.14.0");
  EXPECT_EQ(inst::active_version(), "0.14.0");
  EXPECT_EQ(inst::resolve_installed(), std::nullopt);
}

struct PruneCase {
  std::vector<std::string> installed;
  std::optional<std::string> active;
  std::vector<std::string> left;
  bool staging_left;
};

TEST_F(PelionFolders, PruningKeepsActiveAndNewest) {
  const PruneCase cases[] = {
      // The active one plus the two newest: nothing removed, staging still cleared.
      {{"0.13.0", "0.14.0", "0.15.0"}, "0.13.0", {"0.15.0", "0.14.0", "0.13.0"}, false},
      {{"0.13.0", "0.14.0", "0.15.0"}, "0.15.0", {"0.15.0", "0.14.0"}, false},
      {{"0.13.0", "0.14.0", "0.15.0", "0.16.0"}, std::nullopt, {"0.16.0", "0.15.0"}, false},
      // At most `keep` versions: nothing changes, a stale staging folder included.
      {{"0.14.0", "0.15.0"}, std::nullopt, {"0.15.0", "0.14.0"}, true},
      // The newest by number survives, not the one whose suffix sorts last as text.
      {{"0.15.2-build1", "0.15.10-build1", "0.14.0"},
       std::nullopt,
       {"0.15.10-build1", "0.15.2-build1"},
       false},
  };
  for (const auto& c : cases) {
    fs::remove_all(root());
    for (const auto& v : c.installed) install(v);
    if (c.active) write_active(*c.active);
    fs::create_directories(root() / "0.12.0.download");
    inst::prune_old_versions(2);
    EXPECT_EQ(inst::installed_versions(), c.left) << testing::PrintToString(c.installed);
    EXPECT_EQ(fs::exists(root() / "0.12.0.download"), c.staging_left) << testing::PrintToString(c.installed);
  }
}

TEST_F(PelionFolders, EnvironmentEntryPointOverridesOnlyWhenItExists) {
  install("0.15.2-build1");
  ASSERT_TRUE(inst::activate_version("0.15.2-build1").has_value());
  using quorix_app::plugins::pelion::manager::PelionManager;
  {
    quorix_test::ScopedEnv env("QUORIX_PELION_BIN", (home() / "missing").string());
    EXPECT_EQ(PelionManager::resolve_bin_path(), root() / "0.15.2-build1" / "run.sh");
  }
  std::ofstream(home() / "dev-agent") << "";
  quorix_test::ScopedEnv env("QUORIX_PELION_BIN", (home() / "dev-agent").string());
  EXPECT_EQ(PelionManager::resolve_bin_path(), home() / "dev-agent");
}

}  // namespace
