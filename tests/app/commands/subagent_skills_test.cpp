// The skill store, skill packages and the backend install, over a temporary HOME with real
// folders, archives built here with libarchive and a loopback backend.
#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/commands/subagent_skills.hpp"
#include "core/account/backend.hpp"
#include "core/account/session_store.hpp"
#include "core/text/base64.hpp"
#include "core/text/unicode.hpp"
#include "tests/support/archive_into_string.hpp"
#include "tests/app/commands/outcome_files.hpp"
#include "tests/app/commands/command_fixture.hpp"
#include "tests/app/commands/desktop_files_doubles.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
namespace sk = quorix_app::commands::subagent_skills;
using nlohmann::json;
using quorix_app::commands::Outcome;
using quorix_test::read;
using quorix_test::result;
using quorix_test::write;

struct ZipItem {
  std::string name;
  std::string data;
  enum Kind { File, Dir, Link } kind = File;
};

// A zip archive of the items in order, written by libarchive.
std::string make_zip(const std::vector<ZipItem>& items) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  quorix_test::open_archive_into(a, out);
  for (const auto& item : items) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.name.c_str());
    if (item.kind == ZipItem::Dir) {
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, 0755);
    } else if (item.kind == ZipItem::Link) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_perm(e, 0777);
      archive_entry_set_symlink(e, item.data.c_str());
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(item.data.size()));
    }
    archive_write_header(a, e);
    if (item.kind == ZipItem::File && !item.data.empty())
      archive_write_data(a, item.data.data(), item.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Every file below `dir` as "relative path" → content; folders as "relative path/".
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_symlink())
      out[rel] = "<link>";
    else if (e.is_directory())
      out[rel + "/"] = "";
    else
      out[rel] = read(e.path());
  }
  return out;
}

std::string sha256_hex(std::string_view bytes, bool upper = false) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i)
    out += upper ? fmt::format("{:02X}", md[i]) : fmt::format("{:02x}", md[i]);
  return out;
}

class SkillStore : public quorix_test::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    root_ = home() / ".quorix" / "pelion" / "home" / "skills";
  }
  void TearDown() override {
    sk::set_package_limits({});
    CommandFixture::TearDown();
  }
  void skill(const std::string& slug, std::string_view text = "body") {
    write(root_ / slug / "SKILL.md", text);
  }
  std::vector<std::string> slugs() {
    std::vector<std::string> out;
    const auto listed = sk::list_skills();
    for (const auto& s : listed.value()) out.push_back(s.slug);
    return out;
  }
  // Names of the hidden entries left in the root (temporary folders of an install).
  std::vector<std::string> hidden_leftovers() {
    std::vector<std::string> out;
    if (!fs::exists(root_)) return out;
    for (auto& e : fs::directory_iterator(root_)) {
      const auto name = e.path().filename().string();
      if (name.starts_with(".") && name != ".seeded-demo-skills") out.push_back(name);
    }
    return out;
  }

  fs::path root_;
};

TEST_F(SkillStore, ListingWalksFiveLevelsSortsByBytesAndReportsGroupsWithoutSkills) {
  skill("tools/a");
  skill("tools/b");
  skill("parent");
  skill("parent/child");
  skill("d1/d2/d3/d4/d5");
  skill("e1/e2/e3/e4/e5/e6");
  skill("B");
  skill("a");
  skill(".hidden");
  fs::create_directories(root_ / "empty");
  write(root_ / "loose.md", "a plain file in the root");

  auto listed = call("subagent_list_skills", json::object());
  ASSERT_TRUE(listed) << listed.error();
  const json expected_slugs = {"B", "a", "d1/d2/d3/d4/d5", "e1", "empty", "parent", "tools/a", "tools/b"};
  json got_slugs = json::array();
  for (const auto& s : result(listed)) got_slugs.push_back(s["slug"]);
  EXPECT_EQ(got_slugs, expected_slugs);

  for (const auto& s : result(listed)) {
    SCOPED_TRACE(s.dump());
    const std::string slug = s["slug"];
    const bool group = slug == "e1" || slug == "empty";
    EXPECT_EQ(s["has_skill_md"], !group);
    EXPECT_EQ(s["description"], "");
    const auto last = slug.substr(slug.rfind('/') == std::string::npos ? 0 : slug.rfind('/') + 1);
    EXPECT_EQ(s["name"], last);
    EXPECT_EQ(s["source_path"], (root_ / slug).string());
  }
  EXPECT_EQ(result(listed)[0].size(), 5u);
}

TEST_F(SkillStore, FrontMatterReading) {
  struct Case {
    const char* text;
    const char* name;  // the listed name ("x" is the folder's own)
    const char* description;
  };
  const std::vector<Case> cases = {
      {"---\nname: Quoted\ndescription: does it\n---\nbody", "Quoted", "does it"},
      {"---\nname: \"Double\"\n---\n", "Double", ""},
      {"---\nname: '\"Both\"'\n---\n", "\"Both\"", ""},
      {"---\nname: \"'Mixed'\"\n---\n", "Mixed", ""},
      {"  ---  \r\nname: Blanks around the fence\r\n---\r\n", "Blanks around the fence", ""},
      {"\n---\nname: Not front matter\n---\n", "x", ""},
      {"---\nname: Unclosed\ndescription: runs to the end", "Unclosed", "runs to the end"},
      {"---\nname: First\nname: Second\n---\n", "Second", ""},
      {"---\nname:\n---\n", "", ""},
      {"---\nversion: 2\nno colon here\nname: a: b # kept\n---\n", "a: b # kept", ""},
      {"---\n---\nname: after the block\n", "x", ""},
      {"\xff\xfe not utf-8\n---\nname: y\n", "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove_all(root_);
    skill("x", c.text);
    auto listed = sk::list_skills().value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, c.name);
    EXPECT_EQ(listed[0].description, c.description);
  }
}

TEST_F(SkillStore, SlugRules) {
  const std::vector<std::pair<std::string, std::string>> sanitized = {
      {"My Skill", "My-Skill"},
      {"报告_v2", "报告_v2"},
      {"Café--Menu", "Café--Menu"},
      {"..--..", ""},
      {"-a-", "a"},
      {"a.b c", "a-b-c"},
      {"Report.ZIP", "Report-ZIP"},
      {"١٢٣", "١٢٣"},
      {"x\xffy", "x-y"},
  };
  for (const auto& [in, out] : sanitized) EXPECT_EQ(sk::sanitize_slug(in), out) << in;

  const fs::path root = "/r";
  const std::vector<std::pair<std::string, std::optional<std::string>>> paths = {
      {"team/report", "/r/team/report"},
      {"My Skill", "/r/My Skill"},
      {"", std::nullopt},
      {"a//b", std::nullopt},
      {"/a", std::nullopt},
      {"a/", std::nullopt},
      {".hidden", std::nullopt},
      {"a/..", std::nullopt},
      {"..", std::nullopt},
      {"a\\b", std::nullopt},
  };
  for (const auto& [slug, expected] : paths) {
    auto got = sk::safe_skill_path(root, slug);
    if (expected)
      EXPECT_EQ(got.value(), fs::path(*expected)) << slug;
    else
      EXPECT_EQ(got.error(), "invalid slug: " + slug);
  }
}

TEST_F(SkillStore, ViewAndDeleteWithPruning) {
  EXPECT_EQ(result(call("subagent_view_skill", json{{"slug", "x"}})),
            json({{"error", "SKILL.md not found in x"}}));
  EXPECT_EQ(result(call("subagent_delete_skill", json{{"slug", "x"}})),
            json({{"error", "skill not found: x"}}));
  EXPECT_FALSE(fs::exists(root_)) << "viewing and deleting never create the root";

  skill("team/tool", "---\nname: T\n---\nhello");
  write(root_ / "team" / ".DS_Store", "");
  skill("keep/tool");
  write(root_ / "keep" / "README", "visible");
  EXPECT_EQ(result(call("subagent_view_skill", json{{"slug", "team/tool"}})), "---\nname: T\n---\nhello");
  EXPECT_EQ(result(call("subagent_view_skill", json{{"slug", "../x"}})),
            json({{"error", "invalid slug: ../x"}}));
  write(root_ / "bad" / "SKILL.md", "\xff\xfe");
  EXPECT_TRUE(
      result(call("subagent_view_skill", json{{"slug", "bad"}}))["error"].get<std::string>().starts_with(
          "read SKILL.md: "));

  EXPECT_EQ(result(call("subagent_delete_skill", json{{"slug", "team/tool"}})), json(nullptr));
  EXPECT_FALSE(fs::exists(root_ / "team")) << "a group left with hidden entries only goes";
  EXPECT_EQ(result(call("subagent_delete_skill", json{{"slug", "keep/tool"}})), json(nullptr));
  EXPECT_TRUE(fs::exists(root_ / "keep" / "README"));
  EXPECT_FALSE(fs::exists(root_ / "keep" / "tool"));

  skill("only");
  EXPECT_EQ(result(call("subagent_delete_skill", json{{"slug", "only"}})), json(nullptr));
  EXPECT_TRUE(fs::is_directory(root_)) << "the root itself is never pruned";
}

TEST_F(SkillStore, SeedingWritesMissingDemosAndStartUpKeepsDeletionsDeleted) {
  auto first = result(call("subagent_seed_demo_skills", json::object()));
  ASSERT_EQ(first.size(), 8u);
  EXPECT_EQ(first[0], "screen-explainer");
  EXPECT_EQ(first[7], "text-process");
  const json names = {"看屏幕",     "桌面控制", "网页研究员", "桌面整理",
                      "录音转纪要", "快速提醒", "翻译",       "文本处理"};
  auto listed = sk::list_skills().value();
  std::map<std::string, std::string> by_slug;
  for (const auto& s : listed) {
    by_slug[s.slug] = s.name;
    EXPECT_FALSE(s.description.empty()) << s.slug;
  }
  for (std::size_t i = 0; i < sk::DEMO_SKILLS.size(); ++i)
    EXPECT_EQ(by_slug[std::string(sk::DEMO_SKILLS[i].slug)], names[i].get<std::string>());

  EXPECT_EQ(result(call("subagent_seed_demo_skills", json::object())), json::array());

  // The user's edit survives; a deleted demo comes back only when the command asks for it.
  write(root_ / "translate" / "SKILL.md", "mine");
  EXPECT_EQ(result(call("subagent_seed_demo_skills", json::object())), json::array());
  EXPECT_EQ(read(root_ / "translate" / "SKILL.md"), "mine");
  ASSERT_TRUE(sk::delete_skill("translate"));
  EXPECT_EQ(sk::seed_demo_skills_at_startup().value(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(root_ / "translate"));
  EXPECT_EQ(result(call("subagent_seed_demo_skills", json::object())), json({"translate"}));
}

TEST_F(SkillStore, StartUpSeedingRunsOnItsOwnThreadAndLogsTheOutcome) {
  {
    quorix_test::LogCapture log;
    sk::start_startup_seeding();
    ASSERT_TRUE(log.wait_for("[startup-seed] seeded 8 demo skills"));
  }
  EXPECT_EQ(slugs().size(), 8u);
  EXPECT_EQ(sk::seed_demo_skills_at_startup().value().size(), 0u);

  fs::remove_all(root_.parent_path());
  write(root_.parent_path(), "a file where the runtime's home folder belongs");
  quorix_test::LogCapture log;
  sk::start_startup_seeding();
  ASSERT_TRUE(log.wait_for("[startup-seed] seed demo skills failed: create skills dir: "));
}

TEST_F(SkillStore, OpeningTheFolderCreatesItAndReportsTheOpenersFailure) {
  auto opener = std::make_shared<quorix_test::RecordingOpener>();
  quorix_app::platform::set_desktop_opener(opener);
  EXPECT_EQ(result(call("subagent_open_skills_dir", json::object())), json(nullptr));
  EXPECT_EQ(opener->opened(), std::vector<fs::path>{root_});
  EXPECT_TRUE(fs::is_directory(root_));
  opener->fail_with("no file manager");
  EXPECT_EQ(result(call("subagent_open_skills_dir", json::object())),
            json({{"error", "open skills dir: no file manager"}}));
  quorix_app::platform::set_desktop_opener(nullptr);
}

// ---- packages ------------------------------------------------------------------------

TEST_F(SkillStore, PackageLayouts) {
  struct Case {
    const char* name;
    std::vector<ZipItem> items;
    std::string error;  // empty: installed
    std::map<std::string, std::string> files;
  };
  const std::vector<Case> cases = {
      {"wrapped with a folder entry",
       {{"top/", "", ZipItem::Dir}, {"top/SKILL.md", "S"}, {"top/res/a.txt", "A"}},
       "",
       {{"SKILL.md", "S"}, {"res/", ""}, {"res/a.txt", "A"}}},
      {"wrapped without a folder entry",
       {{"top/SKILL.md", "S"}, {"top/b.txt", "B"}},
       "",
       {{"SKILL.md", "S"}, {"b.txt", "B"}}},
      {"flat",
       {{"SKILL.md", "S"}, {"more/x.txt", "X"}},
       "",
       {{"SKILL.md", "S"}, {"more/", ""}, {"more/x.txt", "X"}}},
      {"a symbolic link becomes a plain file",
       {{"SKILL.md", "S"}, {"link", "/etc/passwd", ZipItem::Link}},
       "",
       {{"SKILL.md", "S"}, {"link", "/etc/passwd"}}},
      {"two top folders",
       {{"skill/SKILL.md", "S"}, {"__MACOSX/skill/._SKILL.md", "R"}},
       "zip 内未找到 SKILL.md",
       {}},
      {"empty", {}, "zip 内未找到 SKILL.md", {}},
      {"dot-dot", {{"SKILL.md", "S"}, {"a/../b", "evil"}}, "unsafe zip entry: a/../b", {}},
      {"dot-dot inside a name", {{"SKILL.md", "S"}, {"notes..txt", "x"}}, "unsafe zip entry: notes..txt", {}},
      {"absolute", {{"SKILL.md", "S"}, {"/etc/x", "x"}}, "unsafe zip entry: /etc/x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    skill("pkg", "old");
    write(root_ / "pkg" / "old.txt", "old file");
    auto done = sk::install_zip_to(root_ / "pkg", make_zip(c.items));
    if (c.error.empty()) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(tree(root_ / "pkg"), c.files);
      EXPECT_FALSE(fs::is_symlink(root_ / "pkg" / "link"));
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), c.error);
      EXPECT_EQ(read(root_ / "pkg" / "SKILL.md"), "old") << "a failed install keeps the skill";
      EXPECT_EQ(read(root_ / "pkg" / "old.txt"), "old file");
    }
    EXPECT_EQ(hidden_leftovers(), std::vector<std::string>{});
  }
  EXPECT_TRUE(sk::install_zip_to(root_ / "pkg", "not a zip at all").error().starts_with("open zip: ") ||
              sk::install_zip_to(root_ / "pkg", "not a zip at all").error().starts_with("zip entry 0: "));
}

TEST_F(SkillStore, PackagesInstallThroughALinkedHomeFolder) {
  // The runtime's home folder may itself be a link (for example onto a larger disk).
  fs::create_directories(home() / "big-disk" / "home");
  fs::create_directories(root_.parent_path().parent_path());
  fs::create_directory_symlink(home() / "big-disk" / "home", root_.parent_path());
  auto root = sk::ensure_skills_root();
  ASSERT_TRUE(root) << root.error();
  auto done = sk::install_zip_to(*root / "pkg", make_zip({{"top/SKILL.md", "S"}, {"top/a/b.txt", "B"}}));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read(home() / "big-disk" / "home" / "skills" / "pkg" / "a" / "b.txt"), "B");
}

TEST_F(SkillStore, PackageLimits) {
  sk::set_package_limits({.max_entries = 3, .max_unpacked_bytes = 100, .max_archive_bytes = 1000});
  skill("pkg", "old");
  const struct {
    const char* name;
    std::vector<ZipItem> items;
    std::string error;
  } cases[] = {
      {"entries", {{"SKILL.md", "S"}, {"a", ""}, {"b", ""}, {"c", ""}}, "zip too large: more than 3 entries"},
      {"bytes",
       {{"SKILL.md", "S"}, {"big", std::string(200, 'x')}},
       "zip too large: more than 100 bytes unpacked"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sk::install_zip_to(root_ / "pkg", make_zip(c.items)).error(), c.error) << c.name;
    EXPECT_EQ(read(root_ / "pkg" / "SKILL.md"), "old");
  }
  EXPECT_TRUE(sk::install_zip_to(root_ / "pkg", make_zip({{"SKILL.md", "S"}, {"a", "1"}, {"b", "2"}})));

  // The archive itself is bounded on every road in.
  const std::string big = make_zip({{"SKILL.md", std::string(2000, 'y')}}) + std::string(1000, '\0');
  const auto b64 = quorix_core::text::encode_base64(big);
  EXPECT_TRUE(sk::import_from_zip("x.zip", b64).error().starts_with("decode base64: ")) << b64.size();
  write(home() / "big.zip", big);
  EXPECT_TRUE(sk::import_from_path((home() / "big.zip").string()).error().starts_with("read zip: "));
}

TEST_F(SkillStore, Imports) {
  const std::string zip = make_zip({{"SKILL.md", "---\nname: Z\n---\n"}});
  const std::string b64 = quorix_core::text::encode_base64(zip);
  EXPECT_EQ(
      result(call("subagent_import_skill_from_zip", json{{"filename", "a.zip.zip"}, {"contentBase64", b64}})),
      "a");
  EXPECT_EQ(
      result(call("subagent_import_skill_from_zip", json{{"filename", ".zip"}, {"contentBase64", b64}})),
      json({{"error", "invalid filename"}}));
  const std::string broken = b64.substr(0, 8) + "\n" + b64.substr(8);
  const auto refused =
      result(call("subagent_import_skill_from_zip", json{{"filename", "b.zip"}, {"contentBase64", broken}}));
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("decode base64: ")) << refused;
  EXPECT_FALSE(fs::exists(root_ / "b"));

  write(home() / "Report.ZIP", zip);
  EXPECT_EQ(result(call("subagent_import_skill_from_path", json{{"path", (home() / "Report.ZIP").string()}})),
            "Report-ZIP");
  EXPECT_EQ(read(root_ / "Report-ZIP" / "SKILL.md"), "---\nname: Z\n---\n");
  // Besides archives, only a skill's own SKILL.md is taken, named after its folder; no other
  // file the page names is read.
  write(home() / "Meeting Notes" / "SKILL.md", "---\nname: M\n---\n");
  EXPECT_EQ(result(call("subagent_import_skill_from_path",
                        json{{"path", (home() / "Meeting Notes" / "SKILL.md").string()}})),
            "Meeting-Notes");
  EXPECT_EQ(read(root_ / "Meeting-Notes" / "SKILL.md"), "---\nname: M\n---\n");
  write(home() / ".ssh" / "id_rsa", "PRIVATE");
  write(home() / "notes.md", "plain notes");
  for (const fs::path& refused : {home() / ".ssh" / "id_rsa", home() / "notes.md", home() / "notes.txt",
                                  home() / "dir" / "skill.md", fs::path("/etc/passwd")}) {
    EXPECT_EQ(result(call("subagent_import_skill_from_path", json{{"path", refused.string()}})),
              json({{"error", "only a SKILL.md file or a skill archive (.zip) can be imported"}}))
        << refused;
  }
  EXPECT_FALSE(fs::exists(root_ / "id_rsa"));
  EXPECT_FALSE(fs::exists(root_ / "notes"));
  write(home() / "latin1" / "SKILL.md", "caf\xe9");
  EXPECT_TRUE(result(call("subagent_import_skill_from_path",
                          json{{"path", (home() / "latin1" / "SKILL.md").string()}}))["error"]
                  .get<std::string>()
                  .starts_with("read file: "));
  EXPECT_TRUE(result(call("subagent_import_skill_from_path",
                          json{{"path", (home() / "missing.zip").string()}}))["error"]
                  .get<std::string>()
                  .starts_with("read zip: "));
  EXPECT_EQ(result(call("subagent_import_skill_from_path", json{{"path", "/"}})),
            json({{"error", "invalid path"}}));

  EXPECT_EQ(
      result(call("subagent_import_skill_from_content", json{{"filename", "x.md.md"}, {"content", "X"}})),
      "x");
  EXPECT_EQ(result(call("subagent_import_skill_from_content", json{{"filename", ".md"}, {"content", "X"}})),
            json({{"error", "invalid filename"}}));

  // An archive replaces a skill's files; Markdown replaces only its SKILL.md.
  write(root_ / "x" / "extra.txt", "kept");
  EXPECT_EQ(
      result(call("subagent_import_skill_from_content", json{{"filename", "x.markdown"}, {"content", "Y"}})),
      "x");
  EXPECT_EQ(read(root_ / "x" / "extra.txt"), "kept");
  EXPECT_EQ(
      result(call("subagent_import_skill_from_zip", json{{"filename", "x.zip"}, {"contentBase64", b64}})),
      "x");
  EXPECT_FALSE(fs::exists(root_ / "x" / "extra.txt"));
}

// ---- install from the backend ---------------------------------------------------------

class SkillInstall : public SkillStore {
 protected:
  void SetUp() override {
    SkillStore::SetUp();
    fs::create_directories(data_dir());
    quorix_core::account::set_api_base_url("http://127.0.0.1:" + std::to_string(backend_.port()));
    package_ = make_zip({{"demo/SKILL.md", "---\nname: Demo\n---\nnew"}});
    backend_.on("GET", "/pkg/demo.zip", [this](const quorix_test::RecordedRequest&) {
      quorix_test::FakeRoute r;
      r.body = package_;
      return r;
    });
    backend_.on("POST", "/api/v1/auth/refresh", refresh_ok());
  }
  void sign_in() {
    const double now = quorix_core::account::now_unix_seconds_f();
    ASSERT_TRUE(quorix_core::account::store_session({"old-access", "old-refresh", now + 3600},
                                                    {"u1", "a@example.com", "Ann", std::nullopt}));
  }
  static quorix_test::FakeRoute refresh_ok() {
    quorix_test::FakeRoute r;
    r.body = R"({"access_token": "new-access", "refresh_token": "new-refresh", "expires_in": 3600})";
    r.headers.set("Content-Type", "application/json");
    return r;
  }
  quorix_test::FakeRoute redirect(std::string location, std::optional<std::string> digest) {
    quorix_test::FakeRoute r;
    r.status = 302;
    r.headers.set("Location", std::move(location));
    if (digest) r.headers.set("x-skill-sha256", *digest);
    return r;
  }
  static quorix_test::FakeRoute status(int code) {
    quorix_test::FakeRoute r;
    r.status = code;
    return r;
  }
  json install(const std::string& slug = "demo", const std::string& version = "1.2") {
    return result(call("subagent_install_skill_by_slug", json{{"slug", slug}, {"version", version}}));
  }
  std::vector<quorix_test::RecordedRequest> requests_to(std::string_view path) {
    std::vector<quorix_test::RecordedRequest> out;
    for (auto& r : backend_.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  quorix_test::FakeHttpServer backend_;
  std::string package_;
};

TEST_F(SkillInstall, DownloadAnswers) {
  const std::string download = "/api/v1/skills/demo/download";
  const std::string pkg = backend_.url("/pkg/demo.zip");
  struct Case {
    const char* name;
    std::vector<quorix_test::FakeRoute> answers;
    std::string result;  // the slug, or the error text
    std::size_t downloads;
    std::size_t refreshes;
  };
  const std::vector<Case> cases = {
      {"302 with an upper-case digest", {redirect(pkg, sha256_hex(package_, true))}, "demo", 1, 0},
      {"302 without a digest to a loopback address", {redirect(pkg, std::nullopt)}, "demo", 1, 0},
      {"401 then 302", {status(401), redirect(pkg, sha256_hex(package_))}, "demo", 2, 1},
      {"401 twice", {status(401), status(401)}, "download demo v1.2: HTTP 401 Unauthorized", 2, 1},
      {"200 with the package", {status(200)}, "download demo v1.2: HTTP 200 OK", 1, 0},
      {"302 without Location", {status(302)}, "download redirect missing Location", 1, 0},
      {"digest mismatch",
       {redirect(pkg, std::string(64, 'a'))},
       "sha256 mismatch: expected " + std::string(64, 'a') + ", got " + sha256_hex(package_),
       1,
       0},
      {"plain http without a digest elsewhere",
       {redirect("http://skills.example.invalid/pkg.zip", std::nullopt)},
       "fetch zip: insecure address without x-skill-sha256",
       1,
       0},
      {"not a web address",
       {redirect("file:///etc/passwd", sha256_hex(package_))},
       "fetch zip: address is not http or https",
       1,
       0},
      {"package missing",
       {redirect(backend_.url("/pkg/gone.zip"), std::nullopt)},
       "fetch zip: HTTP 404 Not Found",
       1,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    skill("demo", "old version");
    sign_in();
    const auto downloads = requests_to(download).size();
    const auto refreshes = requests_to("/api/v1/auth/refresh").size();
    backend_.on_sequence("GET", download, c.answers);
    const json got = install();
    EXPECT_EQ(got.is_string() ? got.get<std::string>() : got["error"].get<std::string>(), c.result);
    EXPECT_EQ(read(root_ / "demo" / "SKILL.md"),
              got.is_string() ? "---\nname: Demo\n---\nnew" : "old version");
    const auto seen = requests_to(download);
    ASSERT_EQ(seen.size() - downloads, c.downloads);
    EXPECT_EQ(requests_to("/api/v1/auth/refresh").size() - refreshes, c.refreshes);
    EXPECT_EQ(seen[downloads].query, "version=1.2");
    EXPECT_EQ(seen[downloads].headers.get("Authorization"), "Bearer old-access");
    if (c.refreshes == 1) EXPECT_EQ(seen.back().headers.get("Authorization"), "Bearer new-access");
  }
  for (const auto& r : requests_to("/pkg/demo.zip")) EXPECT_FALSE(r.headers.contains("Authorization"));
}

TEST_F(SkillInstall, RefusalsBeforeAnyRequest) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json{{"slug", "  "}, {"version", "1"}}, "slug/version required"},
      {json{{"slug", "demo"}, {"version", " "}}, "slug/version required"},
      {json{{"slug", "team/.hidden"}, {"version", "1"}}, "invalid slug: team/.hidden"},
      {json{{"slug", "demo"}, {"version", "1"}}, "Not logged in"},
  };
  for (const auto& [args, error] : cases)
    EXPECT_EQ(result(call("subagent_install_skill_by_slug", args)), json({{"error", error}})) << args;
  EXPECT_EQ(backend_.request_count(), 0u);
}

TEST_F(SkillInstall, NestedSlugInstallsIntoNestedFolders) {
  sign_in();
  backend_.on("GET", "/api/v1/skills/team/my%20tool/download",
              redirect(backend_.url("/pkg/demo.zip"), sha256_hex(package_)));
  EXPECT_EQ(install("team/my tool"), "team/my tool");
  EXPECT_EQ(slugs(), std::vector<std::string>{"team/my tool"});
}

TEST_F(SkillInstall, PendingRequestIsTakenOnce) {
  {
    std::lock_guard lock(state_.pending_skill_mutex);
    state_.pending_skill_install = json{{"slug", "demo"}, {"version", "2"}};
  }
  EXPECT_EQ(result(call("take_pending_skill_install", json::object())),
            json({{"slug", "demo"}, {"version", "2"}}));
  EXPECT_EQ(result(call("take_pending_skill_install", json::object())), json(nullptr));
}

}  // namespace
