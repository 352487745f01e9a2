// The assistant's workspace folder: listing, imports with numbered names, the origin records
// in ".meta.json", the name checks and the change event, over a temporary HOME.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/commands/workspace.hpp"
#include "tests/app/commands/outcome_files.hpp"
#include "tests/app/commands/command_fixture.hpp"
#include "tests/app/commands/desktop_files_doubles.hpp"
#include "tests/support/recorded_events.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = quorix_app::commands::workspace;
using nlohmann::json;
using quorix_app::commands::Outcome;
using quorix_test::read;
using quorix_test::result;
using quorix_test::write;

class Workspace : public quorix_test::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    dir_ = data_dir() / "workspace";
    app_handle_.emit = [this](std::string_view e, const nlohmann::ordered_json& p) {
      events_.record(e, json::parse(p.dump()));
    };
    app_ = &app_handle_;
    quorix_app::platform::set_desktop_opener(opener_);
  }
  void TearDown() override {
    quorix_app::platform::set_desktop_opener(nullptr);
    CommandFixture::TearDown();
  }
  std::size_t changes() { return events_.named(std::string(ws::kChangedEvent)).size(); }
  json import(const std::vector<fs::path>& paths) {
    json list = json::array();
    for (const auto& p : paths) list.push_back(p.string());
    return result(call("workspace_import", json{{"paths", list}}));
  }
  json meta() { return json::parse(read(dir_ / ".meta.json")); }

  fs::path dir_;
  quorix_app::AppHandle app_handle_;
  quorix_test::RecordedEvents events_;
  std::shared_ptr<quorix_test::RecordingOpener> opener_ = std::make_shared<quorix_test::RecordingOpener>();
};

TEST_F(Workspace, HumanSize) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},          {1023, "1023 B"},        {1024, "1.0 KB"},
      {1280, "1.2 KB"},    {1792, "1.8 KB"},        {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"}, {1073741824, "1.00 GB"}, {1610612736, "1.50 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(ws::human_size(bytes), text) << bytes;
}

TEST_F(Workspace, ListingShowsPlainFilesWithTheirOrigin) {
  EXPECT_EQ(result(call("workspace_list", json::object())), json::array());
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_EQ(result(call("workspace_path", json::object())), dir_.string());

  write(dir_ / "by-hand.txt", "12");
  write(dir_ / ".dot", "x");
  fs::create_directories(dir_ / "sub");
  fs::create_symlink(dir_ / "by-hand.txt", dir_ / "link.txt");
  const auto listed = result(call("workspace_list", json::object()));
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["name"], "by-hand.txt");
  EXPECT_EQ(listed[0]["size"], 2);
  EXPECT_EQ(listed[0]["size_human"], "2 B");
  EXPECT_EQ(listed[0]["source"], "user");
  EXPECT_EQ(listed[0]["created_ts"], listed[0]["modified_ts"]);
}

TEST_F(Workspace, ImportNumbersClashesAndNeverOverwrites) {
  const fs::path src = home() / "src";
  for (const auto* name : {"a.txt", ".env", "plain"}) write(src / name, name);
  fs::create_directories(src / "folder");
  const auto first = import({src / "a.txt", src / "a.txt", src / ".env", src / ".env", src / "plain",
                             src / "plain", src / "folder", home() / "missing"});
  json names = json::array();
  for (const auto& f : first) names.push_back(f["name"]);
  EXPECT_EQ(names, json({"a.txt", "a (1).txt", ".env", ".env (1)", "plain", "plain (1)"}));
  EXPECT_EQ(first[0]["source"], "user");
  EXPECT_EQ(first[0]["size"], 5);
  EXPECT_EQ(changes(), 1u);
  EXPECT_EQ(meta()["a (1).txt"]["source"], "user");

  // Nothing imported: the metadata is still written, no event.
  fs::remove(dir_ / ".meta.json");
  EXPECT_EQ(import({src / "folder"}), json::array());
  EXPECT_TRUE(fs::exists(dir_ / ".meta.json"));
  EXPECT_EQ(changes(), 1u);

  // With a (1) to a (999) taken the next name carries the time and no extension.
  for (int n = 2; n <= 999; ++n) write(dir_ / ("a (" + std::to_string(n) + ").txt"), "taken");
  const auto late = import({src / "a.txt"});
  ASSERT_EQ(late.size(), 1u);
  const std::string name = late[0]["name"];
  EXPECT_TRUE(name.starts_with("a-")) << name;
  EXPECT_EQ(name.find(".txt"), std::string::npos) << name;
  EXPECT_EQ(read(dir_ / "a (999).txt"), "taken");
  EXPECT_EQ(read(dir_ / name), "a.txt");
}

TEST_F(Workspace, NameChecks) {
  write(dir_ / "sub" / "x.txt", "x");
  write(home() / "outside.txt", "o");
  fs::create_directories(home() / "real");
  write(home() / "real" / "y.txt", "y");
  fs::create_directory_symlink(home() / "real", dir_ / "linked");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../x", "invalid path"},
      {(home() / "outside.txt").string(), "invalid path"},
      {"linked/y.txt", "invalid path"},
      {"sub/x.txt", (dir_ / "sub" / "x.txt").string()},
      {"sub/../sub/x.txt", (dir_ / "sub" / "x.txt").lexically_normal().string()},
      {"nope.txt", "file not found: " + (dir_ / "nope.txt").string()},
  };
  for (const auto& [name, expected] : cases) {
    const auto got = result(call("workspace_resolve_path", json{{"name", name}}));
    EXPECT_EQ(got.is_string() ? got.get<std::string>() : got["error"].get<std::string>(), expected) << name;
  }
  EXPECT_EQ(result(call("workspace_register_ai_file", json{{"name", "linked/y.txt"}})),
            json({{"error", "invalid path"}}));
  EXPECT_EQ(result(call("workspace_delete", json{{"name", "linked/y.txt"}})),
            json({{"error", "invalid path"}}));
  EXPECT_EQ(result(call("workspace_delete", json{{"name", "../outside.txt"}})),
            json({{"error", "invalid path"}}));
  EXPECT_TRUE(fs::exists(home() / "real" / "y.txt"));
  EXPECT_TRUE(fs::exists(home() / "outside.txt"));
  EXPECT_EQ(changes(), 0u);

  // A link inside the folder is removed itself, never its target.
  fs::create_symlink(home() / "outside.txt", dir_ / "to-outside");
  EXPECT_EQ(result(call("workspace_delete", json{{"name", "to-outside"}})), json(nullptr));
  EXPECT_FALSE(fs::is_symlink(dir_ / "to-outside"));
  EXPECT_TRUE(fs::exists(home() / "outside.txt"));
}

TEST_F(Workspace, RegisterAndDeleteKeepTheRecords) {
  write(dir_ / "made.md", "m");
  EXPECT_EQ(result(call("workspace_register_ai_file", json{{"name", "made.md"}})), json(nullptr));
  EXPECT_EQ(result(call("workspace_register_ai_file", json{{"name", "made.md"}})), json(nullptr));
  EXPECT_EQ(meta().size(), 1u);
  EXPECT_EQ(result(call("workspace_list", json::object()))[0]["source"], "ai");
  EXPECT_EQ(changes(), 2u);

  fs::create_directories(dir_ / "folder");
  const auto refused = result(call("workspace_delete", json{{"name", "folder"}}));
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("remove: ")) << refused;
  EXPECT_EQ(changes(), 2u);

  EXPECT_EQ(result(call("workspace_delete", json{{"name", "made.md"}})), json(nullptr));
  EXPECT_EQ(result(call("workspace_delete", json{{"name", "never-there"}})), json(nullptr));
  EXPECT_EQ(meta(), json::object());
  EXPECT_EQ(changes(), 4u);
}

TEST_F(Workspace, BrokenMetadata) {
  write(dir_ / "a.txt", "a");
  write(dir_ / "b.txt", "b");
  write(dir_ / ".meta.json", R"({"a.txt": {"source": "ai", "created_ts": 5}, "b.txt": {"source": "ai"}})");
  auto listed = result(call("workspace_list", json::object()));
  std::map<std::string, std::string> sources;
  for (const auto& f : listed) sources[f["name"]] = f["source"];
  EXPECT_EQ(sources, (std::map<std::string, std::string>{{"a.txt", "ai"}, {"b.txt", "user"}}))
      << "a bad record is skipped alone";

  write(dir_ / ".meta.json", "{not json");
  listed = result(call("workspace_list", json::object()));
  for (const auto& f : listed) EXPECT_EQ(f["source"], "user");
  EXPECT_EQ(read(dir_ / ".meta.json"), "{not json") << "listing never rewrites it";
  EXPECT_EQ(result(call("workspace_register_ai_file", json{{"name", "a.txt"}})), json(nullptr));
  EXPECT_EQ(read(dir_ / ".meta.json.bad"), "{not json");
  EXPECT_EQ(meta()["a.txt"]["source"], "ai");
}

TEST_F(Workspace, OpenHandsTheFolderToTheOpener) {
  EXPECT_EQ(result(call("workspace_open_in_finder", json::object())), json(nullptr));
  EXPECT_EQ(opener_->opened(), std::vector<fs::path>{dir_});
  opener_->fail_with("xdg-open exited with status 4");
  EXPECT_EQ(result(call("workspace_open_in_finder", json::object())),
            json({{"error", "open: xdg-open exited with status 4"}}));
}

}  // namespace
