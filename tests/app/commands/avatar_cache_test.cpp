#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/commands/avatar_cache/cache.hpp"
#include "app/commands/avatar_cache/refresh.hpp"
#include "core/serde/serde.hpp"
#include "tests/app/commands/avatar_fixture.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/log_capture.hpp"

namespace ac = quorix_app::commands::avatar_cache;
namespace fs = std::filesystem;
using quorix_test::FakeRoute;

namespace {

TEST(AvatarCacheNames, UrlToFilename) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "unknown"},
      {"/", "unknown"},
      {"a.vrm", "a.vrm"},
      {"//models//a.vrm", "models_a.vrm"},
      {"/m/a.vrm?v=2", "m_a.vrm?v=2"},
      {"/files/a/", "files_a"},
      {"https://cdn.example/a.vrm", "cdn.example_a.vrm"},
      {"https://cdn.example/x/y/z.vrma", "y_z.vrma"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(ac::url_to_filename(url), name) << url;
}

TEST(AvatarCacheNames, ResolveUrl) {
  const std::string base = "http://h:1";
  const std::pair<std::string, std::string> cases[] = {
      {"/files/a/b.vrm", "http://h:1/files/a/b.vrm"},       {"files/a.vrm", "http://h:1files/a.vrm"},
      {"https://cdn/a.vrm", "https://cdn/a.vrm"},           {"http://cdn/a.vrm", "http://cdn/a.vrm"},
      {"HTTPS://cdn/a.vrm", "http://h:1HTTPS://cdn/a.vrm"}, {"", "http://h:1"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(ac::resolve_url(base, url), want) << url;
}

TEST(AvatarCacheNames, WsToHttpBase) {
  const std::pair<std::string, std::string> ok[] = {
      {"wss://h:8443/p/?q", "https://h:8443"},
      {"ws://127.0.0.1:9000/ws/chat?codec=opus", "http://127.0.0.1:9000"},
      {"https://h/a/b/", "https://h"},
      {"http://user:pw@h:81/x", "http://user:pw@h:81"},
      {"WSS://h/p", "https://h"},
      {"wss://h:443/p?q#frag", "https://h/#frag"},
      {"ws://h:80", "http://h"},
  };
  for (const auto& [in, want] : ok) {
    auto got = ac::ws_to_http_base(in);
    ASSERT_TRUE(got) << in << ": " << got.error();
    EXPECT_EQ(*got, want) << in;
  }
  EXPECT_EQ(ac::ws_to_http_base("ftp://h/file").error(), "unsupported scheme: ftp");
  for (const char* bad : {"not a url", "", "ws://h:99999999/"}) {
    auto got = ac::ws_to_http_base(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().starts_with("invalid URL: ")) << got.error();
  }
}

TEST(AvatarCacheNames, DetailUrlEncodesTheIdAsOneSegment) {
  EXPECT_EQ(ac::agent_detail_url("http://h", "teacher"), "http://h/agents/teacher");
  EXPECT_EQ(ac::agent_detail_url("http://h", " a/b?c#"), "http://h/agents/%20a%2Fb%3Fc%23");
  EXPECT_EQ(ac::agent_detail_url("http://h", ".."), "http://h/agents/%2E%2E");
}

TEST(AvatarCacheRecords, DecodingErrorsNameTheProblem) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({})", "missing field `agent`"},
      {R"({"agent": {}})", "missing field `name`"},
      {R"({"agent": {"name": "a", "name": "b"}})", "duplicate field `name`"},
      {R"({"agent": 3})", "struct AgentDetail"},
      {R"([1])", "struct AgentDetailResponse"},
      {R"({"agent": {"name": "a", "capabilities": []}})", "struct AgentCapabilities"},
      {R"({"agent": {"name": "a", "capabilities": {"motions": [1]}}})", "struct AgentMotion"},
      {R"({"agent": {"name": "a", "capabilities": {"emotions": ["x"]}}})", "struct AgentEmotion"},
      {R"({"agent": {"name": "a", "capabilities": {"expressions": [true]}}})", "struct AgentExpression"},
      {R"({"agent": {"name": "a", "capabilities": {"motions": [{"name": "m", "vrma_url": "/u"}]}}})",
       "missing field `type`"},
      {R"({"agent": {"name": "a", "capabilities": {"motions": [{"name": "m", "type": "t"}]}}})",
       "missing field `vrma_url`"},
  };
  for (const auto& [body, want] : cases) {
    auto got = quorix_core::serde::from_json<ac::AgentDetailResponse>(body);
    ASSERT_FALSE(got) << body;
    EXPECT_NE(got.error().message().find(want), std::string::npos) << body << " -> " << got.error().message();
  }
  auto lenient = quorix_core::serde::from_json<ac::AgentDetailResponse>(
      R"({"agent": {"name": "a", "extra": 1, "vrm_url": null}, "more": []})");
  ASSERT_TRUE(lenient) << lenient.error().message();
  EXPECT_FALSE(lenient->agent.vrm_url);
  EXPECT_TRUE(lenient->agent.capabilities.motions.empty());
  EXPECT_TRUE(lenient->agent.capabilities.client_functions.empty());
}

TEST(AvatarCacheDefault, TwelveAnimationsInOrder) {
  const auto d = ac::bundled_default_config();
  EXPECT_TRUE(d.vrm_url.starts_with("/models/") && d.vrm_url.ends_with(".vrm")) << d.vrm_url;
  ASSERT_EQ(d.animations.size(), 12u);
  EXPECT_EQ(d.action_map.size(), 12u);
  EXPECT_EQ(d.animations[0],
            (ac::ResolvedAnimationInfo{"catwalkidle01", "idle", "/animations/catwalk_idle_01.vrma"}));
  EXPECT_EQ(d.animations[1], (ac::ResolvedAnimationInfo{"idlewaitingi3cz3fbd", "idle",
                                                        "/animations/idle-waiting-I3CZ3FBD.vrma"}));
  EXPECT_EQ(d.animations[4],
            (ac::ResolvedAnimationInfo{"talking02", "speaking", "/animations/talking_02.vrma"}));
  EXPECT_EQ(d.animations[11], (ac::ResolvedAnimationInfo{"squat", "custom", "/animations/squat.vrma"}));
  for (const auto& a : d.animations) EXPECT_EQ(d.action_map.at(a.name), a.name);
}

// The dialog service's description of role "teacher": a model and two animations, relative.
constexpr const char* kTeacher = R"({"agent": {
  "name": "Teacher", "vrm_url": "/files/m/t.vrm", "extra": {"ignored": true},
  "capabilities": {
    "motions": [
      {"name": "wave", "type": "custom", "vrma_url": "/files/a/wave.vrma"},
      {"name": "idle", "type": "idle", "description": "stand", "vrma_url": "/files/a/idle.vrma"}],
    "emotions": [{"name": "happy"}],
    "client_functions": [{"z": 1, "a": [true, null]}, "text"]}}})";

// config.json as the cache writes it for that description.
constexpr const char* kTeacherConfig = R"({
  "name": "Teacher",
  "vrm_url": "/files/m/t.vrm",
  "background_url": null,
  "capabilities": {
    "motions": [
      {
        "name": "wave",
        "type": "custom",
        "description": "",
        "vrma_url": "/files/a/wave.vrma"
      },
      {
        "name": "idle",
        "type": "idle",
        "description": "stand",
        "vrma_url": "/files/a/idle.vrma"
      }
    ],
    "expressions": [],
    "emotions": [
      {
        "name": "happy",
        "description": ""
      }
    ],
    "client_functions": [
      {
        "z": 1,
        "a": [
          true,
          null
        ]
      },
      "text"
    ]
  }
})";

class AvatarRefreshTest : public quorix_test::AvatarFixture {
 protected:
  void serve_teacher() {
    dialog_.on("GET", "/agents/teacher", body(kTeacher));
    dialog_.on("GET", "/files/m/t.vrm", body("MODEL"));
    dialog_.on("GET", "/files/a/wave.vrma", body("WAVE"));
    dialog_.on("GET", "/files/a/idle.vrma", body("IDLE"));
  }
  ac::ResolvedAvatarConfig refresh() {
    auto answer = call("fetch_avatar_config", nlohmann::json::object());
    EXPECT_TRUE(answer) << answer.error();
    auto config = quorix_core::serde::from_json_value<ac::ResolvedAvatarConfig>(
        std::get<nlohmann::ordered_json>(*answer));
    EXPECT_TRUE(config) << config.error().message();
    return config ? *config : ac::ResolvedAvatarConfig{};
  }
  ac::ResolvedAvatarConfig teacher_resolved() const {
    ac::ResolvedAvatarConfig c;
    c.vrm_url = (cache() / "models" / "m_t.vrm").string();
    c.animations = {{"wave", "custom", (cache() / "animations" / "a_wave.vrma").string()},
                    {"idle", "idle", (cache() / "animations" / "a_idle.vrma").string()}};
    c.action_map = {{"wave", "wave"}, {"idle", "idle"}};
    return c;
  }
};

TEST_F(AvatarRefreshTest, CachesTheRoleWritesConfigAndNeedsOneRequestAfterwards) {
  set_dialog({{"system_role", "ignored"}, {"role", "teacher"}});
  serve_teacher();
  EXPECT_EQ(refresh(), teacher_resolved());
  EXPECT_EQ(read(cache() / "config.json"), kTeacherConfig);
  EXPECT_EQ(read(cache() / "models" / "m_t.vrm"), "MODEL");
  EXPECT_EQ(read(cache() / "animations" / "a_idle.vrma"), "IDLE");
  EXPECT_FALSE(fs::exists(cache() / "models" / "m_t.downloading"));
  const auto before = dialog_.request_count();
  EXPECT_EQ(before, 4u);

  EXPECT_EQ(refresh(), teacher_resolved());
  EXPECT_EQ(dialog_.request_count(), before + 1);
  EXPECT_EQ(count("GET", "/agents/teacher"), 2u);

  // The local command reads the same back without the network.
  auto local = call("get_avatar_config", nlohmann::json::object());
  ASSERT_TRUE(local);
  EXPECT_EQ(std::get<nlohmann::ordered_json>(*local), quorix_core::serde::to_json_value(teacher_resolved()));
  EXPECT_EQ(dialog_.request_count(), before + 1);
}

TEST_F(AvatarRefreshTest, FallsBackToTheCachedRoleWhenTheServiceAnswers404) {
  set_dialog({{"role", "teacher"}});
  serve_teacher();
  refresh();
  dialog_.on("GET", "/agents/teacher", body("gone", 404));
  quorix_test::LogCapture log("warn");
  EXPECT_EQ(refresh(), teacher_resolved());
  EXPECT_EQ(log.matching("avatar: agent server fetch failed: fetch agent detail: HTTP 404 Not Found, trying "
                         "disk cache")
                .size(),
            1u);
}

TEST_F(AvatarRefreshTest, WithoutUsableServiceOrCacheGivesTheBuiltInAvatar) {
  struct Case {
    const char* what;
    nlohmann::ordered_json extra;
    std::string detail;
    const char* logged;
  };
  const Case cases[] = {
      {"no role", nlohmann::ordered_json::object(), "", "No role configured in dialog config"},
      {"numeric role", {{"role", 7}, {"system_role", "teacher"}}, "", "No role configured in dialog config"},
      {"no model",
       {{"role", "teacher"}},
       R"({"agent": {"name": "T"}})",
       "Agent has no avatar model configured"},
      {"bad body", {{"role", "teacher"}}, R"({"agent": {}})", "parse agent detail: missing field `name`"},
  };
  for (const auto& c : cases) {
    set_dialog(c.extra);
    dialog_.on("GET", "/agents/teacher", body(c.detail));
    quorix_test::LogCapture log("warn");
    EXPECT_EQ(refresh(), ac::bundled_default_config()) << c.what;
    EXPECT_EQ(log.matching(c.logged).size(), 1u) << c.what;
  }
  EXPECT_FALSE(fs::exists(cache() / "config.json"));
}

TEST_F(AvatarRefreshTest, AFailedAnimationKeepsThePreviousConfigAndRole) {
  set_dialog({{"role", "teacher"}});
  serve_teacher();
  refresh();
  const std::string stored = read(cache() / "config.json");

  set_dialog({{"role", "pilot"}});
  dialog_.on("GET", "/agents/pilot", body(R"({"agent": {"name": "Pilot", "vrm_url": "/files/m/p.vrm",
      "capabilities": {"motions": [{"name": "fly", "type": "custom", "vrma_url": "/files/a/fly.vrma"}]}}})"));
  dialog_.on("GET", "/files/m/p.vrm", body("PILOT"));
  dialog_.on("GET", "/files/a/fly.vrma", body("nope", 500));
  quorix_test::LogCapture log("warn");
  EXPECT_EQ(refresh(), teacher_resolved());
  EXPECT_EQ(read(cache() / "config.json"), stored);
  EXPECT_EQ(read(cache() / "models" / "m_p.vrm"), "PILOT");
  EXPECT_EQ(log.matching("avatar: asset caching failed: download " + base() +
                         "/files/a/fly.vrma: HTTP 500 Internal Server Error, trying disk cache")
                .size(),
            1u);
}

TEST_F(AvatarRefreshTest, AbsoluteAssetAddressesAreFetchedAsTheyAre) {
  set_dialog({{"role", "teacher"}});
  quorix_test::FakeHttpServer cdn;
  dialog_.on("GET", "/agents/teacher",
             body(R"({"agent": {"name": "T", "vrm_url": ")" + cdn.url("/x/m/abs.vrm") + R"("}})"));
  cdn.on("GET", "/x/m/abs.vrm", body("ABS"));
  const auto got = refresh();
  EXPECT_EQ(got.vrm_url, (cache() / "models" / "m_abs.vrm").string());
  EXPECT_EQ(read(cache() / "models" / "m_abs.vrm"), "ABS");
  EXPECT_EQ(cdn.request_count(), 1u);
}

TEST_F(AvatarRefreshTest, ADeletedAnimationIsLeftOutWhileTheActionMapKeepsIt) {
  set_dialog({{"role", "teacher"}});
  serve_teacher();
  refresh();
  fs::remove(cache() / "animations" / "a_wave.vrma");
  quorix_test::LogCapture log("warn");
  const auto local = ac::get_avatar_config_local();
  ASSERT_EQ(local.animations.size(), 1u);
  EXPECT_EQ(local.animations[0].name, "idle");
  EXPECT_EQ(local.action_map, teacher_resolved().action_map);
  EXPECT_EQ(log.matching("avatar: cached animation not found: wave").size(), 1u);

  // An empty file counts as cached; a missing model makes the whole description unusable.
  write(cache() / "animations" / "a_wave.vrma", "");
  EXPECT_EQ(ac::get_avatar_config_local(), teacher_resolved());
  fs::remove(cache() / "models" / "m_t.vrm");
  EXPECT_EQ(ac::resolve_from_cache(*ac::load_config_from_disk()).error(), "Cached avatar model not found");
  EXPECT_EQ(ac::get_avatar_config_local(), ac::bundled_default_config());
  EXPECT_EQ(ac::resolve_from_cache(ac::AgentDetail{"x", std::nullopt, std::nullopt, {}}).error(),
            "No avatar model url");
}

TEST_F(AvatarRefreshTest, TwoRefreshesAtOnceFetchEachAssetOnceWhole) {
  set_dialog({{"role", "teacher"}});
  serve_teacher();
  FakeRoute slow;
  for (int i = 0; i < 8; ++i) slow.chunks.push_back(std::string(4096, static_cast<char>('a' + i)));
  slow.delay_between_chunks = std::chrono::milliseconds(30);
  dialog_.on("GET", "/files/m/t.vrm", slow);

  auto first = boost::asio::co_spawn(runtime_.executor(), ac::fetch_avatar_config_inner(state_),
                                     boost::asio::use_future);
  auto second = boost::asio::co_spawn(runtime_.executor(), ac::fetch_avatar_config_inner(state_),
                                      boost::asio::use_future);
  auto a = quorix_test::get_within(first);
  auto b = quorix_test::get_within(second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, teacher_resolved());
  EXPECT_EQ(*b, teacher_resolved());
  EXPECT_EQ(count("GET", "/files/m/t.vrm"), 1u);
  EXPECT_EQ(count("GET", "/files/a/wave.vrma"), 1u);
  std::string whole;
  for (const auto& c : slow.chunks) whole += c;
  EXPECT_EQ(read(cache() / "models" / "m_t.vrm"), whole);
}

TEST_F(AvatarRefreshTest, ABodyCutShortIsNeverCached) {
  set_dialog({{"role", "teacher"}});
  serve_teacher();
  FakeRoute cut = body(std::string(10000, 'm'));
  cut.fault = quorix_test::Fault::close_mid_body;
  dialog_.on("GET", "/files/m/t.vrm", cut);
  quorix_test::LogCapture log("warn");
  EXPECT_EQ(refresh(), ac::bundled_default_config());
  EXPECT_FALSE(fs::exists(cache() / "models" / "m_t.vrm"));
  EXPECT_TRUE(fs::exists(cache() / "models" / "m_t.downloading"));
  EXPECT_EQ(log.matching("avatar: asset caching failed: read " + base() + "/files/m/t.vrm: ").size(), 1u);
}

class ReadAvatarFileTest : public quorix_test::AvatarFixture {};

TEST_F(ReadAvatarFileTest, ServesCachedFilesOnly) {
  const std::string root = cache().string();
  write(cache() / "models" / "m_a.vrm", std::string("\x00\x01vrm\xff", 6));
  write(data_dir() / "cache" / "avatar2" / "x", "secret");
  write(data_dir() / "auth.json", "secret");

  auto got = call("read_avatar_file", {{"path", root + "/models/./m_a.vrm"}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(std::get<quorix_app::commands::Bytes>(*got),
            (quorix_app::commands::Bytes{0x00, 0x01, 'v', 'r', 'm', 0xff}));

  for (const std::string& refused :
       {data_dir().string() + "/cache/avatar2/x", root + "/../../auth.json", root + "/models/../../avatar2/x",
        std::string("models/m_a.vrm"), std::string("")}) {
    auto answer = call("read_avatar_file", {{"path", refused}});
    ASSERT_FALSE(answer) << refused;
    EXPECT_EQ(answer.error(), "Access denied: path '" + refused + "' outside avatar cache '" + root + "'");
  }
  auto missing = call("read_avatar_file", {{"path", root + "/models/none.vrm"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "read_avatar_file: No such file or directory (os error 2)");
  auto no_arg = call("read_avatar_file", nlohmann::json::object());
  ASSERT_FALSE(no_arg);
  EXPECT_NE(no_arg.error().find("invalid args `path` for command `read_avatar_file`"), std::string::npos);
}

}  // namespace
