#pragma once
// One HTTP request written byte for byte to a loopback server (so that Host, Origin, odd paths
// and odd bodies arrive exactly as given), and the answer read until the server closes.
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace quorix_test {

struct RawHttpAnswer {
  int status = 0;
  std::string head;
  std::string body;
  // Whether the head has a header line starting with `line` (compared without case).
  bool has_header(std::string_view line) const {
    std::string lower_head = head, lower_line(line);
    for (auto* s : {&lower_head, &lower_line})
      for (auto& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower_head.find("\r\n" + lower_line) != std::string::npos;
  }
};

// A read that gets nothing for 30 s ends the exchange, so a server that never answers fails
// the test instead of hanging it.
inline RawHttpAnswer raw_http_exchange(std::uint16_t port, const std::string& request) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  timeval limit{30, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  asio::write(socket, asio::buffer(request));
  std::string all;
  std::array<char, 4096> buf;
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n = socket.read_some(asio::buffer(buf), ec);
    all.append(buf.data(), n);
    if (ec) break;
  }
  RawHttpAnswer out;
  const auto end = all.find("\r\n\r\n");
  out.head = all.substr(0, end);
  if (end != std::string::npos) out.body = all.substr(end + 4);
  if (all.starts_with("HTTP/1.")) out.status = std::stoi(all.substr(9, 3));
  return out;
}

}  // namespace quorix_test
