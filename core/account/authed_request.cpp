#include "core/account/authed_request.hpp"

#include "core/account/backend.hpp"
#include "core/account/tokens.hpp"

namespace quorix_core::account {

using boost::asio::awaitable;

awaitable<std::expected<net::HttpResponse, net::HttpError>> send_get(net::HttpClient client, std::string url,
                                                                     QueryPairs query, std::string token) {
  net::HttpRequest request;
  request.method = "GET";
  request.url = query.empty() ? std::move(url) : net::with_query(url, query);
  request.headers.set("Authorization", "Bearer " + token);
  // A hung backend must not hold a dictation start or a token user for ever.
  request.connect_timeout = kBackendConnectTimeout;
  request.timeout = kBackendTimeout;
  co_return co_await client.request(std::move(request));
}

awaitable<std::expected<net::HttpResponse, std::string>> authed_get(net::HttpClient client, std::string path,
                                                                    QueryPairs query) {
  const std::string url = api_base_url() + path;
  auto token = co_await get_valid_access_token();
  if (!token) co_return std::unexpected(std::move(token.error()));

  auto first_query = query;
  auto response = co_await send_get(client, url, std::move(first_query), std::move(*token));
  if (!response) co_return std::unexpected("fetch " + url + ": " + response.error().message);

  if (response->status == 401) {
    auto renewed = co_await refresh_and_save();
    if (!renewed) co_return std::unexpected(std::move(renewed.error()));
    auto retry = co_await send_get(client, url, std::move(query), renewed->access_token);
    if (!retry) co_return std::unexpected("fetch " + url + " (retry): " + retry.error().message);
    response = std::move(retry);
  }
  if (!response->ok()) co_return std::unexpected("fetch " + url + ": HTTP " + response->status_text());
  co_return std::move(*response);
}

}  // namespace quorix_core::account
