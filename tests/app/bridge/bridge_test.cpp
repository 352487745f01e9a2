#include "app/bridge/bridge.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/bridge/frame.hpp"
#include "app/bridge/renewal.hpp"
#include "app/framework/window_host.hpp"
#include "app/commands/registry.hpp"
#include "app/context/permissions.hpp"
#include "app/framework/app_handle.hpp"
#include "app/framework/state.hpp"
#include "core/history/history_db.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sqlite/connection.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/bridge_page.hpp"
#include "tests/support/idle_connections.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
namespace log = quorix_core::runtime::log;
using nlohmann::json;
using quorix_test::BridgePage;
using namespace quorix_app;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The status a refused handshake got, or 101.
int handshake_status(std::uint16_t port, const std::string& target, const std::string& host = "",
                     const std::string& origin = "") {
  try {
    BridgePage page(port, target, BridgePage::Options{.host = host, .origin = origin});
    return 101;
  } catch (const boost::system::system_error& e) {
    return e.code() == websocket::error::upgrade_declined ? 403 : -1;
  }
}

class BridgeTest : public quorix_test::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    log::init(
        [this](std::string_view line) {
          std::lock_guard lock(log_mutex_);
          log_lines_.emplace_back(line);
        },
        "info");
    commands::register_all_commands(table_);
    // Answers once the test opens the gate.
    auto [open_gate, gate] = quorix_core::runtime::oneshot::channel<bool>();
    open_gate_ = std::make_shared<decltype(open_gate)>(std::move(open_gate));
    auto shared_gate = std::make_shared<decltype(gate)>(std::move(gate));
    table_.add_async(
        "probe_gated",
        [shared_gate](commands::CommandContext&, commands::Payload) -> asio::awaitable<commands::Outcome> {
          co_await shared_gate->recv();
          co_return commands::json_answer("gated");
        });
    table_.add_async(
        "probe_raw_body",
        [](commands::CommandContext&, commands::Payload p) -> asio::awaitable<commands::Outcome> {
          co_return commands::json_answer(nlohmann::ordered_json{{"bytes", p.bytes() ? p.bytes()->size() : 0},
                                                                 {"meeting", p.header("x-meeting-id")}});
        });
    table_.add_sync("probe_large", [](commands::CommandContext&, const commands::Args&) -> commands::Outcome {
      return commands::json_answer(std::string(128 * 1024, 'x'));
    });
    table_.add_sync("probe_throws",
                    [](commands::CommandContext&, const commands::Args&) -> commands::Outcome {
                      throw std::runtime_error("sync fault");
                    });
    table_.add_sync("probe_throws_other",
                    [](commands::CommandContext&, const commands::Args&) -> commands::Outcome { throw 42; });
    table_.add_async("probe_async_throws",
                     [](commands::CommandContext&, commands::Payload) -> asio::awaitable<commands::Outcome> {
                       throw std::runtime_error("async fault");
                       co_return commands::json_answer();
                     });
    table_.add_async("probe_async_throws_other",
                     [](commands::CommandContext&, commands::Payload) -> asio::awaitable<commands::Outcome> {
                       throw 7;
                       co_return commands::json_answer();
                     });
    table_.add_sync("probe_bad_utf8",
                    [](commands::CommandContext&, const commands::Args&) -> commands::Outcome {
                      return commands::json_answer(nlohmann::ordered_json{{"text", "caf\xC3 \xFF!"}});
                    });
    bridge_ = start_bridge(runtime_, {.data_dir = home(), .port = 0});
  }
  void TearDown() override {
    bridge_.reset();
    // A connection the bridge gave up waiting for may still be reading; it must not outlive
    // the dispatchers and the table it calls into.
    runtime_.shutdown();
    log::init();
    TempHomeTest::TearDown();
  }

  std::shared_ptr<bridge::Bridge> start_bridge(quorix_core::runtime::Runtime& runtime,
                                               bridge::BridgeOptions options) {
    dispatchers_.push_back(
        std::make_unique<commands::Dispatcher>(table_, runtime, commands::CommandContext{&state_}));
    auto started = bridge::Bridge::start(runtime, *dispatchers_.back(), windows_, std::move(options));
    EXPECT_TRUE(started.has_value()) << started.error();
    return started ? *started : nullptr;
  }
  std::string ipc(std::string_view label, std::string_view token) const {
    return fmt::format("/ipc?label={}&token={}", label, token);
  }
  // A page of `bridge` whose window state, pushed on connect, was read already.
  static std::unique_ptr<BridgePage> connect(const bridge::Bridge& bridge, const std::string& label,
                                             BridgePage::Options options = {}) {
    auto page = std::make_unique<BridgePage>(
        bridge.port(), fmt::format("/ipc?label={}&token={}", label, bridge.token()), options);
    EXPECT_EQ(page->next_text()["event"], "window:state");
    return page;
  }
  bool logged(std::string_view part) {
    std::lock_guard lock(log_mutex_);
    for (const auto& line : log_lines_)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  quorix_core::runtime::Runtime runtime_{"test", 2};
  commands::CommandTable table_;
  AppState state_;
  std::vector<std::unique_ptr<commands::Dispatcher>> dispatchers_;
  WindowHost windows_;
  std::shared_ptr<quorix_core::runtime::oneshot::Sender<bool>> open_gate_;
  std::shared_ptr<bridge::Bridge> bridge_;
  std::mutex log_mutex_;
  std::vector<std::string> log_lines_;
};

TEST_F(BridgeTest, DiscoveryFileIsOwnerOnlyAndGoneAfterStop) {
  auto path = home() / "bridge.json";
  std::ifstream in(path);
  auto doc = json::parse(in);
  EXPECT_EQ(doc["port"], bridge_->port());
  EXPECT_EQ(doc["token"], bridge_->token());
  EXPECT_EQ(doc["pid"], ::getpid());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  bridge_->stop();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(BridgeTest, ServesPagesOnlyToItsOwnHost) {
  quorix_core::net::HttpClient client;
  quorix_core::net::HttpRequest page;
  page.url = bridge_->page_url("hub");
  auto got = client.request_blocking(page);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_NE(got->headers.get("Content-Type").value_or("").find("text/html"), std::string::npos);
  EXPECT_NE(got->body.find("<html"), std::string::npos);

  page.headers.set("Host", "rebound.example:" + std::to_string(bridge_->port()));
  auto foreign = client.request_blocking(page);
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(foreign->status, 403);

  // With a second Host field no check can know which one the request meant.
  const std::string own = "Host: 127.0.0.1:" + std::to_string(bridge_->port()) + "\r\n";
  for (const std::string& second :
       {"Host: rebound.example:" + std::to_string(bridge_->port()) + "\r\n", own}) {
    SCOPED_TRACE(second);
    const auto twice =
        quorix_test::raw_http_exchange(bridge_->port(), "GET /?label=hub&token=" + bridge_->token() +
                                                            " HTTP/1.1\r\n" + own + second + "\r\n");
    EXPECT_EQ(twice.status, 400) << twice.head;
  }
}

TEST_F(BridgeTest, RefusesUpgradesWithoutTheRightCredentials) {
  const auto port = bridge_->port();
  const auto token = bridge_->token();
  const auto own_host = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(handshake_status(port, "/ipc?label=hub"), 403);
  EXPECT_EQ(handshake_status(port, ipc("hub", std::string(64, '0'))), 403);
  EXPECT_EQ(handshake_status(port, ipc("hub", token), "", "http://evil.example"), 403);
  EXPECT_EQ(handshake_status(port, ipc("hub", token), "evil.example:" + std::to_string(port)), 403);
  EXPECT_EQ(handshake_status(port, ipc("no-such-window", token)), 403);
  EXPECT_EQ(handshake_status(port, ipc("hub", token), own_host, "http://localhost:" + std::to_string(port)),
            101);
}

TEST_F(BridgeTest, InvokesCommandsAndAnswersByIdWithWindowPermissions) {
  BridgePage hub(bridge_->port(), ipc("hub", bridge_->token()), BridgePage::Options{});
  auto first = hub.next_text();
  EXPECT_EQ(first["event"], "window:state");
  EXPECT_EQ(first["payload"]["label"], "hub");

  hub.send({{"id", 1}, {"cmd", "get_platform"}, {"args", json::object()}});
  EXPECT_EQ(hub.answer(1), (json{{"id", 1}, {"ok", "macos"}}));

  hub.send({{"id", 2}, {"cmd", "no_such_command"}});
  EXPECT_EQ(hub.answer(2), (json{{"id", 2}, {"err", "Command no_such_command not found"}}));

  hub.send({{"id", 3}, {"cmd", "query_history"}, {"args", {{"offset", 0}, {"limit", 1.0}}}});
  EXPECT_EQ(
      hub.answer(3)["err"],
      "invalid args `limit` for command `query_history`: invalid type: floating point `1.0`, expected i64");

  ASSERT_FALSE(quorix_app::context::is_allowed("hub", "plugin:window|set_size"));
  hub.send({{"id", 4}, {"cmd", "plugin:window|set_size"}, {"args", {{"width", 10}, {"height", 10}}}});
  auto refused = hub.answer(4);
  ASSERT_TRUE(refused.contains("err"));
  EXPECT_NE(refused["err"].get<std::string>().find("not allowed"), std::string::npos);

  ASSERT_TRUE(quorix_app::context::is_allowed("hub", "plugin:window|show"));
  hub.send({{"id", 5}, {"cmd", "plugin:window|show"}});
  auto pushed = hub.next_text();  // the window's new state reaches its page
  EXPECT_EQ(pushed["event"], "window:state");
  EXPECT_EQ(pushed["payload"]["visible"], true);
  EXPECT_EQ(hub.answer(5), (json{{"id", 5}, {"ok", nullptr}}));
}

TEST_F(BridgeTest, RawBodiesArriveWithTheirHeaders) {
  auto hub = connect(*bridge_, "hub");
  std::vector<std::uint8_t> audio(70000, 0x5a);
  hub->send_binary(bridge::encode_binary_frame(
      {{"id", 9}, {"cmd", "probe_raw_body"}, {"headers", {{"x-meeting-id", "m-1"}, {"x-ext", "webm"}}}},
      audio));
  auto answer = hub->answer(9);
  EXPECT_EQ(answer["ok"], (json{{"bytes", 70000}, {"meeting", "m-1"}}));

  hub->send_binary(bridge::encode_binary_frame({{"id", 10}, {"cmd", "delete_history"}}, {1, 2}));
  EXPECT_NE(hub->answer(10)["err"].get<std::string>().find("bytes payload"), std::string::npos);
}

TEST_F(BridgeTest, AsyncAnswersOvertakeAndEventsReachTheirWindows) {
  auto hub = connect(*bridge_, "hub");
  auto bar = connect(*bridge_, "floating-bar");

  hub->send({{"id", 1}, {"cmd", "probe_gated"}});
  hub->send({{"id", 2}, {"cmd", "get_platform"}});
  EXPECT_EQ(hub->next_text()["id"], 2);
  open_gate_->send(true);
  EXPECT_EQ(hub->next_text(), (json{{"id", 1}, {"ok", "gated"}}));

  bar->send({{"emit", "hub:refresh"}, {"payload", {{"n", 1}}}});
  EXPECT_EQ(hub->next_text(), (json{{"event", "hub:refresh"}, {"payload", {{"n", 1}}}}));
  EXPECT_EQ(bar->next_text()["event"], "hub:refresh");

  // Both pages had their window state, so both are registered.
  ASSERT_EQ(bridge_->connection_count(), 2u);
  // A targeted event keeps its payload's keys in the order they were set, as every event does.
  bridge_->emit_to("floating-bar", "session:state-changed",
                   nlohmann::ordered_json{{"state", "recording"}, {"at", 1}});
  bridge_->emit("auth:changed", nullptr);
  EXPECT_EQ(bar->next_frame().data,
            R"({"event":"session:state-changed","payload":{"state":"recording","at":1}})");
  EXPECT_EQ(bar->next_text()["event"], "auth:changed");
  EXPECT_EQ(hub->next_text()["event"], "auth:changed");  // the targeted event skipped the hub
}

TEST_F(BridgeTest, DeeplyNestedMessagesAreRefusedAndTheBridgeServesOn) {
  auto hub = connect(*bridge_, "hub");
  auto bar = connect(*bridge_, "floating-bar");
  const std::string deep = nested(100000);
  const std::string refused = "recursion limit exceeded at line 1 column ";

  struct Case {
    const char* label;
    std::function<void()> send;
    std::optional<std::string> error;  // the answer to id 1, when it has one
  };
  const Case cases[] = {
      {"invoke args", [&] { hub->send_text(R"({"id":1,"cmd":"get_platform","args":)" + deep + "}"); },
       "invalid message for command `get_platform`: " + refused + "164"},
      {"emit payload", [&] { hub->send_text(R"({"emit":"hub:refresh","payload":)" + deep + "}"); },
       std::nullopt},
      {"raw body header",
       [&] {
         const std::string header = R"({"id":1,"cmd":"probe_raw_body","headers":)" + deep + "}";
         std::string frame(4, '\0');
         for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((header.size() >> (24 - 8 * i)) & 0xff);
         hub->send_binary(frame + header + "body");
       },
       "invalid message for command `probe_raw_body`: binary frame header: " + refused + "169"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.send();
    if (c.error) {
      EXPECT_EQ(hub->answer(1), (json{{"id", 1}, {"err", *c.error}}));
    }
    // Still serving, and nothing of the refused message reached the other page.
    hub->send({{"id", 2}, {"cmd", "get_platform"}});
    EXPECT_EQ(hub->answer(2)["ok"], "macos");
    bar->send({{"emit", "hub:marker"}, {"payload", c.label}});
    EXPECT_EQ(bar->next_text(), (json{{"event", "hub:marker"}, {"payload", c.label}}));
  }
  EXPECT_TRUE(logged("ignored a message from hub: invalid message: " + refused));
}

std::string binary_frame(std::string_view header, std::string_view body) {
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((header.size() >> (24 - 8 * i)) & 0xff);
  return frame.append(header).append(body);
}

std::string cut_short(std::string text, std::size_t by) { return text.substr(0, text.size() - by); }

// A page waits for the answer to every id it sent. Whatever stops a message from being called,
// one whose id can still be read is answered with what went wrong, and the page goes on.
TEST_F(BridgeTest, EveryMessageThatNamesAnIdIsAnswered) {
  auto hub = connect(*bridge_, "hub");
  const std::string surrogate = "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
  struct Case {
    const char* label;
    std::string frame;
    bool binary = false;
    // The start of the error the message gets as id 1 and a part of its reason; none: no id
    // can be read, so nothing is answered.
    std::optional<std::pair<std::string, std::string>> error;
  };
  const Case cases[] = {
      {"half an emoji", R"({"id":1,"cmd":"add_dictionary_entry","args":{"entry":"secret \ud83c"}})", false,
       std::pair{"invalid message for command `add_dictionary_entry`: parse error at line 1, column ",
                 surrogate}},
      {"id after the broken value",
       R"({"args":{"entry":"secret \ud83c"},"cmd":"add_dictionary_entry","id":1})", false,
       std::pair{"invalid message for command `add_dictionary_entry`: ", surrogate}},
      {"number out of range", R"({"id":1,"cmd":"get_history_page","args":{"offset":1e999}})", false,
       std::pair{"invalid message for command `get_history_page`: ", "number overflow"}},
      {"cut short", R"({"id":1,"cmd":"get_platform","args":{"a":)", false,
       std::pair{"invalid message for command `get_platform`: parse error", "unexpected end of input"}},
      {"command name unreadable", R"({"id":1,"cmd":"get_\ud800","args":{}})", false,
       std::pair{"invalid message: parse error", surrogate}},
      {"no command", R"({"id":1,"args":{}})", false,
       std::pair{"invalid message: `cmd` must name a command", ""}},
      {"command not a name", R"({"id":1,"cmd":["get_platform"]})", false,
       std::pair{"invalid message: `cmd` must name a command", ""}},
      {"broken UTF-8 in a raw body's header",
       binary_frame("{\"id\":1,\"cmd\":\"probe_raw_body\",\"headers\":{\"x-meeting-id\":\"caf\xff\"}}",
                    "body"),
       true,
       std::pair{"invalid message for command `probe_raw_body`: binary frame header: parse error", "UTF-8"}},
      {"raw body header runs past the frame",
       cut_short(binary_frame(R"({"id":1,"cmd":"probe_raw_body","headers":{}})", ""), 3), true,
       std::pair{"invalid message for command `probe_raw_body`: binary frame header runs past the frame",
                 ""}},
      {"raw body without a command", binary_frame(R"({"id":1})", "body"), true,
       std::pair{"invalid message: `cmd` must name a command", ""}},
      {"no id", R"({"cmd":"add_dictionary_entry","args":{"entry":"secret \ud83c"}})", false, std::nullopt},
      {"id given twice", R"({"id":1,"id":3,"cmd":"get_platform","args":"secret \ud83c"})", false,
       std::nullopt},
      {"id out of range", R"({"id":1e999,"cmd":"get_platform"})", false, std::nullopt},
      {"id beyond 64 bits", R"({"id":18446744073709551615,"cmd":"get_platform"})", false, std::nullopt},
      {"not an object", R"([1,"get_platform"])", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.binary)
      hub->send_binary(c.frame);
    else
      hub->send_text(c.frame);
    // One page's messages are read in order, and a refusal is answered before the next one is
    // read: whatever comes to id 1 arrives before the answer to id 2.
    hub->send({{"id", 2}, {"cmd", "get_platform"}});
    std::optional<json> refused;
    for (;;) {
      const json next = hub->next_text();
      if (next.value("id", json()) == 1) refused = next;
      if (next.value("id", json()) == 2) {
        EXPECT_EQ(next["ok"], "macos");
        break;
      }
    }
    if (!c.error) {
      EXPECT_FALSE(refused.has_value()) << *refused;
      continue;
    }
    ASSERT_TRUE(refused.has_value());
    ASSERT_TRUE(refused->contains("err")) << *refused;
    const auto err = (*refused)["err"].get<std::string>();
    EXPECT_TRUE(err.starts_with(c.error->first)) << err;
    EXPECT_NE(err.find(c.error->second), std::string::npos) << err;
    // The reason says what was wrong, not what the message said.
    EXPECT_EQ(err.find("secret"), std::string::npos) << err;
  }
  EXPECT_TRUE(
      logged("ignored a message from hub: invalid message for command `add_dictionary_entry`: parse error"));
  EXPECT_TRUE(logged("ignored a message from hub: invalid message: `id` must be a 64-bit integer"));
  std::lock_guard lock(log_mutex_);
  for (const auto& line : log_lines_) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

// Any local user may connect to the bridge's port, no token needed. With the desktop's usual
// limit of 1024 open files, 1,100 idle connections must neither keep a new page out nor leave
// the commands without descriptors for their files.
TEST_F(BridgeTest, IdleConnectionsDoNotLockOutANewPage) {
  const quorix_test::SoftFileLimit limit(1024);
  if (!limit.applied()) GTEST_SKIP() << "the hard limit on open files is below 1024";
  const quorix_test::IdleConnections idle(bridge_->port(), 1100);
  auto hub = connect(*bridge_, "hub");
  EXPECT_EQ(hub->invoke("get_platform", json::object())["ok"], "macos");
  std::ofstream file(home() / "still-writable.json");
  file << "{}";
  EXPECT_TRUE(file.flush().good());
}

TEST_F(BridgeTest, TextThatIsNotUtf8ReachesThePageAsReplacementCharacters) {
  quorix_core::engine::EngineOptions options;
  options.runtime_threads = 1;
  state_.engine.emplace(quorix_core::QuorixEngine::create(std::move(options)).value());
  {
    quorix_core::history::NewHistoryRecord r;
    r.timestamp = 100;
    r.mode = "transcript";
    r.asr_text = r.refined_text = "placeholder";
    auto lock = lock_or_recover(state_.engine_mutex);
    ASSERT_TRUE(state_.engine->history_db().insert_history(r).has_value());
  }
  // Bytes no writer of ours produces, put into the file behind the store's back.
  auto db = quorix_core::sqlite::Connection::open(data_dir() / "history.db");
  ASSERT_TRUE(db.has_value());
  const quorix_core::sqlite::Value params[] = {std::string("caf\xC3 au lait \xFF\xFE"),
                                               std::string("Ma\x80il")};
  ASSERT_TRUE(db->execute("UPDATE history SET refined_text = ?, focused_app_name = ?", params).has_value());

  auto hub = connect(*bridge_, "hub");
  auto rows = hub->invoke("query_history", {{"offset", 0}, {"limit", 10}});
  ASSERT_TRUE(rows.contains("ok")) << rows.dump();
  ASSERT_EQ(rows["ok"].size(), 1u);
  EXPECT_EQ(rows["ok"][0]["refined_text"], fmt::format("caf{0} au lait {0}{0}", kReplacement));
  EXPECT_EQ(rows["ok"][0]["focused_app_name"], fmt::format("Ma{}il", kReplacement));

  bridge_->emit("history:changed", {{"text", "\xC0\xAF"}});
  EXPECT_EQ(hub->next_event("history:changed"), (json{{"text", fmt::format("{0}{0}", kReplacement)}}));
}

TEST_F(BridgeTest, EveryFailureOfACommandIsAnsweredAndTheConnectionGoesOn) {
  auto hub = connect(*bridge_, "hub");
  struct Case {
    const char* cmd;
    json answer;
  };
  const Case cases[] = {
      {"probe_throws", {{"err", "probe_throws failed: sync fault"}}},
      {"probe_throws_other", {{"err", "probe_throws_other failed: unknown exception"}}},
      {"probe_async_throws", {{"err", "probe_async_throws failed: async fault"}}},
      {"probe_async_throws_other", {{"err", "probe_async_throws_other failed: unknown exception"}}},
      {"probe_bad_utf8", {{"ok", {{"text", fmt::format("caf{0} {0}!", kReplacement)}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto answer = hub->invoke(c.cmd, json::object());
    answer.erase("id");
    EXPECT_EQ(answer, c.answer);
  }
  EXPECT_EQ(hub->invoke("get_platform", json::object())["ok"], "macos");
}

TEST_F(BridgeTest, APageThatStopsReadingIsClosedWhileOthersAreServed) {
  bridge::BridgeOptions options;
  options.max_queued_messages = 64;
  options.max_queued_bytes = 1 << 20;
  auto small = start_bridge(runtime_, options);
  ASSERT_TRUE(small);
  // A tiny receive window: the answers pile up in the bridge instead of in this socket.
  BridgePage::Options slow_reader;
  slow_reader.receive_buffer = 4096;
  auto stalled = connect(*small, "hub", slow_reader);
  auto other = connect(*small, "floating-bar");
  try {
    for (int id = 1; id <= 200; ++id) stalled->send({{"id", id}, {"cmd", "probe_large"}});
    EXPECT_TRUE(stalled->closed_by_peer());
  } catch (const boost::system::system_error&) {
    // The bridge may reset the connection while the invokes are still going out.
  }
  EXPECT_TRUE(logged("window hub does not read its messages"));
  EXPECT_EQ(other->invoke("get_platform", json::object())["ok"], "macos");
}

TEST_F(BridgeTest, AnOversizeTextMessageClosesOnlyItsPage) {
  bridge::BridgeOptions options;
  options.max_text_message = 64 * 1024;
  auto small = start_bridge(runtime_, options);
  ASSERT_TRUE(small);
  auto big = connect(*small, "hub");
  auto other = connect(*small, "floating-bar");

  // A raw body may be larger than any text message.
  std::vector<std::uint8_t> audio(256 * 1024, 0x5a);
  big->send_binary(bridge::encode_binary_frame({{"id", 1}, {"cmd", "probe_raw_body"}}, audio));
  EXPECT_EQ(big->answer(1)["ok"]["bytes"], audio.size());

  try {
    big->send_text(R"({"id":2,"cmd":"get_platform","args":{"pad":")" + std::string(100 * 1024, 'x') + "\"}}");
    EXPECT_TRUE(big->closed_by_peer());
  } catch (const boost::system::system_error&) {
    // The bridge may reset the connection while the rest of the message is still going out.
  }
  EXPECT_TRUE(logged("window hub sent a text message over 65536 bytes"));
  EXPECT_EQ(other->invoke("get_platform", json::object())["ok"], "macos");
}

TEST_F(BridgeTest, AByteAnswerLargerThanTheQueueBudgetReachesAPageThatReads) {
  table_.add_sync("probe_bytes", [](commands::CommandContext&, const commands::Args&) -> commands::Outcome {
    return commands::Outcome(std::in_place, std::in_place_index<1>, commands::Bytes(256 * 1024, 0x5a));
  });
  bridge::BridgeOptions options;
  options.max_queued_bytes = 64 * 1024;
  auto small = start_bridge(runtime_, options);
  ASSERT_TRUE(small);
  auto hub = connect(*small, "hub");

  // Two in a row: the second waits behind the first, which is larger than the budget.
  hub->send({{"id", 1}, {"cmd", "probe_bytes"}});
  hub->send({{"id", 2}, {"cmd", "probe_bytes"}});
  for (int id : {1, 2}) {
    auto frame = hub->next_frame();
    ASSERT_FALSE(frame.text);
    auto answer = bridge::decode_binary_frame(frame.data);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->header["id"], id);
    EXPECT_EQ(answer->body.size(), 256u * 1024);
  }
  EXPECT_EQ(hub->invoke("get_platform", json::object())["ok"], "macos");
  EXPECT_FALSE(logged("does not read its messages"));
}

TEST_F(BridgeTest, StopEndsWithinItsLimitWhileEveryThreadIsBusy) {
  quorix_core::runtime::Runtime one_thread("busy", 1);
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  table_.add_sync(
      "probe_blocks",
      [&entered, released](commands::CommandContext&, const commands::Args&) -> commands::Outcome {
        entered.set_value();
        released.wait();
        return commands::json_answer();
      });
  std::filesystem::create_directories(home() / "busy");
  bridge::BridgeOptions options;
  options.data_dir = home() / "busy";
  options.stop_limit = 400ms;
  auto busy = start_bridge(one_thread, options);
  ASSERT_TRUE(busy);
  auto hub = connect(*busy, "hub");
  hub->send({{"id", 1}, {"cmd", "probe_blocks"}});
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);

  auto stopped = std::async(std::launch::async, [&] { busy->stop(); });
  const bool returned = stopped.wait_for(30s) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(std::filesystem::exists(home() / "busy" / "bridge.json"));
  EXPECT_TRUE(logged("stopping without them"));
  // Once the command returns, the page that was let go is closed all the same.
  EXPECT_TRUE(hub->closed_by_peer());
}

TEST_F(BridgeTest, APageMayStopTheBridgeFromItsOwnCommand) {
  std::shared_ptr<bridge::Bridge> own;
  table_.add_sync("probe_stop",
                  [&own](commands::CommandContext&, const commands::Args&) -> commands::Outcome {
                    own->stop();
                    return commands::json_answer();
                  });
  std::filesystem::create_directories(home() / "own");
  own = start_bridge(runtime_, {.data_dir = home() / "own"});
  ASSERT_TRUE(own);
  auto hub = connect(*own, "hub");
  auto bar = connect(*own, "floating-bar");
  hub->send({{"id", 1}, {"cmd", "probe_stop"}});
  EXPECT_TRUE(hub->closed_by_peer());
  EXPECT_TRUE(bar->closed_by_peer());
  EXPECT_FALSE(std::filesystem::exists(home() / "own" / "bridge.json"));
  EXPECT_EQ(own->connection_count(), 0u);
  EXPECT_FALSE(logged("stopping without them"));
}

TEST_F(BridgeTest, EventsAPageEmitsNeverReachBackEndListeners) {
  // The application's wiring: the back end's own events go to the pages and to its listeners.
  AppHandle app;
  app.listeners = std::make_shared<EventListeners>(runtime_);
  app.emit = [bridge = bridge_](std::string_view e, const json& p) { bridge->emit(e, p); };
  std::mutex mutex;
  std::condition_variable heard_one;
  std::vector<json> heard;
  app.listen("subagent:done", [&](const json& payload) {
    std::lock_guard lock(mutex);
    heard.push_back(payload);
    heard_one.notify_all();
  });
  auto hub = connect(*bridge_, "hub");
  hub->send({{"emit", "subagent:done"}, {"payload", {{"session_id", "from-page"}}}});
  EXPECT_EQ(hub->next_text(), (json{{"event", "subagent:done"}, {"payload", {{"session_id", "from-page"}}}}));
  app.emit_event("subagent:done", {{"session_id", "from-back-end"}});
  EXPECT_EQ(hub->next_text()["payload"]["session_id"], "from-back-end");
  std::unique_lock lock(mutex);
  ASSERT_TRUE(heard_one.wait_for(lock, std::chrono::seconds(30), [&] { return !heard.empty(); }));
  const std::vector<json> expected{json{{"session_id", "from-back-end"}}};
  EXPECT_EQ(heard, expected);
}

// ---- a page that outlives its Quorix ------------------------------------------------------------

struct RenewalReply {
  int status = 0;
  json body;
};

RenewalReply bridge_request(std::uint16_t port, const std::string& method, const std::string& target,
                            const std::string& origin = "") {
  quorix_core::net::HttpClient client;
  quorix_core::net::HttpRequest request;
  request.method = method;
  request.url = fmt::format("http://127.0.0.1:{}{}", port, target);
  if (!origin.empty()) request.headers.set("Origin", origin);
  auto got = client.request_blocking(request);
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message);
  if (!got) return {};
  return {got->status, json::parse(got->body, nullptr, false)};
}

std::string fresh_nonce(std::uint16_t port) {
  auto challenge = bridge_request(port, "GET", "/bridge/challenge");
  EXPECT_EQ(challenge.status, 200);
  return challenge.body.value("nonce", "");
}

const std::string kPageNonce(64, '5');

RenewalReply renew(std::uint16_t port, const std::string& nonce, const std::string& proof,
                   const std::string& label = "hub", const std::string& method = "POST") {
  return bridge_request(
      port, method,
      fmt::format("/bridge/renew?label={}&nonce={}&proof={}&page_nonce={}", label, nonce, proof, kPageNonce));
}

TEST_F(BridgeTest, APageOfThePreviousRunRenewsOnItsPortWithAProofOfItsKey) {
  const auto port = bridge_->port();
  EXPECT_EQ(bridge_request(port, "GET", "/bridge/renewal-key?token=" + std::string(64, '0')).status, 403);
  const auto learned = bridge_request(port, "GET", "/bridge/renewal-key?token=" + bridge_->token());
  ASSERT_EQ(learned.status, 200);
  const std::string old_key = learned.body.value("key", "");
  ASSERT_EQ(old_key.size(), 64u);
  const std::string old_token = bridge_->token();
  bridge_->stop();

  // The next run listens where the page looks, with a token of its own.
  auto next = start_bridge(runtime_, {.data_dir = home(), .port = 0});
  ASSERT_TRUE(next);
  ASSERT_EQ(next->port(), port);
  EXPECT_NE(next->token(), old_token);
  EXPECT_EQ(handshake_status(port, ipc("hub", old_token)), 403);

  // What a page without the key, or on the wrong terms, gets.
  EXPECT_EQ(renew(port, fresh_nonce(port), bridge::renewal_proof(std::string(64, 'f'), "x", port)).status,
            403);
  {
    const auto nonce = fresh_nonce(port);
    EXPECT_EQ(renew(port, nonce, bridge::renewal_proof(old_key, nonce, port + 1)).status, 403)
        << "a proof made for another port";
  }
  {
    const auto nonce = fresh_nonce(port);
    EXPECT_EQ(renew(port, nonce, bridge::renewal_proof(old_key, nonce, port), "no-such-window").status, 403);
    EXPECT_EQ(bridge_request(port, "POST",
                             fmt::format("/bridge/renew?label=hub&nonce={}&proof={}", nonce,
                                         bridge::renewal_proof(old_key, nonce, port)))
                  .status,
              400)
        << "without a nonce of the page's own the bridge cannot prove itself";
    EXPECT_EQ(renew(port, nonce, bridge::renewal_proof(old_key, nonce, port)).status, 200)
        << "a wrong answer does not use up the challenge";
    EXPECT_EQ(renew(port, nonce, bridge::renewal_proof(old_key, nonce, port)).status, 403)
        << "a right one does";
  }
  {
    const auto nonce = fresh_nonce(port);
    EXPECT_EQ(renew(port, nonce, bridge::renewal_proof(old_key, nonce, port), "hub", "GET").status, 405);
    EXPECT_EQ(bridge_request(port, "POST",
                             fmt::format("/bridge/renew?label=hub&nonce={}&proof={}", nonce,
                                         bridge::renewal_proof(old_key, nonce, port)),
                             "http://evil.example")
                  .status,
              403);
  }

  const auto nonce = fresh_nonce(port);
  const auto renewed = renew(port, nonce, bridge::renewal_proof(old_key, nonce, port));
  ASSERT_EQ(renewed.status, 200);
  EXPECT_EQ(renewed.body.value("token", ""), next->token());
  const std::string new_key = renewed.body.value("key", "");
  EXPECT_NE(new_key, old_key);
  // The bridge proves it knows the key the page holds, over what it answers.
  EXPECT_EQ(renewed.body.value("proof", ""),
            bridge::renewal_answer_proof(old_key, kPageNonce, port, next->token(), new_key));
  EXPECT_EQ(handshake_status(port, ipc("hub", renewed.body.value("token", ""))), 101);

  // A run that finds the port taken listens elsewhere, where the last run's key opens nothing.
  auto elsewhere = start_bridge(runtime_, {.data_dir = home(), .port = 0});
  ASSERT_TRUE(elsewhere);
  const auto other = elsewhere->port();
  ASSERT_NE(other, port);
  const auto there = fresh_nonce(other);
  EXPECT_EQ(renew(other, there, bridge::renewal_proof(new_key, there, other)).status, 403);
  EXPECT_TRUE(logged("pages opened before must be opened again"));
}

// Anyone on this machine may ask for challenges, as fast as it likes: a page's renewal under way
// still goes through.
TEST_F(BridgeTest, AFloodOfChallengesDoesNotBreakAPagesRenewal) {
  const auto port = bridge_->port();
  const auto learned = bridge_request(port, "GET", "/bridge/renewal-key?token=" + bridge_->token());
  ASSERT_EQ(learned.status, 200);
  const std::string key = learned.body.value("key", "");
  const auto nonce = fresh_nonce(port);

  std::atomic<bool> flooding{true};
  std::atomic<int> asked{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 4; ++t)
    flood.emplace_back([&] {
      quorix_core::net::HttpClient client;
      quorix_core::net::HttpRequest request;
      request.url = fmt::format("http://127.0.0.1:{}/bridge/challenge", port);
      while (flooding && asked < 2000)
        if (client.request_blocking(request)) ++asked;
    });
  // The page answers once the flood has asked far more challenges than any table would keep.
  EXPECT_TRUE(quorix_test::poll_until([&] { return asked >= 500; }, quorix_test::kWaitLimit,
                                      std::chrono::milliseconds(5)));
  const auto renewed = renew(port, nonce, bridge::renewal_proof(key, nonce, port));
  flooding = false;
  for (auto& t : flood) t.join();
  EXPECT_EQ(renewed.status, 200);
  EXPECT_EQ(renewed.body.value("token", ""), bridge_->token());
}

}  // namespace
