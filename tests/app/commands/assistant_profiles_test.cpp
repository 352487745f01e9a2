#include <atomic>

#include <gtest/gtest.h>

#include "app/commands/assistant/profiles.hpp"
#include "app/commands/assistant/session_control.hpp"
#include "app/commands/engine_remote_sink.hpp"
#include "core/account/backend.hpp"
#include "core/account/session_store.hpp"
#include "tests/app/commands/avatar_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace as = quorix_app::commands::assistant;
namespace fs = std::filesystem;
using quorix_test::FakeRoute;
using Clock = std::chrono::steady_clock;

namespace {

TEST(AssistantProgressRule, StepPeriodAndCapSharedByAllEntries) {
  using namespace std::chrono_literals;
  const auto t0 = Clock::time_point{} + 1h;
  struct Step {
    std::uint64_t bytes;
    std::chrono::milliseconds at;  // since t0
    bool due;
    float progress;  // when due
  };
  struct Case {
    const char* what;
    std::uint64_t total;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the first frame always reports", 1000, {{1, 0ms, true, 0.001f}}},
      {"below the step and the period stays quiet",
       1000,
       {{1, 0ms, true, 0.001f}, {4, 99ms, false, 0}, {1, 99ms, true, 0.006f}}},
      {"the period alone reports",
       100000,
       {{1, 0ms, true, 0.00001f}, {1, 99ms, false, 0}, {1, 100ms, true, 0.00003f}}},
      {"capped below one", 10, {{20, 0ms, true, 0.999f}, {5, 1000ms, true, 0.999f}}},
      {"unknown total reports by time only",
       0,
       {{500, 0ms, true, 0.0f}, {500, 50ms, false, 0}, {500, 150ms, true, 0.0f}}},
  };
  for (const auto& c : cases) {
    as::ProgressState state;
    state.last_at = t0;
    std::uint64_t sum = 0;
    for (const auto& s : c.steps) {
      sum += s.bytes;
      auto got = as::progress_after(state, s.bytes, c.total, t0 + s.at, "r");
      ASSERT_EQ(got.has_value(), s.due) << c.what << " at " << sum;
      if (got) {
        EXPECT_EQ(*got, (as::DownloadProgress{"r", sum, c.total, s.progress})) << c.what;
      }
    }
  }
  // Shared by the entries of one switch: the second entry continues from the first's state.
  as::ProgressState shared;
  shared.last_at = t0;
  ASSERT_TRUE(as::progress_after(shared, 500, 1000, t0, "r"));
  EXPECT_FALSE(as::progress_after(shared, 2, 1000, t0 + std::chrono::milliseconds(1), "r"));
  EXPECT_EQ(shared.downloaded, 502u);
}

class SwitchTest : public quorix_test::AvatarFixture {
 protected:
  void SetUp() override {
    AvatarFixture::SetUp();
    as::AssistantSessionHooks hooks = as::default_assistant_session_hooks();
    hooks.is_active = [this] { return active_.load(); };
    hooks.end_public = [this](quorix_app::AppHandle*) {
      ends_++;
      active_ = false;
    };
    hooks.cleanup_pending = [this] { return cleaning_.load(); };
    hooks.begin_voice =
        [this](quorix_app::AppHandle*,
               quorix_app::AppState*) -> boost::asio::awaitable<std::expected<void, std::string>> {
      begins_++;
      co_return std::unexpected(std::string("mic unavailable"));
    };
    hooks.cleanup_wait = std::chrono::milliseconds(60);
    as::set_assistant_session_hooks(hooks);
    set_dialog({{"role", "old"}, {"voice", "v1"}});
    write(cache() / "selected_role.txt", "old");
  }
  void TearDown() override {
    as::set_assistant_session_hooks(as::default_assistant_session_hooks());
    AvatarFixture::TearDown();
  }

  // A role with a model and two motions, relative addresses.
  void serve_role(const std::string& id_path) {
    dialog_.on("GET", id_path, body(R"({"agent": {"name": "N", "vrm_url": "/f/m/n.vrm",
        "capabilities": {"motions": [{"vrma_url": "/f/a/one.vrma", "name": "one", "type": "t"},
                                     {"vrma_url": "/f/a/two.vrma", "name": "two", "type": "t"}]}}})"));
  }
  void serve_file(const std::string& path, const std::string& text) {
    dialog_.on("GET", path, body(text));
    dialog_.on("HEAD", path, body(text));
  }
  std::vector<nlohmann::json> progress() { return events_.named("assistant:download-progress"); }
  std::string state_role() {
    return account_.remote.current()->dialog->extra_params.value("role", std::string("<none>"));
  }
  std::string engine_role() {
    auto lock = quorix_app::lock_or_recover(state_.engine_mutex);
    const auto& c = state_.engine->remote_config();
    return c && c->dialog ? c->dialog->extra_params.value("role", std::string("<none>")) : "<no config>";
  }

  std::atomic<bool> active_{false};
  std::atomic<bool> cleaning_{false};
  std::atomic<int> ends_{0};
  std::atomic<int> begins_{0};
};

TEST_F(SwitchTest, AllCachedReportsOnceStoresAppliesAndStartsASession) {
  serve_role("/agents/teacher");
  write(cache() / "models" / "m_n.vrm", "");
  write(cache() / "animations" / "a_one.vrma", "1");
  write(cache() / "animations" / "a_two.vrma", "2");

  auto answer = call("switch_assistant", {{"id", "teacher"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(std::get<nlohmann::ordered_json>(*answer), nullptr);

  const auto texts = event_texts();
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(texts[0],
            R"(assistant:download-progress {"id":"teacher","downloaded":1,"total":1,"progress":1.0})");
  EXPECT_EQ(texts[1], R"(assistant:switched {"id":"teacher"})");
  EXPECT_EQ(texts[2], R"(avatar:config-updated {"id":"teacher"})");
  EXPECT_EQ(texts[3], R"(assistant:error "Failed to start: mic unavailable")");
  EXPECT_EQ(texts.size(), 4u);
  EXPECT_EQ(progress().size(), 1u);
  for (const auto& r : dialog_.requests()) EXPECT_NE(r.method, "HEAD") << r.path;

  EXPECT_EQ(read(cache() / "selected_role.txt"), "teacher");
  EXPECT_EQ(state_role(), "teacher");
  EXPECT_EQ(engine_role(), "teacher");
  EXPECT_EQ(account_.remote.current()->dialog->extra_params.value("voice", ""), "v1");
  EXPECT_EQ(ends_, 0);
  EXPECT_EQ(begins_, 1);
  // The avatar refresh ran with the new role and found the files present.
  EXPECT_EQ(count("GET", "/agents/teacher"), 2u);
  EXPECT_TRUE(fs::exists(cache() / "config.json"));
  auto active = call("get_active_assistant", nlohmann::json::object());
  ASSERT_TRUE(active);
  EXPECT_EQ(std::get<nlohmann::ordered_json>(*active), "teacher");
}

TEST_F(SwitchTest, DownloadsWithKnownSizesReportTowardsTheTotal) {
  serve_role("/agents/teacher");
  serve_file("/f/m/n.vrm", std::string(3000, 'm'));
  serve_file("/f/a/one.vrma", std::string(1000, '1'));
  serve_file("/f/a/two.vrma", std::string(1000, '2'));

  ASSERT_TRUE(call("switch_assistant", {{"id", "teacher"}}));
  const auto events = progress();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back(),
            (nlohmann::json{{"id", "teacher"}, {"downloaded", 5000}, {"total", 5000}, {"progress", 1.0}}));
  std::uint64_t last = 0;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["total"], 5000);
    EXPECT_GT(events[i]["downloaded"].get<std::uint64_t>(), last);
    last = events[i]["downloaded"];
    EXPECT_LE(events[i]["progress"].get<double>(), 0.999);
  }
  EXPECT_EQ(read(cache() / "models" / "m_n.vrm"), std::string(3000, 'm'));
  EXPECT_EQ(count("HEAD", "/f/a/two.vrma"), 1u);
}

TEST_F(SwitchTest, FailingProbesReportByTimeAndEndWithTheByteCount) {
  serve_role("/agents/teacher");
  write(cache() / "animations" / "a_one.vrma", "1");
  write(cache() / "animations" / "a_two.vrma", "2");
  FakeRoute refuse;
  refuse.fault = quorix_test::Fault::close_before_headers;
  dialog_.on("HEAD", "/f/m/n.vrm", refuse);
  FakeRoute slow;
  for (int i = 0; i < 4; ++i) slow.chunks.push_back(std::string(700, 'x'));
  slow.delay_between_chunks = std::chrono::milliseconds(120);
  dialog_.on("GET", "/f/m/n.vrm", slow);

  ASSERT_TRUE(call("switch_assistant", {{"id", "teacher"}}));
  const auto events = progress();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(),
            (nlohmann::json{{"id", "teacher"}, {"downloaded", 0}, {"total", 0}, {"progress", 0.0}}));
  std::uint64_t last = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["total"], 0);
    EXPECT_EQ(events[i]["progress"], 0.0);
    EXPECT_GT(events[i]["downloaded"].get<std::uint64_t>(), last);
    last = events[i]["downloaded"];
  }
  EXPECT_EQ(events.back(),
            (nlohmann::json{{"id", "teacher"}, {"downloaded", 2800}, {"total", 2800}, {"progress", 1.0}}));
  EXPECT_EQ(count("GET", "/f/m/n.vrm"), 1u);
}

TEST_F(SwitchTest, TheSecondOfThreeFailingMidBodyStopsTheSwitchAndChangesNoRole) {
  active_ = true;
  serve_role("/agents/teacher");
  serve_file("/f/m/n.vrm", "MODEL");
  FakeRoute cut = body(std::string(5000, '1'));
  cut.fault = quorix_test::Fault::close_mid_body;
  dialog_.on("GET", "/f/a/one.vrma", cut);
  dialog_.on("HEAD", "/f/a/one.vrma", body(std::string(5000, '1')));
  serve_file("/f/a/two.vrma", "TWO");

  auto answer = call("switch_assistant", {{"id", "teacher"}});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("read chunk: ")) << answer.error();
  const auto errors = events_.named("assistant:download-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (nlohmann::json{{"id", "teacher"}, {"message", answer.error()}}));
  EXPECT_EQ(read(cache() / "models" / "m_n.vrm"), "MODEL");
  EXPECT_FALSE(fs::exists(cache() / "animations" / "a_one.vrma"));
  EXPECT_TRUE(fs::exists(cache() / "animations" / "a_one.downloading"));
  EXPECT_EQ(count("GET", "/f/a/two.vrma"), 0u);
  EXPECT_EQ(read(cache() / "selected_role.txt"), "old");
  EXPECT_EQ(state_role(), "old");
  EXPECT_TRUE(events_.named("assistant:switched").empty());
  // The running session was ended and stays ended.
  EXPECT_EQ(ends_, 1);
  EXPECT_EQ(begins_, 0);
}

TEST_F(SwitchTest, AnIdWithBlanksIsOneEncodedSegmentAndStoredAsGiven) {
  serve_role("/agents/%20my%20role%20");
  write(cache() / "models" / "m_n.vrm", "");
  write(cache() / "animations" / "a_one.vrma", "");
  write(cache() / "animations" / "a_two.vrma", "");
  ASSERT_TRUE(call("switch_assistant", {{"id", " my role "}}));
  EXPECT_EQ(count("GET", "/agents/%20my%20role%20"), 2u);
  EXPECT_EQ(read(cache() / "selected_role.txt"), " my role ");
  EXPECT_EQ(as::load_selected_role(), "my role");
  EXPECT_EQ(state_role(), " my role ");
}

TEST_F(SwitchTest, AnOldSessionStillCleaningUpIsNotRestarted) {
  active_ = true;
  cleaning_ = true;
  serve_role("/agents/teacher");
  write(cache() / "models" / "m_n.vrm", "");
  write(cache() / "animations" / "a_one.vrma", "");
  write(cache() / "animations" / "a_two.vrma", "");
  quorix_test::LogCapture log("warn");
  ASSERT_TRUE(call("switch_assistant", {{"id", "teacher"}}));
  EXPECT_EQ(ends_, 1);
  EXPECT_EQ(begins_, 0);
  EXPECT_EQ(events_.named("assistant:error"),
            std::vector<nlohmann::json>{"previous session did not finish cleanup in 2s"});
  EXPECT_EQ(log.matching("switch_assistant: previous session did not finish cleanup in 2s, skipping restart")
                .size(),
            1u);
  EXPECT_EQ(read(cache() / "selected_role.txt"), "teacher");
}

TEST_F(SwitchTest, RefusalsBeforeAnythingChanges) {
  struct Case {
    const char* what;
    nlohmann::json args;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"blank id", {{"id", " \t"}}, [] {}, "empty assistant id"},
      {"no dialog section",
       {{"id", "t"}},
       [this] { account_.remote.set_current(quorix_core::account::RemoteServiceConfig{}); },
       "No dialog config available"},
      {"ftp endpoint",
       {{"id", "t"}},
       [this] {
         auto c = *account_.remote.current();
         c.dialog = quorix_core::account::RemoteProviderConfig{"d", "ftp://h/x", "", "", nullptr};
         account_.remote.set_current(c);
       },
       "unsupported scheme: ftp"},
      {"detail 404",
       {{"id", "t"}},
       [this] {
         set_dialog({{"role", "old"}});
       },
       "fetch agent detail: HTTP 404 Not Found"},
      {"bad detail",
       {{"id", "t"}},
       [this] { dialog_.on("GET", "/agents/t", body(R"({"agent": {"capabilities": {"motions": [{}]}}})")); },
       "parse agent detail: missing field `vrma_url`"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto answer = call("switch_assistant", c.args);
    ASSERT_FALSE(answer) << c.what;
    EXPECT_TRUE(answer.error().starts_with(c.error)) << c.what << ": " << answer.error();
  }
  EXPECT_EQ(read(cache() / "selected_role.txt"), "old");
  EXPECT_TRUE(events_.got.empty());
  EXPECT_EQ(ends_, 0);
}

class RoleStateTest : public quorix_test::AvatarFixture {};

TEST_F(RoleStateTest, AConfigurationFetchCarriesTheStoredRoleInBothCopies) {
  namespace account = quorix_core::account;
  quorix_test::FakeHttpServer backend;
  fs::create_directories(data_dir());
  account::set_api_base_url(backend.url(""));
  ASSERT_TRUE(account::store_session({"acc", "ref", 4e9}, {"u", "e", "n", std::nullopt}));
  backend.on("GET", "/api/v1/config/services",
             body(R"({"dialog": {"provider": "p", "base_url": "ws://h", "api_key": "k", "model": "m",
                      "extra_params": {"role": "backend-role", "x": 1}}})"));
  write(cache() / "selected_role.txt", "  chosen\n");
  account_.remote.set_sink(std::make_shared<quorix_app::commands::EngineRemoteSink>(
      state_.engine_mutex, *state_.engine, [] { return as::load_selected_role(); }));
  auto fetched = runtime_.block_on(account_.remote.fetch());
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->dialog->extra_params, (nlohmann::ordered_json{{"role", "chosen"}, {"x", 1}}));
  EXPECT_EQ(account_.remote.current(), *fetched);
  EXPECT_EQ(state_.engine->remote_config(), *fetched);
}

TEST_F(RoleStateTest, ApplyingTheStoredRole) {
  // extra_params null becomes an object with the role alone, in both copies.
  set_dialog(nullptr);
  write(cache() / "selected_role.txt", "coach");
  as::apply_persisted_role(state_);
  EXPECT_EQ(account_.remote.current()->dialog->extra_params, (nlohmann::ordered_json{{"role", "coach"}}));
  EXPECT_EQ(state_.engine->remote_config(), account_.remote.current());

  // A blank file changes nothing.
  set_dialog({{"role", "backend"}});
  write(cache() / "selected_role.txt", " \n\t");
  const auto before_engine = state_.engine->remote_config();
  as::apply_persisted_role(state_);
  EXPECT_EQ(account_.remote.current()->dialog->extra_params, (nlohmann::ordered_json{{"role", "backend"}}));
  EXPECT_EQ(state_.engine->remote_config(), before_engine);

  // Without a dialog section the engine still gets a fresh copy of the unchanged configuration.
  quorix_core::account::RemoteServiceConfig no_dialog;
  no_dialog.llm = quorix_core::account::RemoteProviderConfig{"p", "http://llm", "k", "m", nullptr};
  account_.remote.set_current(no_dialog);
  as::apply_role_to_state(state_, "x");
  EXPECT_EQ(state_.engine->remote_config(), no_dialog);
}

TEST_F(RoleStateTest, ActiveAssistantPrefersAStringRoleAndNeverReadsSystemRole) {
  struct Case {
    const char* what;
    nlohmann::ordered_json extra;
    const char* file;  // null: no file
    nlohmann::ordered_json want;
  };
  const Case cases[] = {
      {"string role", {{"role", "r"}}, "stored", "r"},
      {"numeric role, stored", {{"role", 5}, {"system_role", "sys"}}, "stored", "stored"},
      {"numeric role, nothing stored", {{"role", 5}, {"system_role", "sys"}}, nullptr, nullptr},
      {"system role only", {{"system_role", "sys"}}, " padded \n", "padded"},
      {"params not an object", "text", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    set_dialog(c.extra);
    fs::remove(cache() / "selected_role.txt");
    if (c.file) write(cache() / "selected_role.txt", c.file);
    auto got = call("get_active_assistant", nlohmann::json::object());
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(std::get<nlohmann::ordered_json>(*got), c.want) << c.what;
  }
}

class ListAssistantsTest : public quorix_test::AvatarFixture {
 protected:
  void SetUp() override {
    AvatarFixture::SetUp();
    set_dialog({{"role", "x"}});
  }
  quorix_app::commands::Outcome list() { return call("list_assistants", nlohmann::json::object()); }
  std::vector<std::string> ids(const quorix_app::commands::Outcome& o) {
    std::vector<std::string> out;
    for (const auto& a : std::get<nlohmann::ordered_json>(*o)) out.push_back(a["id"]);
    return out;
  }
};

TEST_F(ListAssistantsTest, BodyFormsAndTheTagRule) {
  const std::string roles = R"([
    {"id": "a", "name": "A", "tags": ["NORVALEX"]},
    {"id": "b", "name": "B", "tags": ["norvalexx", "other"]},
    {"id": "c", "name": "C"},
    {"id": "d", "name": "D", "tags": ["x", "NorValex"]},
    {"id": "e", "name": "E", "tags": [" norvalex"]}])";
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {roles, {"a", "d"}},
      {R"({"agents": )" + roles + R"(, "total": 5})", {"a", "d"}},
      {"{}", {}},
      {"[]", {}},
  };
  for (const auto& [text, want] : cases) {
    dialog_.on("GET", "/agents", body(text));
    auto got = list();
    ASSERT_TRUE(got) << text << ": " << got.error();
    EXPECT_EQ(ids(got), want) << text;
  }
}

TEST_F(ListAssistantsTest, MapsEachRole) {
  write(cache() / "models" / "m_b.vrm", "");
  dialog_.on("GET", "/agents", body(R"([
    {"name": "Alpha", "display_name": "", "tags": ["norvalex"], "vrm_url": "/m/a.vrm",
     "avatar_url": "/img/a.png", "thumbnail_url": "https://cdn/t.png"},
    {"id": "", "name": "Beta", "display_name": "The Beta", "description": "d", "tags": ["norvalex"],
     "vrm_url": "/m/b.vrm", "avatar_url": "HTTPS://cdn/b.png", "unknown": {"k": 1}}])"));
  auto got = list();
  ASSERT_TRUE(got) << got.error();
  const auto& a = std::get<nlohmann::ordered_json>(*got);
  EXPECT_EQ(a.dump(), nlohmann::ordered_json::array({{{"id", "Alpha"},
                                                      {"name", "Alpha"},
                                                      {"display_name", "Alpha"},
                                                      {"description", ""},
                                                      {"tags", {"norvalex"}},
                                                      {"vrm_url", "/m/a.vrm"},
                                                      {"avatar_url", base() + "/img/a.png"},
                                                      {"thumbnail_url", "https://cdn/t.png"},
                                                      {"downloaded", false}},
                                                     {{"id", ""},
                                                      {"name", "Beta"},
                                                      {"display_name", "The Beta"},
                                                      {"description", "d"},
                                                      {"tags", {"norvalex"}},
                                                      {"vrm_url", "/m/b.vrm"},
                                                      {"avatar_url", base() + "HTTPS://cdn/b.png"},
                                                      {"thumbnail_url", nullptr},
                                                      {"downloaded", true}}})
                          .dump());
}

TEST_F(ListAssistantsTest, Failures) {
  dialog_.on("GET", "/agents", body(R"([{"id": "a", "tags": ["norvalex"]}, {"name": "ok"}])"));
  auto got = list();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("parse agents: missing field `name`")) << got.error();

  dialog_.on("GET", "/agents", body(R"("text")"));
  got = list();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("parse agents: ")) << got.error();

  dialog_.on("GET", "/agents", body("boom", 503));
  got = list();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "fetch agents: HTTP 503 Service Unavailable");

  set_dialog({{"role", "x"}});
  auto c = *account_.remote.current();
  c.dialog->base_url = "nonsense";
  account_.remote.set_current(c);
  got = list();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("invalid URL: ")) << got.error();
}

}  // namespace
