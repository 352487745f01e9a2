#include "tests/support/bridge_page.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <fstream>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace quorix_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct BridgePage::Impl {
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws{io};
};

BridgePage::BridgePage(std::uint16_t port, const std::string& token, const std::string& label)
    : impl_(std::make_unique<Impl>()) {
  asio::ip::tcp::resolver resolver(impl_->io);
  asio::connect(impl_->ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
  timeval tv{30, 0};
  int fd = impl_->ws.next_layer().native_handle();
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  impl_->ws.handshake("127.0.0.1:" + std::to_string(port), "/ipc?label=" + label + "&token=" + token);
}

BridgePage::~BridgePage() = default;

nlohmann::json BridgePage::read_text() {
  beast::flat_buffer buffer;
  impl_->ws.read(buffer);
  return nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
}

nlohmann::json BridgePage::invoke(const std::string& cmd, const nlohmann::json& args) {
  int id = next_id_++;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump()));
  for (;;) {
    auto m = read_text();
    if (m.contains("id") && m["id"] == id) return m;
  }
}

std::optional<nlohmann::json> BridgePage::next_event(const std::string& event) {
  try {
    for (;;) {
      auto m = read_text();
      if (m.contains("event") && m["event"] == event) return m["payload"];
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<BridgeDiscovery> read_bridge_discovery(const std::filesystem::path& data_dir) {
  std::ifstream in(data_dir / "bridge.json");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.contains("port") || !doc.contains("token")) return std::nullopt;
  return BridgeDiscovery{doc["port"].get<std::uint16_t>(), doc["token"].get<std::string>(),
                         doc.value("pid", 0L)};
}

}  // namespace quorix_test
