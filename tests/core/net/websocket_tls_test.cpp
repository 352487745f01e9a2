// wss: the client trusts only known authorities and checks the certificate's host name.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/net/websocket_test_util.hpp"
#include "tests/support/fake_ws_server.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_certificate.hpp"

namespace {

using boost::asio::awaitable;
using quorix_core::net::WebSocketClient;
using quorix_core::net::WsClosed;
using quorix_core::net::WsConnectError;
using quorix_core::net::WsEvent;
using quorix_core::net::WsOptions;
using quorix_core::net::WsText;
using quorix_test::FakeWsServer;
using quorix_test::make_test_certificate;
using quorix_test::TempDir;
using quorix_test::write_pem;
using quorix_test::WsScript;
using quorix_test::WsStep;

class WebSocketTlsTest : public quorix_test::WebSocketTest {
 protected:
  // The first event after connecting, or the connect error.
  std::variant<WsEvent, WsConnectError> first_event(const std::string& url, WsOptions options) {
    return run([&]() -> awaitable<std::variant<WsEvent, WsConnectError>> {
      auto ws = co_await WebSocketClient::connect(url, options);
      if (!ws) co_return ws.error();
      auto event = co_await ws->next();
      co_await ws->close(1000);
      co_return event;
    });
  }

  TempDir dir_;
};

TEST_F(WebSocketTlsTest, ServerOfAnUnknownAuthorityIsRefusedAndAcceptedOnceTrusted) {
  const auto cert = make_test_certificate({"127.0.0.1", "localhost"});
  WsScript script;
  script.steps = {WsStep::text("secure hello")};
  FakeWsServer server(script, {.tls = &cert});
  ASSERT_EQ(server.url().rfind("wss://127.0.0.1:", 0), 0u);

  auto refused = first_event(server.url("/ws?codec=pcm"), {});
  ASSERT_TRUE(std::holds_alternative<WsConnectError>(refused));
  EXPECT_EQ(std::get<WsConnectError>(refused).kind, WsConnectError::Kind::Tls);
  EXPECT_NE(std::get<WsConnectError>(refused).message.find("certificate verify failed"), std::string::npos)
      << std::get<WsConnectError>(refused).message;
  // The upgrade was never sent over the untrusted connection.
  EXPECT_TRUE(server.connections().empty());

  WsOptions trusting;
  trusting.extra_ca_file = write_pem(dir_.path(), "ca.pem", cert.ca_pem);
  trusting.headers = {{"Authorization", "Bearer secret"}};
  auto accepted = first_event(server.url("/ws?codec=pcm"), trusting);
  ASSERT_TRUE(std::holds_alternative<WsEvent>(accepted)) << std::get<WsConnectError>(accepted).message;
  EXPECT_EQ(std::get<WsEvent>(accepted), WsEvent(WsText{"secure hello"}));
  const auto records = server.connections();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].request.query, "codec=pcm");
  EXPECT_EQ(records[0].request.header("Authorization"), "Bearer secret");
}

TEST_F(WebSocketTlsTest, CertificateForAnotherHostIsRefusedEvenFromATrustedAuthority) {
  const auto cert = make_test_certificate({"relay.example.invalid"});
  FakeWsServer server(WsScript{}, {.tls = &cert});
  WsOptions trusting;
  trusting.extra_ca_file = write_pem(dir_.path(), "ca.pem", cert.ca_pem);
  auto result = first_event(server.url(), trusting);
  ASSERT_TRUE(std::holds_alternative<WsConnectError>(result));
  EXPECT_EQ(std::get<WsConnectError>(result).kind, WsConnectError::Kind::Tls);
  EXPECT_TRUE(server.connections().empty());
}

TEST_F(WebSocketTlsTest, UnreadableAuthorityFileIsATlsError) {
  const auto cert = make_test_certificate();
  FakeWsServer server(WsScript{}, {.tls = &cert});
  WsOptions options;
  options.extra_ca_file = dir_.path() / "missing.pem";
  auto result = first_event(server.url(), options);
  ASSERT_TRUE(std::holds_alternative<WsConnectError>(result));
  EXPECT_EQ(std::get<WsConnectError>(result).kind, WsConnectError::Kind::Tls);
  EXPECT_NE(std::get<WsConnectError>(result).message.find("missing.pem"), std::string::npos);
}

TEST_F(WebSocketTlsTest, TlsPeerCloseAndDropAreReportedLikePlainOnes) {
  const auto cert = make_test_certificate();
  WsOptions trusting;
  trusting.extra_ca_file = write_pem(dir_.path(), "ca.pem", cert.ca_pem);
  struct Case {
    const char* name;
    WsStep last;
    WsEvent end;
  };
  const std::vector<Case> cases = {
      {"close frame", WsStep::close(4003, "policy"), WsClosed{4003, "policy"}},
      {"dropped", WsStep::drop(), quorix_core::net::WsError{"connection closed without a close frame"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsScript script;
    script.steps = {WsStep::text("x"), c.last};
    FakeWsServer server(script, {.tls = &cert});
    auto events = run([&]() -> awaitable<std::vector<WsEvent>> {
      auto ws = co_await WebSocketClient::connect(server.url(), trusting);
      if (!ws) throw std::runtime_error(ws.error().message);
      std::vector<WsEvent> got;
      got.push_back(co_await ws->next());
      got.push_back(co_await ws->next());
      co_return got;
    });
    EXPECT_EQ(events, (std::vector<WsEvent>{WsText{"x"}, c.end}));
  }
}

}  // namespace
