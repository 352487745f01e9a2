#include "app/bridge/bridge.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/bridge/frame.hpp"
#include "app/bridge/window_host.hpp"
#include "app/commands/registry.hpp"
#include "app/context/permissions.hpp"
#include "app/shell/state.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/timer.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;
using namespace quorix_app;

// A page's IPC socket, driven synchronously from the test thread.
class Page {
 public:
  Page(std::uint16_t port, std::string target, std::string host = "", std::string origin = "")
      : ws_(io_) {
    asio::ip::tcp::resolver resolver(io_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    ws_.handshake(response_, host.empty() ? "127.0.0.1:" + std::to_string(port) : host, target);
  }

  void send(const json& message) { ws_.text(true), ws_.write(asio::buffer(message.dump())); }
  void send_binary(const std::string& frame) { ws_.binary(true), ws_.write(asio::buffer(frame)); }

  // The next frame; text frames as JSON, binary ones decoded.
  json next_text() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    EXPECT_TRUE(ws_.got_text());
    return json::parse(beast::buffers_to_string(buffer.data()));
  }
  quorix_app::bridge::BinaryFrame next_binary() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    EXPECT_FALSE(ws_.got_text());
    auto frame = quorix_app::bridge::decode_binary_frame(beast::buffers_to_string(buffer.data()));
    EXPECT_TRUE(frame.has_value());
    return frame ? *frame : quorix_app::bridge::BinaryFrame{};
  }
  // Skips events until the answer to `id` arrives.
  json answer(int id) {
    for (;;) {
      auto m = next_text();
      if (m.contains("id") && m["id"] == id) return m;
    }
  }

 private:
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_;
  websocket::response_type response_;
};

// The status a refused handshake got, or 101.
int handshake_status(std::uint16_t port, const std::string& target, const std::string& host = "",
                     const std::string& origin = "") {
  try {
    Page page(port, target, host, origin);
    return 101;
  } catch (const beast::system_error& e) {
    return e.code() == websocket::error::upgrade_declined ? 403 : -1;
  }
}

class BridgeTest : public quorix_test::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    commands::register_all_commands(table_);
    table_.add_async("probe_slow", [](commands::CommandContext&, commands::Payload) -> asio::awaitable<commands::Outcome> {
      co_await quorix_core::runtime::sleep_for(200ms);
      co_return commands::json_answer("slow");
    });
    table_.add_async("probe_raw_body", [](commands::CommandContext&, commands::Payload p) -> asio::awaitable<commands::Outcome> {
      co_return commands::json_answer(nlohmann::ordered_json{
          {"bytes", p.bytes() ? p.bytes()->size() : 0}, {"meeting", p.header("x-meeting-id")}});
    });
    auto started = bridge::Bridge::start(runtime_, dispatcher_, windows_, {.data_dir = home(), .port = 0});
    ASSERT_TRUE(started.has_value()) << started.error();
    bridge_ = *started;
  }
  void TearDown() override {
    bridge_.reset();
    TempHomeTest::TearDown();
  }
  std::string ipc(std::string_view label, std::string_view token) const {
    return fmt::format("/ipc?label={}&token={}", label, token);
  }

  quorix_core::runtime::Runtime runtime_{"test", 2};
  commands::CommandTable table_;
  AppState state_;
  commands::Dispatcher dispatcher_{table_, runtime_, commands::CommandContext{&state_}};
  bridge::WindowHost windows_;
  std::shared_ptr<bridge::Bridge> bridge_;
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
  EXPECT_EQ(handshake_status(port, ipc("hub", token), own_host, "http://localhost:" + std::to_string(port)), 101);
}

TEST_F(BridgeTest, InvokesCommandsAndAnswersByIdWithWindowPermissions) {
  Page hub(bridge_->port(), ipc("hub", bridge_->token()));
  auto first = hub.next_text();
  EXPECT_EQ(first["event"], "window:state");
  EXPECT_EQ(first["payload"]["label"], "hub");

  hub.send({{"id", 1}, {"cmd", "get_platform"}, {"args", json::object()}});
  EXPECT_EQ(hub.answer(1), (json{{"id", 1}, {"ok", "macos"}}));

  hub.send({{"id", 2}, {"cmd", "no_such_command"}});
  EXPECT_EQ(hub.answer(2), (json{{"id", 2}, {"err", "Command no_such_command not found"}}));

  hub.send({{"id", 3}, {"cmd", "query_history"}, {"args", {{"offset", 0}, {"limit", 1.0}}}});
  EXPECT_EQ(hub.answer(3)["err"],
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
  Page hub(bridge_->port(), ipc("hub", bridge_->token()));
  std::vector<std::uint8_t> audio(70000, 0x5a);
  hub.send_binary(bridge::encode_binary_frame(
      {{"id", 9}, {"cmd", "probe_raw_body"}, {"headers", {{"x-meeting-id", "m-1"}, {"x-ext", "webm"}}}}, audio));
  auto answer = hub.answer(9);
  EXPECT_EQ(answer["ok"], (json{{"bytes", 70000}, {"meeting", "m-1"}}));

  hub.send_binary(bridge::encode_binary_frame({{"id", 10}, {"cmd", "delete_history"}}, {1, 2}));
  EXPECT_NE(hub.answer(10)["err"].get<std::string>().find("bytes payload"), std::string::npos);
}

TEST_F(BridgeTest, AsyncAnswersOvertakeAndEventsReachTheirWindows) {
  Page hub(bridge_->port(), ipc("hub", bridge_->token()));
  Page bar(bridge_->port(), ipc("floating-bar", bridge_->token()));
  hub.next_text();
  bar.next_text();

  hub.send({{"id", 1}, {"cmd", "probe_slow"}});
  hub.send({{"id", 2}, {"cmd", "get_platform"}});
  EXPECT_EQ(hub.next_text()["id"], 2);
  EXPECT_EQ(hub.next_text()["id"], 1);

  bar.send({{"emit", "hub:refresh"}, {"payload", {{"n", 1}}}});
  EXPECT_EQ(hub.next_text(), (json{{"event", "hub:refresh"}, {"payload", {{"n", 1}}}}));
  EXPECT_EQ(bar.next_text()["event"], "hub:refresh");

  while (bridge_->connection_count() < 2) std::this_thread::sleep_for(1ms);
  bridge_->emit_to("floating-bar", "session:state-changed", {{"state", "recording"}});
  bridge_->emit("auth:changed", nullptr);
  EXPECT_EQ(bar.next_text()["event"], "session:state-changed");
  EXPECT_EQ(bar.next_text()["event"], "auth:changed");
  EXPECT_EQ(hub.next_text()["event"], "auth:changed");  // the targeted event skipped the hub
}

}  // namespace
