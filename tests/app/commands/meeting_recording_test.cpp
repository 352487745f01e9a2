// The recording hand-over through the dispatcher: saved audio and its reads as bytes, upload
// marks and pending rows, screenshots as highlights, and the cloud import, over a real
// meetings.db in a temporary HOME.
#include "app/commands/meeting_recording.hpp"

#include <sys/stat.h>

#include <fstream>

#include "app/commands/meeting.hpp"
#include "app/platform/display.hpp"
#include "app/platform/screen_png.hpp"
#include "core/text/base64.hpp"
#include "core/meeting/cloud_import.hpp"
#include "tests/app/commands/command_fixture.hpp"

namespace quorix_test {
namespace {

namespace fs = std::filesystem;
using quorix_app::commands::Bytes;
using quorix_app::commands::Payload;
using quorix_app::commands::meeting::close_meetings_db;
using quorix_app::commands::meeting::db;
using namespace quorix_core::meeting;
using nlohmann::json;

// A screen of a fixed size filled with one colour, standing in for the X server so that the
// scaling is checked against a known image.
class SolidScreen final : public quorix_app::platform::ScreenCapture {
 public:
  SolidScreen(std::uint32_t w, std::uint32_t h) : w_(w), h_(h) {}
  std::expected<quorix_app::platform::Image, std::string> window_image(unsigned long) override {
    return std::unexpected(std::string("no windows"));
  }
  std::expected<quorix_app::platform::Image, std::string> screen_image(
      const quorix_app::platform::Rect&) override {
    quorix_app::platform::Image img;
    img.width = w_;
    img.height = h_;
    img.bgra.assign(std::size_t{w_} * h_ * 4, 0x80);
    return img;
  }

 private:
  std::uint32_t w_, h_;
};

class FailingScreen final : public quorix_app::platform::ScreenCapture {
 public:
  std::expected<quorix_app::platform::Image, std::string> window_image(unsigned long) override {
    return std::unexpected(std::string("no display"));
  }
  std::expected<quorix_app::platform::Image, std::string> screen_image(
      const quorix_app::platform::Rect&) override {
    return std::unexpected(std::string("no display"));
  }
};

class MeetingRecordingTest : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    close_meetings_db();
    app_ = &handle_;
    handle_.displays = &display_;
  }
  void TearDown() override {
    quorix_app::commands::meeting::set_screen_capture_for_testing(nullptr);
    close_meetings_db();
    CommandFixture::TearDown();
  }

  nlohmann::ordered_json ok(const std::string& name, json args) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
    if (!r || r->index() != 0) return nullptr;
    return std::get<0>(*r);
  }
  std::string err(const std::string& name, Payload payload) {
    auto r = call(name, std::move(payload));
    EXPECT_FALSE(r) << name << " succeeded";
    return r ? std::string() : r.error();
  }
  std::string err(const std::string& name, json args) { return err(name, Payload{std::move(args), {}}); }
  Bytes bytes_of(const std::string& name, json args) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
    if (!r || r->index() != 1) return {};
    return std::get<1>(*r);
  }
  std::string create() { return ok("meeting_create", {{"input", json::object()}}).get<std::string>(); }
  Meeting meeting(const std::string& id) {
    auto guard = db();
    EXPECT_TRUE(guard);
    auto m = (*guard)->get_meeting(id);
    EXPECT_TRUE(m && *m) << id;
    return m && *m ? **m : Meeting{};
  }
  Payload audio(Bytes body, std::vector<std::pair<std::string, std::string>> headers) {
    return Payload{std::move(body), std::move(headers)};
  }
  fs::path meetings() const { return data_dir() / "meetings"; }

  quorix_app::platform::VirtualDisplay display_;
  quorix_app::AppHandle handle_;
};

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST_F(MeetingRecordingTest, SaveAudioNamesTheFileByHeadersAndRefusesUnusableIds) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool raw;
    std::string error;  // empty: saved
    const char* file;   // the file saved, relative to the meeting's folder
  };
  const std::string missing = "meeting_save_audio: missing x-meeting-id header";
  const std::string m1 = create();
  const Case cases[] = {
      {"no ext", {{"x-meeting-id", m1}}, true, "", "audio.webm"},
      {"ext with slash", {{"x-meeting-id", m1}, {"x-ext", "a/b"}}, true, "", "audio.webm"},
      {"ext with control byte", {{"x-meeting-id", m1}, {"x-ext", "m\x01"}}, true, "", "audio.webm"},
      {"ext kept as given", {{"X-Meeting-Id", m1}, {"X-Ext", "OGG"}}, true, "", "audio.OGG"},
      {"no id", {{"x-ext", "wav"}}, true, missing, nullptr},
      {"empty id", {{"x-meeting-id", ""}}, true, missing, nullptr},
      {"dot", {{"x-meeting-id", "."}}, true, missing, nullptr},
      {"dot dot", {{"x-meeting-id", ".."}}, true, missing, nullptr},
      {"path", {{"x-meeting-id", "a/b"}}, true, missing, nullptr},
      {"non-ascii", {{"x-meeting-id", "m\xC3\xA9"}}, true, missing, nullptr},
      {"dot dot with json body", {{"x-meeting-id", ".."}}, false, missing, nullptr},
      {"json body", {{"x-meeting-id", m1}}, false, "meeting_save_audio: expects raw binary body", nullptr},
  };
  for (const auto& c : cases) {
    Payload p = c.raw ? audio(bytes(c.name), c.headers) : Payload{json{{"x", 1}}, c.headers};
    auto r = call("meeting_save_audio", std::move(p));
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    std::ifstream in(meetings() / m1 / c.file, std::ios::binary);
    std::string stored((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(stored, c.name) << c.name;
  }
  // Nothing was written outside the meetings folder by the refused ids.
  EXPECT_FALSE(fs::exists(data_dir() / "b"));
  std::vector<std::string> folders;
  for (const auto& e : fs::directory_iterator(meetings())) folders.push_back(e.path().filename());
  EXPECT_EQ(folders, std::vector<std::string>{m1});
}

TEST_F(MeetingRecordingTest, TwoExtensionsKeepBothFilesAndTheRecordNamesTheNewer) {
  const std::string id = create();
  ASSERT_TRUE(call("meeting_save_audio", audio(bytes("first"), {{"x-meeting-id", id}, {"x-ext", "webm"}})));
  ASSERT_TRUE(call("meeting_save_audio", audio(bytes("second"), {{"x-meeting-id", id}, {"x-ext", "m4a"}})));
  EXPECT_TRUE(fs::exists(meetings() / id / "audio.webm"));
  EXPECT_TRUE(fs::exists(meetings() / id / "audio.m4a"));
  EXPECT_EQ(meeting(id).audio_local_path, (meetings() / id / "audio.m4a").string());
  // The meeting was created as "wav"; the record now names the container of the newer file,
  // which recovery and transcription read.
  EXPECT_EQ(meeting(id).audio_format, "m4a");
  EXPECT_EQ(bytes_of("meeting_read_audio", {{"meetingId", id}}), bytes("second"));
  EXPECT_EQ(err("meeting_read_audio", json{{"meetingId", "ghost"}}),
            "meeting_read_audio: no local audio path");
}

TEST_F(MeetingRecordingTest, ReadsServeMeetingRecordingsAndRefuseEverythingElse) {
  const std::string id = create();
  ASSERT_TRUE(call("meeting_save_audio", audio(bytes("voice"), {{"x-meeting-id", id}})));
  ok("meeting_mark_uploading", {{"meetingId", id}, {"durationMs", 5}, {"mode", "auto"}});
  auto orphans = ok("meeting_list_orphaned_uploads", json::object());
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(bytes_of("meeting_read_local_audio", {{"path", orphans[0]["audio_local_path"]}}), bytes("voice"));

  TempDir outside;
  const fs::path secret = outside.path() / "secret.txt";
  std::ofstream(secret) << "do not read";
  fs::create_directories(meetings() / "evil");
  fs::create_symlink(secret, meetings() / "evil" / "audio.webm");
  ASSERT_EQ(::mkfifo((meetings() / "fifo.webm").c_str(), 0600), 0);
  { std::ofstream sparse(meetings() / "huge.webm", std::ios::binary); }
  fs::resize_file(meetings() / "huge.webm", quorix_app::commands::meeting::kMaxAudioRead + 1);

  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {(meetings() / "missing.webm").string(), "read audio file: No such file or directory"},
      {secret.string(), "read audio file: not a meeting recording"},
      {(meetings() / "evil" / "audio.webm").string(), "read audio file: not a meeting recording"},
      {(meetings() / ".." / "meetings.db").string(), "read audio file: not a meeting recording"},
      {(meetings() / "fifo.webm").string(), "read audio file: not a regular file"},
      {(meetings() / "huge.webm").string(), "read audio file: file too large"},
      {meetings().string(), "read audio file: not a meeting recording"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(err("meeting_read_local_audio", json{{"path", c.path}}), c.error) << c.path;

  // A picked file may be read for the rest of the run.
  quorix_app::commands::meeting::allow_picked_file(secret);
  EXPECT_EQ(bytes_of("meeting_read_local_audio", {{"path", secret.string()}}), bytes("do not read"));

  // The stored path of a meeting is held to the same rules.
  {
    auto guard = db();
    MeetingFieldUpdate f;
    f.audio_local_path = (meetings() / "fifo.webm").string();
    ASSERT_TRUE((*guard)->update_meeting_fields(id, f));
  }
  EXPECT_EQ(err("meeting_read_audio", json{{"meetingId", id}}), "read audio: not a regular file");
  fs::remove(meetings() / id / "audio.webm");
  {
    auto guard = db();
    MeetingFieldUpdate f;
    f.audio_local_path = (meetings() / id / "audio.webm").string();
    ASSERT_TRUE((*guard)->update_meeting_fields(id, f));
  }
  EXPECT_EQ(err("meeting_read_audio", json{{"meetingId", id}}), "read audio: No such file or directory");
}

TEST_F(MeetingRecordingTest, UploadMarksKeepOnePendingRowAndSetUploading) {
  const std::string id = create();
  ok("meeting_mark_uploading", {{"meetingId", id}, {"durationMs", 1000}, {"mode", "auto"}});
  ok("meeting_mark_uploading", {{"meetingId", id}, {"durationMs", -2000}, {"mode", "manual"}});
  auto rows = ok("meeting_list_orphaned_uploads", json::object());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["meeting_id"], id);
  EXPECT_EQ(rows[0]["summary_mode"], "manual");
  EXPECT_EQ(rows[0]["duration_ms"], -2000);
  EXPECT_TRUE(rows[0]["audio_local_path"].is_null());
  Meeting m = meeting(id);
  EXPECT_EQ(m.status, MeetingStatus::Uploading);
  EXPECT_TRUE(m.ended_at);

  ok("meeting_set_audio_url", {{"input", {{"meeting_id", id}, {"audio_remote_url", "https://x/a"}}}});
  EXPECT_EQ(meeting(id).duration_ms, -2000);  // no duration given: unchanged
  EXPECT_EQ(meeting(id).audio_remote_url, "https://x/a");
  ok("meeting_set_audio_url",
     {{"input", {{"meeting_id", id}, {"audio_remote_url", "u2"}, {"duration_ms", 42}, {"extra", true}}}});
  EXPECT_EQ(meeting(id).duration_ms, 42);
  EXPECT_FALSE(call("meeting_set_audio_url",
                    json{{"input", {{"meeting_id", id}, {"audio_remote_url", "u"}, {"duration_ms", 1.5}}}}));
  EXPECT_FALSE(call("meeting_mark_uploading",
                    json{{"meetingId", id}, {"durationMs", 18446744073709551615ull}, {"mode", "a"}}));

  ok("meeting_clear_pending_upload", {{"meetingId", id}});
  ok("meeting_clear_pending_upload", {{"meetingId", "never-had-one"}});
  EXPECT_EQ(ok("meeting_list_orphaned_uploads", json::object()), nlohmann::ordered_json::array());

  // A row whose meeting is gone stays in the table but is not listed.
  ok("meeting_mark_uploading", {{"meetingId", id}, {"durationMs", 1}, {"mode", "m"}});
  ok("meeting_delete", {{"meetingId", id}});
  EXPECT_EQ(ok("meeting_list_orphaned_uploads", json::object()), nlohmann::ordered_json::array());
}

// The width and height a PNG declares.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string head(24, '\0');
  in.read(head.data(), 24);
  EXPECT_EQ(head.substr(1, 3), "PNG");
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(head[at])) << 24) | (std::uint32_t(std::uint8_t(head[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(head[at + 2])) << 8) | std::uint32_t(std::uint8_t(head[at + 3]));
  };
  return {be32(16), be32(20)};
}

TEST_F(MeetingRecordingTest, ScreenshotsAreScaledStoredAndListedAsHighlights) {
  quorix_app::commands::meeting::set_screen_capture_for_testing(std::make_shared<SolidScreen>(3200, 2000));
  const std::string id = create();
  auto r = ok("meeting_capture_screenshot", {{"input", {{"meeting_id", id}, {"elapsed_ms", 1234}}}});
  ASSERT_TRUE(r.is_object());
  const fs::path image = r["image_path"].get<std::string>();
  EXPECT_EQ(image.parent_path(), fs::canonical(meetings() / id / "screenshots"));
  EXPECT_EQ(image.extension(), ".png");
  EXPECT_EQ(image.stem().string().size(), 36u);
  EXPECT_EQ(png_size(image), std::make_pair(1600u, 1000u));

  ok("meeting_capture_screenshot", {{"input", {{"meeting_id", id}, {"elapsed_ms", 5000}, {"note", ""}}}});
  auto hl = ok("meeting_list_highlights", {{"meetingId", id}});
  ASSERT_EQ(hl.size(), 2u);
  EXPECT_EQ(hl[0]["id"], r["highlight_id"]);
  EXPECT_EQ(hl[0]["text"], "屏幕截图");
  EXPECT_EQ(hl[0]["start_ms"], 1234);
  EXPECT_EQ(hl[0]["end_ms"], 1234);
  EXPECT_EQ(hl[0]["kind"], "screenshot");
  EXPECT_TRUE(hl[0]["note"].is_null());
  EXPECT_EQ(hl[0]["image_path"], image.string());
  EXPECT_EQ(hl[1]["text"], "");

  // A narrow screen keeps its size.
  quorix_app::commands::meeting::set_screen_capture_for_testing(std::make_shared<SolidScreen>(800, 600));
  auto small = ok("meeting_capture_screenshot", {{"input", {{"meeting_id", id}, {"elapsed_ms", 0}}}});
  EXPECT_EQ(png_size(small["image_path"].get<std::string>()), std::make_pair(800u, 600u));

  // Ids that name no single folder are refused before anything is written.
  for (std::string bad :
       {std::string(".."), std::string("."), std::string(""), std::string("a/b"), std::string("a\0b", 3)})
    EXPECT_EQ(err("meeting_capture_screenshot", json{{"input", {{"meeting_id", bad}, {"elapsed_ms", 0}}}}),
              "meeting_capture_screenshot: invalid meeting_id");
  EXPECT_FALSE(fs::exists(data_dir() / "screenshots"));
  EXPECT_FALSE(fs::exists(meetings() / "a"));

  // An unknown meeting fails on the store's foreign key; the file stays.
  const std::string fk =
      err("meeting_capture_screenshot", json{{"input", {{"meeting_id", "ghost"}, {"elapsed_ms", 0}}}});
  EXPECT_EQ(fk.rfind("database error: ", 0), 0u) << fk;
  EXPECT_FALSE(fs::is_empty(meetings() / "ghost" / "screenshots"));

  quorix_app::commands::meeting::set_screen_capture_for_testing(std::make_shared<FailingScreen>());
  EXPECT_EQ(err("meeting_capture_screenshot", json{{"input", {{"meeting_id", id}, {"elapsed_ms", 0}}}}),
            "屏幕录制权限未授权或截屏失败");
}

TEST(ScreenPng, Base64AndScalingAgreeWithTheirReferences) {
  using quorix_core::text::encode_base64;
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& [in, out] : cases) EXPECT_EQ(encode_base64(in), out) << in;

  // Each target pixel is the average of the two-by-two block it covers.
  quorix_app::platform::Image img;
  img.width = 4;
  img.height = 2;
  img.bgra = {0,   0, 0, 255, 100, 0, 0, 255, 10, 10, 10, 255, 20, 20, 20, 255,
              200, 0, 0, 255, 100, 0, 0, 255, 30, 30, 30, 255, 40, 40, 40, 255};
  auto half = quorix_app::platform::scale_to_width(img, 2);
  EXPECT_EQ(half.width, 2u);
  EXPECT_EQ(half.height, 1u);
  EXPECT_EQ(half.bgra, (std::vector<std::uint8_t>{100, 0, 0, 255, 25, 25, 25, 255}));
  quorix_app::platform::Image empty;
  empty.width = 2;
  empty.height = 2;  // no pixels for that size
  EXPECT_FALSE(quorix_app::platform::encode_png(empty));
}

json cloud_meeting(std::string id) {
  return json{
      {"id", id},
      {"title", "Cloud"},
      {"started_at", 1700000000},
      {"duration_ms", 60000},
      {"status", "ready"},
      {"template", "general"},
      {"language", "zh"},
      {"audio_format", "webm"},
      {"tldr", ""},
      {"segments", json::array({{{"idx", 0}, {"start_ms", 5000}, {"text", "hi"}, {"end_ms", 99}},
                                json::array({1, 6000, "s1", "Ann", "yo"})})},
      {"participants",
       json::array({{{"speaker_id", "s1"}, {"label", "Ann"}, {"talk_ratio", 0.5}, {"talk_ms", 3000}}})},
      {"action_items", json::array({json::array({"do", nullptr, nullptr, 7000, true})})},
      {"decisions", json::array({{{"text", "go"}}})},
      {"chapters", json::array({{{"idx", 0}, {"title", "Intro"}, {"start_ms", 5000}}})},
      {"highlights", json::array({{{"start_ms", 5000}, {"text", "key"}, {"kind", "flag"}}})}};
}

TEST_F(MeetingRecordingTest, CloudImportReplacesTheLocalMeetingWhole) {
  const std::string id = create();
  {
    auto guard = db();
    ASSERT_TRUE((*guard)->append_chat(id, "user", "q", 1));
    ASSERT_TRUE((*guard)->upsert_pending_upload(id, "auto", 1));
  }
  ok("meeting_upsert_from_cloud", {{"meeting", cloud_meeting(id)}});
  ok("meeting_upsert_from_cloud", {{"meeting", cloud_meeting(id)}});

  auto detail = ok("meeting_get", {{"meetingId", id}});
  const auto& m = detail["meeting"];
  EXPECT_EQ(m["title"], "Cloud");
  EXPECT_EQ(m["status"], "ready");
  EXPECT_EQ(m["created_at"], 1700000000);
  EXPECT_TRUE(m["ended_at"].is_null());
  EXPECT_EQ(m["summary"]["tldr"], "");
  EXPECT_TRUE(m["mindmap"].is_null());
  ASSERT_EQ(detail["segments"].size(), 2u);
  EXPECT_EQ(detail["segments"][0]["end_ms"], 5000);
  EXPECT_EQ(detail["segments"][1]["speaker_label"], "Ann");
  EXPECT_EQ(detail["participants"].size(), 1u);
  ASSERT_EQ(detail["action_items"].size(), 1u);
  EXPECT_EQ(detail["action_items"][0]["completed"], true);
  EXPECT_EQ(detail["decisions"].size(), 1u);
  EXPECT_EQ(detail["chapters"][0]["end_ms"], 5000);
  EXPECT_EQ(detail["highlights"][0]["end_ms"], 5000);
  EXPECT_EQ(ok("meeting_list_chats", {{"meetingId", id}}), nlohmann::ordered_json::array());
  EXPECT_EQ(ok("meeting_list_orphaned_uploads", json::object()), nlohmann::ordered_json::array());

  struct StatusCase {
    const char* given;
    const char* stored;
  };
  for (auto [given, stored] :
       {StatusCase{"Ready", "failed"}, StatusCase{"", "failed"}, StatusCase{"asr_done", "asr_done"}}) {
    json c = cloud_meeting(id);
    c["status"] = given;
    ok("meeting_upsert_from_cloud", {{"meeting", c}});
    EXPECT_EQ(ok("meeting_get", {{"meetingId", id}})["meeting"]["status"], stored) << given;
  }
}

TEST_F(MeetingRecordingTest, BadCloudRecordsAndFailedReplacementsLeaveTheLocalMeetingAlone) {
  const std::string id = create();
  ok("meeting_upsert_from_cloud", {{"meeting", cloud_meeting(id)}});
  const auto before = ok("meeting_get", {{"meetingId", id}});

  auto without = [&](const char* key) {
    json c = cloud_meeting(id);
    c.erase(key);
    return c;
  };
  auto with = [&](const char* key, json value) {
    json c = cloud_meeting(id);
    c[key] = std::move(value);
    return c;
  };
  const std::pair<const char*, json> cases[] = {
      {"missing segments", without("segments")},
      {"fractional start", with("started_at", 1.0)},
      {"idx beyond 32 bits",
       with("segments", json::array({{{"idx", 2147483648LL}, {"start_ms", 0}, {"text", ""}}}))},
      {"numeric speaker",
       with("segments", json::array({{{"idx", 0}, {"start_ms", 0}, {"text", ""}, {"speaker_id", 1}}}))},
      {"short array", with("segments", json::array({json::array({0, 1, nullptr, nullptr})}))},
      {"long array", with("decisions", json::array({json::array({"d", nullptr, 1})}))},
      {"chapter without title", with("chapters", json::array({{{"idx", 0}, {"start_ms", 0}}}))},
      {"camelCase key", with("highlights", json::array({{{"startMs", 0}, {"text", ""}, {"kind", "k"}}}))},
  };
  for (const auto& [name, record] : cases) {
    auto r = call("meeting_upsert_from_cloud", json{{"meeting", record}});
    EXPECT_FALSE(r) << name;
    EXPECT_EQ(ok("meeting_get", {{"meetingId", id}}), before) << name;
  }

  // A replacement made to fail rolls the whole import back.
  {
    auto guard = db();
    ASSERT_TRUE(
        (*guard)->connection().exec("CREATE TEMP TRIGGER fail_chapters BEFORE INSERT ON chapters BEGIN "
                                    "SELECT RAISE(ABORT, 'no chapters'); END;"));
  }
  json changed = cloud_meeting(id);
  changed["title"] = "Changed";
  const std::string error = err("meeting_upsert_from_cloud", json{{"meeting", changed}});
  EXPECT_NE(error.find("no chapters"), std::string::npos) << error;
  EXPECT_EQ(ok("meeting_get", {{"meetingId", id}}), before);
}

}  // namespace
}  // namespace quorix_test
