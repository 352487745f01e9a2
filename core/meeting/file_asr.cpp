#include "core/meeting/file_asr.hpp"

#include "core/net/http_types.hpp"
#include "core/runtime/timer.hpp"
#include "core/serde/serde.hpp"

namespace quorix_core::meeting {

namespace {

using errors::QuorixError;
constexpr auto kRequestLimit = std::chrono::seconds(30);

// The outcome of one exchange: the answer, or its status with an empty body when the body
// could not be read, or the failure to get any answer.
struct Exchange {
  std::optional<net::HttpResponse> response;
  std::optional<net::HttpError> error;  // set when no usable answer arrived
  bool body_lost = false;               // the head arrived, the body did not
};

Exchange settle(std::expected<net::HttpResponse, net::HttpError> result) {
  if (result) return Exchange{.response = std::move(*result), .error = std::nullopt, .body_lost = false};
  if (result.error().status != 0) {
    net::HttpResponse head;
    head.status = result.error().status;
    return Exchange{.response = std::move(head), .error = std::move(result.error()), .body_lost = true};
  }
  return Exchange{.response = std::nullopt, .error = std::move(result.error()), .body_lost = false};
}

}  // namespace

std::string percent_encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::expected<MeetingFileAsrClient, std::string> MeetingFileAsrClient::create(MeetingFileAsrConfig config) {
  if (config.base_url.empty()) return std::unexpected(std::string("meeting file asr: base_url empty"));
  if (config.jwt.empty()) return std::unexpected(std::string("meeting file asr: jwt empty"));
  std::string base = std::move(config.base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  net::HttpClientOptions options;
  options.timeout = kRequestLimit;
  options.idle_timeout = kRequestLimit;
  options.connect_timeout = kRequestLimit;
  return MeetingFileAsrClient(std::move(base), std::move(config.jwt), net::HttpClient(options));
}

std::string MeetingFileAsrClient::submit_url() const { return base_url_ + "/v1/asr/file"; }

std::string MeetingFileAsrClient::query_url(std::string_view task_id) const {
  return base_url_ + "/v1/asr/file/" + percent_encode_segment(task_id);
}

net::Headers MeetingFileAsrClient::auth_headers() const {
  net::Headers headers;
  headers.set("Authorization", "Bearer " + jwt_);
  return headers;
}

boost::asio::awaitable<std::expected<std::string, QuorixError>> MeetingFileAsrClient::submit(
    SubmitRequest request) {
  net::HttpRequest http;
  http.method = "POST";
  http.url = submit_url();
  http.headers = auth_headers();
  http.headers.set("Content-Type", "application/json");
  http.body = serde::to_json(request);
  auto sent = http_.request(std::move(http));
  const Exchange ex = settle(co_await std::move(sent));
  if (!ex.response) co_return std::unexpected(QuorixError::asr_connection("submit: " + ex.error->text()));
  const net::HttpResponse& r = *ex.response;
  if (!r.ok())
    co_return std::unexpected(
        QuorixError::asr_protocol("submit failed: status=" + r.status_text() + " body=" + r.body));
  if (ex.body_lost) co_return std::unexpected(QuorixError::asr_protocol("submit body: " + ex.error->text()));
  auto decoded = serde::from_json<SubmitResp>(r.body);
  if (!decoded)
    co_return std::unexpected(QuorixError::asr_protocol("submit body: " + decoded.error().message()));
  co_return std::move(decoded->task_id);
}

boost::asio::awaitable<std::expected<TaskStatus, QuorixError>> MeetingFileAsrClient::query(
    std::string task_id) {
  net::HttpRequest http;
  http.method = "GET";
  http.url = query_url(task_id);
  http.headers = auth_headers();
  auto sent = http_.request(std::move(http));
  const Exchange ex = settle(co_await std::move(sent));
  if (!ex.response) co_return std::unexpected(QuorixError::asr_connection("query: " + ex.error->text()));
  const net::HttpResponse& r = *ex.response;
  if (!r.ok())
    co_return std::unexpected(
        QuorixError::asr_protocol("query failed: status=" + r.status_text() + " body=" + r.body));
  if (ex.body_lost) co_return std::unexpected(QuorixError::asr_protocol("query body: " + ex.error->text()));
  auto decoded = serde::from_json<QueryResp>(r.body);
  if (!decoded)
    co_return std::unexpected(QuorixError::asr_protocol("query body: " + decoded.error().message()));
  co_return decode_query(std::move(*decoded));
}

boost::asio::awaitable<std::expected<TaskStatus, QuorixError>> MeetingFileAsrClient::poll_until_done(
    std::string task_id, std::chrono::steady_clock::duration first_wait,
    std::chrono::steady_clock::duration interval, std::chrono::steady_clock::duration longest_wait) {
  co_await runtime::sleep_for(first_wait);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto asked = query(task_id);
    auto status = co_await std::move(asked);
    if (!status) co_return std::unexpected(std::move(status.error()));
    if (!std::holds_alternative<task::Pending>(*status)) co_return std::move(*status);
    if (std::chrono::steady_clock::now() - start > longest_wait)
      co_return std::unexpected(QuorixError::asr_timeout());
    co_await runtime::sleep_for(interval);
  }
}

}  // namespace quorix_core::meeting
