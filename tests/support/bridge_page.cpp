#include "tests/support/bridge_page.hpp"

#include "tests/support/child_process.hpp"

#include <fstream>
#include <thread>
#include <sstream>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace quorix_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

struct BridgePage::Impl {
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket, false> ws{io};

  // Runs one asynchronous operation to its end or until `limit`; a late one is cancelled and
  // reported as a time-out. Errors are thrown.
  template <typename Start>
  std::size_t run(std::chrono::milliseconds limit, const char* what, Start start) {
    bool done = false;
    beast::error_code result;
    std::size_t bytes = 0;
    io.restart();
    start([&](beast::error_code ec, std::size_t n = 0) {
      done = true;
      result = ec;
      bytes = n;
    });
    io.run_for(limit);
    if (!done) {
      beast::error_code ignored;
      ws.next_layer().cancel(ignored);
      io.restart();
      io.run();
      throw std::runtime_error(std::string("bridge page: ") + what + " timed out");
    }
    if (result) throw beast::system_error(result);
    return bytes;
  }

  void write(bool text, std::string_view data) {
    ws.text(text);
    run(kLimit, "write", [&](auto handler) {
      ws.async_write(asio::buffer(data.data(), data.size()),
                     [handler](beast::error_code ec, std::size_t n) mutable { handler(ec, n); });
    });
  }
};

BridgePage::BridgePage(std::uint16_t port, const std::string& token, const std::string& label)
    : BridgePage(port, "/ipc?label=" + label + "&token=" + token, Options{}) {}

BridgePage::BridgePage(std::uint16_t port, const std::string& target, const Options& options)
    : impl_(std::make_unique<Impl>()) {
  auto& socket = impl_->ws.next_layer();
  socket.open(asio::ip::tcp::v4());
  if (options.receive_buffer > 0)
    socket.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer));
  const asio::ip::tcp::endpoint peer(asio::ip::make_address_v4("127.0.0.1"), port);
  impl_->run(kLimit, "connect", [&](auto handler) {
    socket.async_connect(peer, [handler](beast::error_code ec) mutable { handler(ec, 0); });
  });
  impl_->ws.set_option(
      websocket::stream_base::decorator([origin = options.origin](websocket::request_type& req) {
        if (!origin.empty()) req.set(beast::http::field::origin, origin);
      }));
  const std::string host = options.host.empty() ? "127.0.0.1:" + std::to_string(port) : options.host;
  impl_->run(kLimit, "handshake", [&](auto handler) {
    impl_->ws.async_handshake(host, target, [handler](beast::error_code ec) mutable { handler(ec, 0); });
  });
}

BridgePage::~BridgePage() = default;

void BridgePage::send(const nlohmann::json& message) { impl_->write(true, message.dump()); }
void BridgePage::send_text(std::string_view text) { impl_->write(true, text); }
void BridgePage::send_binary(std::string_view frame) { impl_->write(false, frame); }

BridgePage::Frame BridgePage::next_frame(std::chrono::milliseconds limit) {
  beast::flat_buffer buffer;
  impl_->run(limit, "read", [&](auto handler) {
    impl_->ws.async_read(buffer, [handler](beast::error_code ec, std::size_t n) mutable { handler(ec, n); });
  });
  return Frame{impl_->ws.got_text(), beast::buffers_to_string(buffer.data())};
}

nlohmann::json BridgePage::read_text() {
  auto frame = next_frame();
  if (!frame.text) throw std::runtime_error("bridge page: a binary frame where text was expected");
  return nlohmann::json::parse(frame.data);
}

nlohmann::json BridgePage::next_text() { return read_text(); }

nlohmann::json BridgePage::answer(std::int64_t id) {
  for (;;) {
    auto frame = next_frame();
    if (!frame.text) continue;
    auto m = nlohmann::json::parse(frame.data);
    if (m.contains("id") && m["id"] == id) return m;
  }
}

nlohmann::json BridgePage::invoke(const std::string& cmd, const nlohmann::json& args) {
  const auto id = next_id_++;
  send(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}});
  return answer(id);
}

std::optional<nlohmann::json> BridgePage::next_event(const std::string& event) {
  try {
    for (;;) {
      auto m = read_text();
      if (m.contains("event") && m["event"] == event) return m["payload"];
    }
  } catch (const beast::system_error&) {
    return std::nullopt;
  }
}

bool BridgePage::closed_by_peer(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    try {
      next_frame(left);
    } catch (const beast::system_error&) {
      return true;
    } catch (const std::runtime_error&) {
      return false;  // timed out: still open
    }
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

std::optional<BridgeDiscovery> wait_for_bridge(const std::filesystem::path& data_dir, ChildProcess& app,
                                               std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto found = read_bridge_discovery(data_dir);
    if (found && found->pid == app.pid()) return found;
    if (std::chrono::steady_clock::now() > deadline || app.wait(std::chrono::seconds(0))) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace quorix_test
