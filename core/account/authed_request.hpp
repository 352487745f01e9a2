#pragma once
// Backend reads on behalf of the signed-in user: a GET with the access token as bearer, and
// on HTTP 401 one renewal of the token pair and one repetition. Neither operation logs or keeps
// state; the caller reads the body.
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/net/http_client.hpp"

namespace quorix_core::account {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// One GET of `url` with `query` appended in order and "Authorization: Bearer <token>"; any
// status is handed back. Errors: the client's transport error.
boost::asio::awaitable<std::expected<net::HttpResponse, net::HttpError>> send_get(net::HttpClient client,
                                                                                  std::string url,
                                                                                  QueryPairs query,
                                                                                  std::string token);

// GET api_base_url() + `path`. Success is a 2xx response. Errors, where URL never carries the
// query: the token texts ("Not logged in", ...), "fetch URL: <transport>", "fetch URL (retry):
// <transport>", the renewal's own text after a 401, "fetch URL: HTTP 503 Service Unavailable".
boost::asio::awaitable<std::expected<net::HttpResponse, std::string>> authed_get(net::HttpClient client,
                                                                                 std::string path,
                                                                                 QueryPairs query);

}  // namespace quorix_core::account
