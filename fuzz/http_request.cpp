// Requests reaching the loopback server, read with the server's parser and limits (16 KiB of
// header, 1 MiB of body), the bytes arriving in pieces as a socket delivers them: the limits
// hold, and the same bytes give the same request however they are cut.
#include <cstring>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/net/http_server.hpp"
#include "fuzz/support/check.hpp"

namespace http = boost::beast::http;

namespace {

struct Outcome {
  bool ok = false;
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> fields;
  unsigned version = 0;
  bool keep_alive = false;
};

// Fed the way the server's reads feed it: the socket's bytes gather in a flat buffer, the parser
// is handed what the buffer holds, only when it holds something, and the end of the input is the
// peer closing the connection.
Outcome read_request(std::string_view bytes, std::size_t piece) {
  const quorix_core::net::HttpServerOptions options;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
  parser.body_limit(*options.body_limit);
  parser.eager(true);
  Outcome out;
  boost::beast::flat_buffer buffer;
  std::size_t pos = 0;
  while (!parser.is_done()) {
    if (pos == bytes.size()) {
      // The connection closed: a body without a length ends here; before any byte it is no
      // request at all.
      if (!parser.got_some()) return out;
      boost::beast::error_code ec;
      parser.put_eof(ec);
      if (ec) return out;
      break;
    }
    const std::size_t n = std::min(piece, bytes.size() - pos);
    auto room = buffer.prepare(n);
    std::memcpy(room.data(), bytes.data() + pos, n);
    buffer.commit(n);
    pos += n;
    for (;;) {
      boost::beast::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) return out;
      if (parser.is_done() || buffer.size() == 0 || used == 0) break;
    }
  }
  const auto& req = parser.get();
  out.ok = true;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  for (const auto& field : req) out.fields.emplace_back(field.name_string(), field.value());
  out.version = req.version();
  out.keep_alive = req.keep_alive();
  out.body = req.body();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t piece = quorix_fuzz::take_byte(data, size);
  const std::string_view bytes = quorix_fuzz::as_text(data, size);
  const quorix_core::net::HttpServerOptions options;

  const Outcome whole = read_request(bytes, bytes.size() + 1);
  const Outcome cut = read_request(bytes, static_cast<std::size_t>(piece % 17) + 1);
  if (whole.ok) {
    FUZZ_CHECK(whole.body.size() <= *options.body_limit);
    FUZZ_CHECK(whole.method.size() + whole.target.size() <= bytes.size());
  }
  if (whole.ok && cut.ok) {
    FUZZ_CHECK(whole.method == cut.method && whole.target == cut.target && whole.body == cut.body);
    FUZZ_CHECK(whole.fields == cut.fields && whole.keep_alive == cut.keep_alive);
  }
  return 0;
}
