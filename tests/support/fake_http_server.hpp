#pragma once
// A scriptable HTTP peer on 127.0.0.1 for client tests: routes answer with a scripted status,
// headers and body (whole, chunked or as server-sent events, with delays), honour Range when
// asked, and can misbehave on purpose (close, stall, garbage). Every request is recorded.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/net/http_server.hpp"
#include "core/net/http_types.hpp"
#include "core/runtime/runtime.hpp"

namespace quorix_test {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;
  quorix_core::net::Headers headers;
  std::string body;
  std::uint16_t remote_port = 0;
};

enum class Fault {
  none,
  close_before_headers,  // read the request, then close without a byte
  close_after_headers,   // send the head (with the full Content-Length), then close
  close_mid_body,        // send the head and half of the body, then close
  stall_before_headers,  // never answer (until the server stops)
  stall_mid_body,        // send the head and the first chunk (or half the body), then stall
  endless_body,  // send the head, then the body (or 64 KiB) over and over: 64 MiB, or until the client goes
  garbage,       // answer with bytes that are not HTTP, then close
  // hold the answer until the client hangs up (at most `delay_before_headers`), then send it
  // whole anyway and tell `after_late_answer` whether the client had gone
  answer_after_hangup,
};

struct FakeRoute {
  int status = 200;
  quorix_core::net::Headers headers;
  std::string body;
  // When not empty the body is sent chunked, one write per element, instead of `body`.
  std::vector<std::string> chunks;
  std::chrono::milliseconds delay_before_headers{0};
  std::chrono::milliseconds delay_between_chunks{0};
  // Serves byte ranges of `body` (206, or 416 when unsatisfiable).
  bool ranges = false;
  Fault fault = Fault::none;
  // For answer_after_hangup: called once the held answer went out (or failed to).
  std::function<void(bool client_hung_up)> after_late_answer;
};

// One "data:" event of a server-sent-event stream.
std::string sse_event(std::string_view data);
// A route answering 200 text/event-stream with each payload as one event, one chunk each.
FakeRoute sse_route(const std::vector<std::string>& payloads,
                    std::chrono::milliseconds between = std::chrono::milliseconds(0));

class FakeHttpServer {
 public:
  using Responder = std::function<FakeRoute(const RecordedRequest&)>;

  FakeHttpServer();
  ~FakeHttpServer();

  std::uint16_t port() const { return server_->port(); }
  std::string url(std::string_view path = "/") const;

  // Routes are matched on the method and the path (query ignored); unmatched requests get
  // 404. A later registration of the same route replaces the earlier one.
  void on(std::string method, std::string path, FakeRoute route);
  void on(std::string method, std::string path, Responder responder);
  // Answers the routes in turn, the last one again for every later request.
  void on_sequence(std::string method, std::string path, std::vector<FakeRoute> routes);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits (up to ten seconds) until at least `n` requests arrived; false if they did not.
  bool wait_for_requests(std::size_t n) const;

  quorix_core::net::HttpServer& server() { return *server_; }
  void stop();

 private:
  // Records the request and picks its answer; nothing when no route matches.
  std::optional<FakeRoute> record(const quorix_core::net::ServerRequest& request);
  boost::asio::awaitable<void> handle(quorix_core::net::HttpExchange& exchange);

  quorix_core::runtime::Runtime runtime_;
  std::shared_ptr<quorix_core::net::HttpServer> server_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::map<std::pair<std::string, std::string>, Responder> routes_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace quorix_test
