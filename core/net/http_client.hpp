#pragma once
// The HTTP client: one small wrapper over libcurl. Every call has a time limit, can be
// cancelled, and can hand its body over chunk by chunk. Copies of an HttpClient share one
// connection pool and one transfer thread, so awaiting a request never blocks the caller's
// io_context and a blocking caller only blocks itself. A client given an executor has no thread
// of its own: its transfers run on that loop, where a task gets each piece of a body without a
// hand-over between threads.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/net/http_types.hpp"

namespace quorix_core::net {

enum class HttpErrorKind {
  timeout,    // a time limit passed (connect, total, or idle)
  connect,    // the peer could not be reached (address, refused, unreachable)
  tls,        // handshake or certificate verification failed
  cancelled,  // the caller cancelled the call
  protocol,   // the peer spoke broken HTTP, or closed early
  other,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::other;
  // The display text, without the address (callers usually add it themselves).
  std::string message;
  // The status of the answer when the failure came after its head arrived (the body was cut
  // short), else 0.
  int status = 0;

  const std::string& text() const { return message; }
};

struct HttpRequest {
  std::string method = "GET";  // any token; "HEAD" asks for no body
  std::string url;
  Headers headers;
  std::string body;
  // Limits; unset means the client's default. A total limit of zero means none, the connect
  // and idle limits then still apply so that a dead peer cannot hold a call forever.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> idle_timeout;
  CancelToken cancel;

  // Asks for the bytes from `first` to `last` inclusive, or to the end.
  HttpRequest& range(std::uint64_t first, std::optional<std::uint64_t> last = std::nullopt);
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;

  bool ok() const { return status >= 200 && status <= 299; }
  std::string status_text() const { return net::status_text(status); }
};

// An answer whose head has arrived and whose body is read piece by piece. Dropping it before
// the end abandons the transfer and closes its connection.
class HttpStream {
 public:
  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream();

  int status() const;
  const Headers& headers() const;

  // The next piece of the body, std::nullopt once the body is complete.
  boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next();
  std::expected<std::optional<std::string>, HttpError> next_blocking();

  // Hands the rest of the body to `sink` piece by piece, each as soon as it was read, and wakes
  // the awaiting task only at the end of the body, at an error, or once `sink` returned false
  // (it took that piece but can take no more for now; forward again when it can). `sink` runs on
  // the awaiting task's executor while the task waits, so it may touch what the task owns; it
  // must not suspend. True when the body is complete, false when `sink` held.
  using PieceSink = std::function<bool(std::string_view piece)>;
  boost::asio::awaitable<std::expected<bool, HttpError>> forward(PieceSink sink);

  // Reads the rest of the body into one string.
  boost::asio::awaitable<std::expected<std::string, HttpError>> read_all();
  std::expected<std::string, HttpError> read_all_blocking();

 private:
  friend class HttpClient;
  struct Impl;
  explicit HttpStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{60'000};       // whole exchange; zero means none
  std::chrono::milliseconds idle_timeout{60'000};  // longest wait for the next byte
  std::string user_agent;                          // empty sends no User-Agent
  bool follow_redirects = true;                    // at most 10
  // A PEM file of extra certificate authorities trusted besides the system's.
  std::string extra_ca_file;
  // A pooled connection idle for longer than this is closed instead of reused; zero keeps
  // libcurl's own limit.
  std::chrono::seconds pooled_idle_limit{0};
  // TCP keep-alive probes after this much idle time, and then at this interval; zero sends none.
  std::chrono::seconds tcp_keepalive{0};
  // Where the transfers run. Empty: on a transfer thread of the client's own. An executor: on a
  // strand of it, driven by its reactor; the blocking calls must then never be made from a
  // thread that runs this executor (they would wait for themselves).
  boost::asio::any_io_executor executor;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  const HttpClientOptions& options() const;

  // Sends the request and reads the whole answer. An error before the head arrived has status
  // 0; a body cut short is an error carrying the status that had arrived.
  boost::asio::awaitable<std::expected<HttpResponse, HttpError>> request(HttpRequest request);
  std::expected<HttpResponse, HttpError> request_blocking(HttpRequest request);

  // Sends the request and returns once status and headers arrived.
  boost::asio::awaitable<std::expected<HttpStream, HttpError>> open(HttpRequest request);
  std::expected<HttpStream, HttpError> open_blocking(HttpRequest request);

  // Streams the body to `on_chunk`, called between reads on the caller's task (or thread) in
  // arrival order. `on_head` sees the status and headers first; returning false from either
  // ends the call with a cancelled error. The result is the final status.
  using HeadCallback = std::function<bool(int status, const Headers& headers)>;
  using ChunkCallback = std::function<bool(std::string_view chunk)>;
  boost::asio::awaitable<std::expected<int, HttpError>> stream(HttpRequest request, HeadCallback on_head,
                                                               ChunkCallback on_chunk);
  std::expected<int, HttpError> stream_blocking(HttpRequest request, HeadCallback on_head,
                                                ChunkCallback on_chunk);

  struct Engine;

 private:
  std::shared_ptr<Engine> engine_;
};

// `url` with the parameters appended as a percent-encoded query (after any query it has).
std::string with_query(std::string_view url, const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace quorix_core::net
