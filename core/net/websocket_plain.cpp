// ws:// connections: the connection template over a bare TCP stream.
#include "core/net/websocket_stream.hpp"

namespace quorix_core::net::ws_detail {

awaitable<OpenResult> open_plain(Strand strand, WsOptions options, Target target) {
  return open_connection<beast::tcp_stream>(std::move(strand), std::move(options), std::nullopt,
                                            std::move(target));
}

}  // namespace quorix_core::net::ws_detail
