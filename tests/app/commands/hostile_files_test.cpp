// What careless users and hostile peers do to the data folder: file names at the length limit,
// links planted inside our folders, peers that stall or send without end, texts and skill files
// of any size, the leftovers of a killed install, and file modes. Real files in a temporary
// HOME, real loopback peers.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands/avatar_cache/cache.hpp"
#include "app/commands/avatar_cache/download.hpp"
#include "app/commands/bram_files.hpp"
#include "app/commands/meeting.hpp"
#include "app/commands/subagent_skills.hpp"
#include "app/commands/text_limits.hpp"
#include "app/commands/workspace.hpp"
#include "core/account/backend.hpp"
#include "core/account/session_store.hpp"
#include "core/config/config.hpp"
#include "core/runtime/file_names.hpp"
#include "core/text/base64.hpp"
#include "core/text/utf8.hpp"
#include "tests/app/commands/avatar_fixture.hpp"
#include "tests/app/commands/outcome_files.hpp"
#include "tests/support/archive_into_string.hpp"

namespace {

namespace fs = std::filesystem;
namespace ac = quorix_app::commands::avatar_cache;
namespace sk = quorix_app::commands::subagent_skills;
using nlohmann::json;
using quorix_app::commands::Bytes;
using quorix_app::commands::Payload;
using quorix_test::FakeRoute;
using quorix_test::read;
using quorix_test::result;
using quorix_test::write;

// Runs `fn` on a thread of its own and waits at most `limit`: a call that never ends fails the
// test instead of holding it (its thread is left behind).
template <typename F>
auto within(std::chrono::seconds limit, F fn) -> std::optional<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return done.get();
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The answer as text: the value when it is a string, else the error, else its JSON.
std::string text_of(const json& answer) {
  if (answer.is_string()) return answer.get<std::string>();
  if (answer.is_object() && answer.contains("error")) return answer["error"].get<std::string>();
  return answer.dump();
}

std::string zip_with_skill(const std::string& text) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  quorix_test::open_archive_into(a, out);
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "SKILL.md");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(text.size()));
  archive_write_header(a, e);
  archive_write_data(a, text.data(), text.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The pid of a process that has ended.
pid_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

class HostileFiles : public quorix_test::AvatarFixture {
 protected:
  void SetUp() override {
    AvatarFixture::SetUp();
    quorix_app::commands::meeting::close_meetings_db();
    skills_ = data_dir() / "pelion" / "home" / "skills";
    outside_ = home() / "outside";
    fs::create_directories(outside_);
    quorix_core::account::set_api_base_url("http://127.0.0.1:" + std::to_string(backend_.port()));
  }
  void TearDown() override {
    sk::set_package_limits({});
    ac::set_download_limits({});
    quorix_app::commands::meeting::close_meetings_db();
    AvatarFixture::TearDown();
  }
  // The answer as JSON; a binary answer as the number of its bytes.
  json run(const std::string& name, json args) {
    auto answer = call(name, std::move(args));
    if (answer && std::holds_alternative<Bytes>(*answer)) return {{"bytes", std::get<Bytes>(*answer).size()}};
    return result(answer);
  }
  std::string create_meeting() { return text_of(run("meeting_create", {{"input", json::object()}})); }
  json save_audio(const std::string& id, std::string_view body) {
    return result(call("meeting_save_audio",
                       Payload{Bytes(body.begin(), body.end()), {{"x-meeting-id", id}, {"x-ext", "webm"}}}));
  }
  std::vector<std::string> skill_slugs() {
    std::vector<std::string> out;
    for (const auto& s : run("subagent_list_skills", json::object())) out.push_back(s["slug"]);
    return out;
  }
  void sign_in() {
    const double now = quorix_core::account::now_unix_seconds_f();
    ASSERT_TRUE(quorix_core::account::store_session({"access", "refresh", now + 3600},
                                                    {"u1", "a@example.com", "Ann", std::nullopt}));
  }
  // A role whose model and one animation are served by the dialog fake.
  void serve_role() {
    dialog_.on("GET", "/agents/teacher", body(R"({"agent": {"name": "T", "vrm_url": "/f/m/t.vrm",
        "capabilities": {"motions": [{"vrma_url": "/f/a/wave.vrma", "name": "wave", "type": "t"}]}}})"));
    dialog_.on("GET", "/f/a/wave.vrma", body("WAVE"));
    dialog_.on("HEAD", "/f/a/wave.vrma", body("WAVE"));
    dialog_.on("HEAD", "/f/m/t.vrm", body(std::string(1000, 'm')));
  }
  std::vector<std::string> cached_models() {
    std::vector<std::string> out;
    if (!fs::exists(cache() / "models")) return out;
    for (const auto& e : fs::directory_iterator(cache() / "models")) out.push_back(e.path().filename());
    return out;
  }

  quorix_test::FakeHttpServer backend_;
  fs::path skills_;
  fs::path outside_;
};

// ---- long names ------------------------------------------------------------------------

TEST_F(HostileFiles, LongNamesAreShortenedAndEverySearchEnds) {
  namespace bf = quorix_app::commands::bram_files;
  namespace ws = quorix_app::commands::workspace;
  const std::string cjk_83 = [] {
    std::string s;
    for (int i = 0; i < 83; ++i) s += "文";
    return s;
  }();
  struct Case {
    const char* what;
    std::string name;           // of the source file, as bytes
    std::string second_suffix;  // how the name of the second copy ends
  };
  const Case cases[] = {
      {"255 bytes", std::string(251, 'b') + ".txt", " (1).txt"},
      {"83 CJK characters", cjk_83 + ".md", " (1).md"},
      {"an extension of 253 bytes", "a." + std::string(253, 'x'), ""},
      {"stray bytes that grow when replaced", std::string(200, '\xE9') + ".txt", " (1).txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path source = home() / "src" / c.name;
    write(source, c.what);
    ::chmod(source.c_str(), 0644);

    // The agent's workspace: both imports answer, the second under a name the system takes.
    fs::remove_all(data_dir() / "pelion" / "workspace");
    const auto bram = within(std::chrono::seconds(10), [&] {
      std::vector<std::string> names;
      for (int i = 0; i < 2; ++i) {
        auto imported = bf::import({source.string()});
        if (!imported) return std::vector<std::string>{imported.error()};
        names.push_back(imported->front());
      }
      return names;
    });
    ASSERT_TRUE(bram) << "bram_files_import did not end";
    ASSERT_EQ(bram->size(), 2u) << bram->front();
    EXPECT_NE((*bram)[0], (*bram)[1]);
    EXPECT_TRUE((*bram)[1].ends_with(c.second_suffix)) << (*bram)[1];

    // The assistant's workspace: the same, and the lock it holds is free again afterwards.
    fs::remove_all(data_dir() / "workspace");
    const auto imported = within(std::chrono::seconds(10), [&] {
      std::vector<std::string> names;
      for (int i = 0; i < 2; ++i)
        for (const auto& info : ws::import(nullptr, {source.string()})) names.push_back(info.name);
      return names;
    });
    ASSERT_TRUE(imported) << "workspace_import did not end";
    ASSERT_EQ(imported->size(), 2u);
    EXPECT_NE((*imported)[0], (*imported)[1]);
    EXPECT_TRUE((*imported)[1].ends_with(c.second_suffix)) << (*imported)[1];
    const auto listed = within(std::chrono::seconds(10), [] { return ws::list(); });
    ASSERT_TRUE(listed) << "workspace_list did not answer";

    for (const auto& dir : {data_dir() / "pelion" / "workspace", data_dir() / "workspace"}) {
      std::size_t copies = 0;
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename();
        if (name.starts_with(".meta")) continue;
        ++copies;
        EXPECT_LE(name.size(), quorix_core::runtime::kMaxFileNameBytes) << name;
        EXPECT_EQ(read(e.path()), c.what) << name;
        EXPECT_EQ(mode_of(e.path()), 0600u) << name;
      }
      EXPECT_EQ(copies, 2u) << dir;
    }
  }

  // A missing source with a name past the limit is refused at once, with the system's reason.
  const std::string missing = "/nonexistent/" + std::string(300, 'a');
  const auto refused = within(std::chrono::seconds(10), [&] { return bf::import({missing}); });
  ASSERT_TRUE(refused) << "bram_files_import did not end";
  ASSERT_FALSE(*refused);
  EXPECT_TRUE(refused->error().starts_with("导入 " + std::string(300, 'a') + " 失败: ")) << refused->error();
  EXPECT_NE(refused->error().find("(os error "), std::string::npos) << refused->error();
}

TEST(FileNameFitting, CutsOnCharacterBoundariesAndNeverPastTheLimit) {
  namespace rt = quorix_core::runtime;
  struct Case {
    std::string stem, tail, expected;
  };
  const std::string wide(100, '\x01');
  const Case cases[] = {
      {"short", ".txt", "short.txt"},
      {std::string(300, 'a'), " (2).txt", std::string(247, 'a') + " (2).txt"},
      // 85 three-byte characters are 255 bytes: with " (1)" only 83 whole ones fit.
      {[] {
         std::string s;
         for (int i = 0; i < 85; ++i) s += "文";
         return s;
       }(),
       " (1)",
       [] {
         std::string s;
         for (int i = 0; i < 83; ++i) s += "文";
         return s + " (1)";
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(rt::fit_file_name(c.stem, c.tail), c.expected);
  const std::string long_tail = " (1)." + std::string(300, 'x');
  const std::string fitted = rt::fit_file_name("stem", long_tail);
  EXPECT_EQ(fitted.size(), rt::kMaxFileNameBytes);
  EXPECT_TRUE(fitted.starts_with("stem (1).x")) << fitted;
  EXPECT_EQ(rt::cut_utf8("a文", 3), "a");
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "é";
  const std::string cut = rt::fit_file_name(accents, ".txt");
  EXPECT_TRUE(quorix_core::text::is_valid_utf8(cut)) << cut;
  EXPECT_EQ(cut.size(), 254u);  // 125 two-byte characters and ".txt": a 126th would not fit
}

// ---- links -------------------------------------------------------------------------------

TEST_F(HostileFiles, LinksNeverCarryACommandOutOfOurFolders) {
  write(skills_ / "own" / "SKILL.md", "---\nname: Own\n---\n");
  const std::string meeting = create_meeting();
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string command;
    json args;
    json expected;
    std::function<void()> check;
  };
  const fs::path outside = outside_;
  const fs::path skills = skills_;
  const fs::path meetings = data_dir() / "meetings";
  const std::vector<Case> cases = {
      {"a skill deleted through a linked group",
       [&] {
         write(outside / "group" / "sub" / "SKILL.md", "theirs");
         fs::create_directory_symlink(outside / "group", skills / "lnk");
       },
       "subagent_delete_skill",
       {{"slug", "lnk/sub"}},
       {{"error", "invalid slug: lnk/sub"}},
       [&] { EXPECT_EQ(read(outside / "group" / "sub" / "SKILL.md"), "theirs"); }},
      {"a skill viewed through a linked group",
       [] {},
       "subagent_view_skill",
       {{"slug", "lnk/sub"}},
       {{"error", "invalid slug: lnk/sub"}},
       [] {}},
      {"a skill listed through a linked group",
       [] {},
       "",
       {},
       nullptr,
       [&] { EXPECT_EQ(skill_slugs(), std::vector<std::string>{"own"}); }},
      {"a SKILL.md that links out",
       [&] {
         write(outside / "secret.md", "secret");
         fs::create_directories(skills / "s");
         fs::create_symlink(outside / "secret.md", skills / "s" / "SKILL.md");
       },
       "subagent_view_skill",
       {{"slug", "s"}},
       {{"error", "invalid slug: s"}},
       [] {}},
      {"a skill installed into a linked group",
       [] {},
       "subagent_install_skill_by_slug",
       {{"slug", "lnk/new"}, {"version", "1"}},
       {{"error", "invalid slug: lnk/new"}},
       [&] {
         EXPECT_EQ(backend_.request_count(), 0u);
         EXPECT_FALSE(fs::exists(outside / "group" / "new"));
       }},
      {"a pasted skill whose folder links out",
       [&] {
         fs::create_directories(outside / "pasted");
         fs::create_directory_symlink(outside / "pasted", skills / "paste");
       },
       "subagent_import_skill_from_content",
       {{"filename", "paste.md"}, {"content", "mine"}},
       {{"error", "create skill dir: the folder is a link out of the skills folder"}},
       [&] { EXPECT_FALSE(fs::exists(outside / "pasted" / "SKILL.md")); }},
      {"a pasted skill whose SKILL.md links out",
       [&] {
         write(outside / "target.md", "theirs");
         fs::create_directories(skills / "p2");
         fs::create_symlink(outside / "target.md", skills / "p2" / "SKILL.md");
       },
       "subagent_import_skill_from_content",
       {{"filename", "p2.md"}, {"content", "mine"}},
       "p2",
       [&] {
         EXPECT_EQ(read(outside / "target.md"), "theirs");
         EXPECT_FALSE(fs::is_symlink(skills / "p2" / "SKILL.md"));
         EXPECT_EQ(read(skills / "p2" / "SKILL.md"), "mine");
       }},
      {"a linked skill deleted removes the link only",
       [&] {
         write(outside / "kept" / "SKILL.md", "theirs");
         fs::create_directory_symlink(outside / "kept", skills / "lnk2");
       },
       "subagent_delete_skill",
       {{"slug", "lnk2"}},
       nullptr,
       [&] {
         EXPECT_FALSE(fs::exists(fs::symlink_status(skills / "lnk2")));
         EXPECT_EQ(read(outside / "kept" / "SKILL.md"), "theirs");
       }},
      {"a recording saved over a planted link",
       [&] {
         write(outside / "victim", "theirs");
         fs::create_directories(meetings / meeting);
         fs::create_symlink(outside / "victim", meetings / meeting / "audio.webm");
       },
       "",
       {},
       nullptr,
       [&] {
         EXPECT_EQ(save_audio(meeting, "voice"), nullptr);
         EXPECT_EQ(read(outside / "victim"), "theirs");
         EXPECT_FALSE(fs::is_symlink(meetings / meeting / "audio.webm"));
         EXPECT_EQ(read(meetings / meeting / "audio.webm"), "voice");
       }},
      {"a meeting id that names the data folder",
       [] {},
       "meeting_delete",
       {{"meetingId", ".."}},
       nullptr,
       [&] {
         EXPECT_TRUE(fs::exists(data_dir() / "meetings.db"));
         EXPECT_TRUE(fs::exists(meetings / meeting / "audio.webm"));
       }},
      {"a meeting folder that links out",
       [&] {
         write(outside / "mdir" / "keep", "theirs");
         fs::create_directory_symlink(outside / "mdir", meetings / "lnkm");
       },
       "meeting_delete",
       {{"meetingId", "lnkm"}},
       nullptr,
       [&] {
         EXPECT_FALSE(fs::exists(fs::symlink_status(meetings / "lnkm")));
         EXPECT_EQ(read(outside / "mdir" / "keep"), "theirs");
       }},
      {"an avatar file read through a link",
       [&] {
         write(outside / "avatar-secret", "secret");
         fs::create_directories(cache() / "models");
         fs::create_directory_symlink(outside, cache() / "models" / "lnk");
       },
       "read_avatar_file",
       {{"path", (cache() / "models" / "lnk" / "avatar-secret").string()}},
       {{"error", "Access denied: path '" + (cache() / "models" / "lnk" / "avatar-secret").string() +
                      "' outside avatar cache '" + cache().string() + "'"}},
       [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    if (!c.command.empty()) EXPECT_EQ(run(c.command, c.args), c.expected);
    c.check();
  }
}

// ---- limits ------------------------------------------------------------------------------

TEST_F(HostileFiles, DownloadsEndAtTheirSizeAndTimeLimits) {
  constexpr std::uint64_t kMax = 256 * 1024;
  ac::set_download_limits({std::chrono::seconds(5), std::chrono::milliseconds(300), kMax});
  auto limits = sk::package_limits();
  limits.idle_timeout = std::chrono::milliseconds(300);
  sk::set_package_limits(limits);
  set_dialog({{"role", "teacher"}});
  serve_role();
  sign_in();

  FakeRoute endless;
  endless.fault = quorix_test::Fault::endless_body;
  FakeRoute stalled = body("a first byte, then nothing");
  stalled.fault = quorix_test::Fault::stall_mid_body;
  const std::string model = base() + "/f/m/t.vrm";

  struct Case {
    const char* what;
    std::string path;  // served by `route`
    FakeRoute route;
    std::string command;
    json args;
    std::string answer;  // the error, or the start of it; "" for the built-in avatar
  };
  const std::vector<Case> cases = {
      {"a model without end on a switch",
       "/f/m/t.vrm",
       endless,
       "switch_assistant",
       {{"id", "teacher"}},
       "download " + model + ": body larger than 262144 bytes"},
      {"a model without end on a refresh", "/f/m/t.vrm", endless, "fetch_avatar_config", json::object(), ""},
      {"a model that stalls on a switch",
       "/f/m/t.vrm",
       stalled,
       "switch_assistant",
       {{"id", "teacher"}},
       "read chunk: "},
      {"a model that stalls on a refresh", "/f/m/t.vrm", stalled, "fetch_avatar_config", json::object(), ""},
      {"a role description without end",
       "/agents/teacher",
       endless,
       "switch_assistant",
       {{"id", "teacher"}},
       "parse agent detail: body larger than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(cache() / "models");
    serve_role();
    dialog_.on("GET", c.path, c.route);
    const auto started = std::chrono::steady_clock::now();
    const json got = run(c.command, c.args);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    if (c.answer.empty()) {
      EXPECT_EQ(got, json::parse(quorix_core::serde::to_json_value(ac::bundled_default_config()).dump()));
    } else {
      EXPECT_TRUE(text_of(got).starts_with(c.answer)) << got;
    }
    // Nothing of the model stays: neither a whole file nor a part past the limit.
    for (const auto& name : cached_models()) {
      EXPECT_NE(name, "m_t.vrm");
      EXPECT_LE(fs::file_size(cache() / "models" / name), kMax) << name;
    }
    if (c.route.fault == quorix_test::Fault::endless_body)
      EXPECT_EQ(cached_models(), std::vector<std::string>{});
  }

  // The skill package from the catalogue: a stall ends the install, the old skill stays.
  write(skills_ / "demo" / "SKILL.md", "old");
  FakeRoute redirect;
  redirect.status = 302;
  redirect.headers.set("Location", backend_.url("/pkg/demo.zip"));
  backend_.on("GET", "/api/v1/skills/demo/download", redirect);
  backend_.on("GET", "/pkg/demo.zip", stalled);
  const auto started = std::chrono::steady_clock::now();
  const json got = run("subagent_install_skill_by_slug", {{"slug", "demo"}, {"version", "1"}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(text_of(got).starts_with("read zip: ")) << got;
  EXPECT_NE(text_of(got).find("timed out"), std::string::npos) << got;
  EXPECT_EQ(read(skills_ / "demo" / "SKILL.md"), "old");
}

TEST_F(HostileFiles, SkillTextsHaveASizeLimitAndListingsReadOnlyTheirHead) {
  const std::uint64_t limit = sk::package_limits().max_skill_file_bytes;
  const std::string over(limit + 1, 'x');
  const std::string too_large = "SKILL.md larger than " + std::to_string(limit) + " bytes";
  write(home() / "big" / "SKILL.md", over);
  struct Case {
    const char* what;
    std::string command;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"a file from a path",
       "subagent_import_skill_from_path",
       {{"path", (home() / "big" / "SKILL.md").string()}},
       "read file: " + too_large},
      {"a zip",
       "subagent_import_skill_from_zip",
       {{"filename", "big.zip"}, {"contentBase64", quorix_core::text::encode_base64(zip_with_skill(over))}},
       "zip too large: " + too_large},
      {"pasted text",
       "subagent_import_skill_from_content",
       {{"filename", "big.md"}, {"content", over}},
       "write SKILL.md: " + too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(c.command, c.args), json({{"error", c.error}}));
    EXPECT_FALSE(fs::exists(skills_ / "big"));
  }
  // Exactly at the limit is still a skill.
  EXPECT_EQ(run("subagent_import_skill_from_content", {{"filename", "edge.md"}, {"content", over.substr(1)}}),
            "edge");

  // A SKILL.md put there by other means: listed by its front matter, refused whole.
  write(skills_ / "huge" / "SKILL.md", "---\nname: Huge\n---\n" + std::string(3 * limit, 'y'));
  EXPECT_EQ(run("subagent_view_skill", {{"slug", "huge"}}), json({{"error", "read SKILL.md: " + too_large}}));
  bool listed = false;
  for (const auto& s : run("subagent_list_skills", json::object()))
    if (s["slug"] == "huge") listed = s["name"] == "Huge";
  EXPECT_TRUE(listed);
}

TEST_F(HostileFiles, StoredTextsHaveALengthLimit) {
  using quorix_app::commands::kMaxDictionaryTermChars;
  using quorix_app::commands::kMaxMeetingTitleChars;
  const std::string meeting = create_meeting();
  const auto meetings_before = run("meeting_list", json::object()).size();
  std::string cjk_term;
  for (std::size_t i = 0; i < kMaxDictionaryTermChars; ++i) cjk_term += "词";
  const std::string term_error = "dictionary term longer than 256 characters";
  const std::string title_error = "meeting title longer than 500 characters";
  struct Case {
    const char* what;
    std::string command;
    json args;
    json expected;
  };
  const Case cases[] = {
      {"a term at the limit in bytes past it", "add_dictionary_entry", {{"entry", cjk_term}}, nullptr},
      {"a term past the limit",
       "add_dictionary_entry",
       {{"entry", std::string(257, 't')}},
       {{"error", term_error}}},
      {"an import with one term past the limit",
       "import_dictionary",
       {{"entries", {"fine", std::string(257, 't')}}},
       {{"error", term_error}}},
      {"a title past the limit at creation",
       "meeting_create",
       {{"input", {{"title", std::string(kMaxMeetingTitleChars + 1, 'm')}}}},
       {{"error", title_error}}},
      {"a title past the limit on rename",
       "meeting_rename",
       {{"meetingId", meeting}, {"title", std::string(kMaxMeetingTitleChars + 1, 'm')}},
       {{"error", title_error}}},
      {"a title at the limit",
       "meeting_rename",
       {{"meetingId", meeting}, {"title", std::string(kMaxMeetingTitleChars, 'm')}},
       nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.command, c.args), c.expected) << c.what;
  // The refused calls changed nothing.
  const json dictionary = run("get_dictionary", json::object());
  EXPECT_NE(std::find(dictionary.begin(), dictionary.end(), cjk_term), dictionary.end()) << dictionary;
  EXPECT_EQ(std::find(dictionary.begin(), dictionary.end(), "fine"), dictionary.end()) << dictionary;
  EXPECT_EQ(run("meeting_get", {{"meetingId", meeting}})["meeting"]["title"],
            std::string(kMaxMeetingTitleChars, 'm'));
  EXPECT_EQ(run("meeting_list", json::object()).size(), meetings_before);
}

// ---- meetings' files --------------------------------------------------------------------

TEST_F(HostileFiles, RecordingsBelongToKnownMeetingsAndGoWithThem) {
  EXPECT_EQ(save_audio("ghost", "voice"), json({{"error", "meeting_save_audio: meeting not found: ghost"}}));
  EXPECT_FALSE(fs::exists(data_dir() / "meetings" / "ghost"));

  const std::string id = create_meeting();
  EXPECT_EQ(save_audio(id, "first"), nullptr);
  EXPECT_EQ(save_audio(id, "second"), nullptr);
  const fs::path folder = data_dir() / "meetings" / id;
  EXPECT_EQ(read(folder / "audio.webm"), "second");
  EXPECT_EQ(mode_of(folder / "audio.webm"), 0600u);
  // A save never leaves its temporary file beside the recording.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"audio.webm"});

  EXPECT_EQ(run("meeting_delete", {{"meetingId", id}}), nullptr);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(data_dir() / "meetings.db"));
}

// ---- kill -9 leftovers and modes ----------------------------------------------------------

TEST_F(HostileFiles, UnfinishedSkillInstallsOfEndedProcessesAreRemoved) {
  const std::string dead = std::to_string(ended_pid());
  const std::string alive = std::to_string(::getpid());
  write(skills_ / (".install-" + dead + "-0badcafe-0") / "SKILL.md", "half");
  write(skills_ / (".replaced-" + dead + "-0badcafe-1") / "SKILL.md", "old");
  write(skills_ / "team" / (".install-" + dead + "-0badcafe-2") / "SKILL.md", "half");
  write(skills_ / (".install-" + alive + "-0badcafe-3") / "SKILL.md", "in progress");
  write(skills_ / "kept" / "SKILL.md", "mine");
  write(skills_ / ".install-notes", "not an install");
  // A link under such a name is not followed: what it points at is not ours.
  write(outside_ / "theirs" / "file", "theirs");
  fs::create_directory_symlink(outside_ / "theirs", skills_ / (".install-" + dead + "-0badcafe-4"));

  EXPECT_EQ(sk::remove_install_leftovers(skills_), 3u);
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(skills_))
    left.push_back(e.path().lexically_relative(skills_));
  std::vector<std::string> expected = {".install-" + alive + "-0badcafe-3",
                                       ".install-" + alive + "-0badcafe-3/SKILL.md",
                                       ".install-" + dead + "-0badcafe-4",
                                       ".install-notes",
                                       "kept",
                                       "kept/SKILL.md",
                                       "team"};
  std::sort(left.begin(), left.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_EQ(read(outside_ / "theirs" / "file"), "theirs");

  // The temporary files of the configuration's and the task list's writes are the start-up's
  // to clear (the data folder is made private first thing, which removes them).
  const std::vector<fs::path> temps = {data_dir() / (".config.yaml." + dead + ".0123456789abcdef.tmp"),
                                       data_dir() / (".bram_tasks.json." + dead + ".0123456789abcdef.tmp")};
  for (const auto& t : temps) write(t, "half");
  const mode_t mask = ::umask(0);
  const bool made_private = quorix_core::config::ensure_private_data_dir().has_value();
  ::umask(mask);  // the start-up narrows it for the whole process
  ASSERT_TRUE(made_private);
  for (const auto& t : temps) EXPECT_FALSE(fs::exists(t)) << t;
}

TEST_F(HostileFiles, FilesWeWriteIntoTheDataFolderAreOwnerOnly) {
  // Whatever the user's umask: the modes are set, not left to it.
  const mode_t old_mask = ::umask(022);
  const fs::path source = home() / "shared.txt";
  write(source, "s");
  ::chmod(source.c_str(), 0644);
  EXPECT_EQ(run("workspace_import", {{"paths", {source.string()}}}).size(), 1u);
  EXPECT_EQ(run("bram_files_import", {{"sourcePaths", {source.string()}}}), json({"shared.txt"}));
  EXPECT_EQ(run("subagent_seed_demo_skills", json::object()).size(), 8u);
  EXPECT_EQ(run("subagent_import_skill_from_content", {{"filename", "mine.md"}, {"content", "x"}}), "mine");
  ::umask(old_mask);

  for (const auto& file : {data_dir() / "workspace" / "shared.txt", data_dir() / "workspace" / ".meta.json",
                           data_dir() / "pelion" / "workspace" / "shared.txt",
                           skills_ / ".seeded-demo-skills", skills_ / "mine" / "SKILL.md"})
    EXPECT_EQ(mode_of(file), 0600u) << file;
}

}  // namespace
