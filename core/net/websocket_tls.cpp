// wss:// connections: the connection template over a TLS stream.
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/net/websocket_stream.hpp"

namespace quorix_core::net::ws_detail {

awaitable<OpenResult> open_tls(Strand strand, WsOptions options, ssl::context ctx, Target target) {
  return open_connection<beast::ssl_stream<beast::tcp_stream>>(std::move(strand), std::move(options),
                                                               std::move(ctx), std::move(target));
}

}  // namespace quorix_core::net::ws_detail
