// The agent runtime's working folder as the front-end reaches it, the file picker, the size
// probe and the attachment probe, over a temporary HOME with real files and links.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/commands/bram_files.hpp"
#include "tests/app/commands/outcome_files.hpp"
#include "tests/app/commands/command_fixture.hpp"
#include "tests/app/commands/desktop_files_doubles.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorix_app::commands::Outcome;
using quorix_test::result;
using quorix_test::write;

class BramFiles : public quorix_test::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    dir_ = home() / ".quorix" / "pelion" / "workspace";
    quorix_app::platform::set_desktop_opener(opener_);
  }
  void TearDown() override {
    quorix_app::platform::set_desktop_opener(nullptr);
    quorix_app::platform::set_file_dialog(nullptr);
    CommandFixture::TearDown();
  }
  void at(const fs::path& p, int seconds) {
    fs::last_write_time(
        p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
  }

  fs::path dir_;
  std::shared_ptr<quorix_test::RecordingOpener> opener_ = std::make_shared<quorix_test::RecordingOpener>();
};

TEST_F(BramFiles, ListingCreatesTheFolderHidesDotNamesAndSortsNewestFirst) {
  EXPECT_EQ(result(call("bram_files_list", json::object())), json::array());
  EXPECT_TRUE(fs::is_directory(dir_));

  write(dir_ / "old.txt", "12345");
  write(dir_ / ".hidden", "x");
  fs::create_directories(dir_ / "sub");
  fs::create_directories(home() / "elsewhere");
  fs::create_directory_symlink(home() / "elsewhere", dir_ / "link");
  at(dir_ / "old.txt", 1'000);
  at(dir_ / "sub", 3'000);
  const auto listed = result(call("bram_files_list", json::object()));
  ASSERT_EQ(listed.size(), 3u) << listed;
  EXPECT_EQ(listed[1]["name"], "sub");
  EXPECT_EQ(listed[1]["is_dir"], true);
  EXPECT_EQ(listed[1]["modified_ms"], 3'000'000);
  EXPECT_EQ(listed[2], json({{"name", "old.txt"},
                             {"path", (dir_ / "old.txt").string()},
                             {"size", 5},
                             {"modified_ms", 1'000'000},
                             {"is_dir", false}}));
  EXPECT_EQ(listed[0]["name"], "link");
  EXPECT_EQ(listed[0]["is_dir"], false) << "a link is never a folder here";
  EXPECT_EQ(listed[0]["size"], (home() / "elsewhere").string().size());
  EXPECT_TRUE(fs::exists(dir_ / ".hidden"));
}

TEST_F(BramFiles, NamesAreConfinedToTheFolder) {
  write(dir_ / "a.txt", "A");
  write(home() / "secret.txt", "S");
  fs::create_symlink(home() / "secret.txt", dir_ / "out");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"   ", "非法文件名:    "},
      {"a/b", "非法文件名: a/b"},
      {"a\\b", "非法文件名: a\\b"},
      {"notes..txt", "非法文件名: notes..txt"},
      {"..", "非法文件名: .."},
      {".", "非法文件名: ."},
      {" . ", "非法文件名:  . "},
      {"missing", "文件不存在: missing (No such file or directory (os error 2))"},
      {"out", "路径越界: out"},
  };
  for (const auto& command : {"bram_files_read_text", "bram_files_delete", "bram_files_reveal"}) {
    for (const auto& [name, error] : refused)
      EXPECT_EQ(result(call(command, json{{"name", name}})), json({{"error", error}}))
          << command << " " << name;
  }
  EXPECT_TRUE(fs::exists(dir_ / "a.txt")) << "nothing refused removed the folder's content";
  EXPECT_TRUE(fs::exists(home() / "secret.txt"));
  EXPECT_EQ(result(call("bram_files_read_text", json{{"name", " a.txt "}})), "A");
  EXPECT_TRUE(opener_->revealed().empty());
}

TEST_F(BramFiles, PreviewLimitsAndText) {
  write(dir_ / "edge.txt", std::string(524288, 'a'));
  write(dir_ / "over.txt", std::string(524289, 'a'));
  write(dir_ / "latin1.txt", "caf\xe9");
  fs::create_directories(dir_ / "folder");
  EXPECT_EQ(result(call("bram_files_read_text", json{{"name", "edge.txt"}})).get<std::string>().size(),
            524288u);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"over.txt", "文件过大（512 KB），请用系统程序打开"},
      {"latin1.txt", "非文本文件，请用系统程序打开"},
      {"folder", "这是文件夹，无法预览"},
  };
  for (const auto& [name, error] : cases)
    EXPECT_EQ(result(call("bram_files_read_text", json{{"name", name}})), json({{"error", error}})) << name;
}

TEST_F(BramFiles, ImportNamesCopiesAndStops) {
  const fs::path src = home() / "src";
  for (const auto* name : {"report.pdf", "archive.tar.gz", ".env", "noext"}) write(src / name, name);
  fs::create_directories(src / "folder");
  auto import = [&](std::vector<std::string> names) {
    json paths = json::array();
    for (const auto& n : names) paths.push_back((src / n).string());
    return result(call("bram_files_import", json{{"sourcePaths", paths}}));
  };
  EXPECT_EQ(import({"report.pdf", "report.pdf", "archive.tar.gz", "archive.tar.gz", ".env", ".env", "noext",
                    "noext"}),
            json({"report.pdf", "report (1).pdf", "archive.tar.gz", "archive.tar (1).gz", ".env", ".env (1)",
                  "noext", "noext (1)"}));
  std::ifstream in(dir_ / "report (1).pdf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "report.pdf");

  // A dangling link holds its name.
  fs::create_symlink(home() / "nowhere", dir_ / "ghost.txt");
  write(src / "ghost.txt", "g");
  EXPECT_EQ(import({"ghost.txt"}), json({"ghost (1).txt"}));

  const auto failed = import({"report.pdf", "folder", "noext"});
  ASSERT_TRUE(failed.contains("error"));
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("导入 folder 失败: ")) << failed;
  EXPECT_TRUE(fs::exists(dir_ / "report (2).pdf")) << "files before the failure stay";
  EXPECT_FALSE(fs::exists(dir_ / "noext (2)")) << "the import stops at the failure";

  EXPECT_EQ(result(call("bram_files_import", json{{"sourcePaths", {"/tmp/x/.."}}})),
            json({{"error", "无效来源路径: /tmp/x/.."}}));
}

TEST_F(BramFiles, DeleteAndReveal) {
  write(dir_ / "a.txt", "A");
  write(dir_ / "tree" / "inner" / "b.txt", "B");
  EXPECT_EQ(result(call("bram_files_reveal", json{{"name", "a.txt"}})), json(nullptr));
  EXPECT_EQ(opener_->revealed(), std::vector<fs::path>{fs::canonical(dir_ / "a.txt")});
  opener_->fail_with("no opener");
  EXPECT_EQ(result(call("bram_files_reveal", json{{"name", "a.txt"}})),
            json({{"error", "在访达中显示失败: no opener"}}));

  EXPECT_EQ(result(call("bram_files_delete", json{{"name", "a.txt"}})), json(nullptr));
  EXPECT_EQ(result(call("bram_files_delete", json{{"name", "tree"}})), json(nullptr));
  EXPECT_FALSE(fs::exists(dir_ / "a.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "tree"));
  EXPECT_TRUE(fs::is_directory(dir_));
}

TEST_F(BramFiles, SizeAndAttachmentProbes) {
  write(home() / "f.bin", "12345");
  fs::create_directories(home() / "d");
  fs::create_symlink(home() / "f.bin", home() / "link.bin");
  const std::vector<std::pair<fs::path, json>> stats = {
      {home() / "f.bin", json({{"exists", true}, {"size", 5}})},
      {home() / "link.bin", json({{"exists", true}, {"size", 5}})},
      {home() / "d", json({{"exists", false}, {"size", 0}})},
      {home() / "missing", json({{"exists", false}, {"size", 0}})},
  };
  for (const auto& [path, expected] : stats)
    EXPECT_EQ(result(call("bram_path_stat", json{{"path", path.string()}})), expected) << path;

  EXPECT_EQ(result(call("attachment_stat", json{{"path", (home() / "link.bin").string()}})),
            json({{"size", 5}, {"name", "link.bin"}}));
  EXPECT_EQ(result(call("attachment_stat", json{{"path", (home() / "d").string()}})),
            json({{"error", "not a regular file"}}));
  EXPECT_EQ(result(call("attachment_stat", json{{"path", (home() / "missing").string()}})),
            json({{"error", "No such file or directory (os error 2)"}}));
}

TEST_F(BramFiles, PickerAnswersAtMostOnePathUnlessMultipleAndRemembersThem) {
  auto dialog =
      std::make_shared<quorix_test::RecordingFileDialog>(std::vector<std::string>{"/tmp/one", "/tmp/two"});
  quorix_app::platform::set_file_dialog(dialog);
  EXPECT_EQ(result(call("bram_pick_files", json{{"multiple", false}, {"title", "Pick"}})),
            json({"/tmp/one"}));
  EXPECT_EQ(result(call("bram_pick_files", json{{"multiple", true}})), json({"/tmp/one", "/tmp/two"}));
  const auto requests = dialog->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].title, "Pick");
  EXPECT_FALSE(requests[0].multiple);
  EXPECT_EQ(requests[1].title, std::nullopt);
  EXPECT_TRUE(quorix_app::platform::picked_in_this_run("/tmp/two"));
  EXPECT_FALSE(quorix_app::platform::picked_in_this_run("/tmp/never"));

  // The system picker without a display, or with one it cannot open, gives the cancel answer.
  quorix_app::platform::set_file_dialog(nullptr);
  for (const char* display : {"", ":987"}) {
    quorix_test::ScopedEnv no_display("DISPLAY", display);
    EXPECT_EQ(result(call("bram_pick_files", json{{"multiple", true}})), json::array()) << display;
  }
}

}  // namespace
