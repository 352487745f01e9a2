#pragma once
// A WebSocket peer on 127.0.0.1 for tests, driven by a script per connection: it records the
// upgrade request, may refuse it, sends frames with pauses, echoes, closes with a chosen code
// or drops the TCP connection, and records every frame it receives.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/test_certificate.hpp"

namespace quorix_test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One action of a connection's script, run in order once the upgrade is accepted.
struct WsStep {
  enum class Kind { Text, Binary, Delay, AwaitFrames, Ping, Close, Drop };
  Kind kind = Kind::Text;
  std::string data;  // frame payload, ping payload or close reason
  std::chrono::milliseconds delay{0};
  std::size_t frames = 0;             // AwaitFrames: data frames received so far to wait for
  std::optional<std::uint16_t> code;  // Close: status code; none sends an empty close frame

  static WsStep text(std::string s) { return make(Kind::Text, std::move(s)); }
  static WsStep binary(std::string bytes) { return make(Kind::Binary, std::move(bytes)); }
  static WsStep pause(std::chrono::milliseconds d) {
    WsStep s = make(Kind::Delay);
    s.delay = d;
    return s;
  }
  // Waits until the connection has received `n` data frames in all (or the peer went away).
  static WsStep await_frames(std::size_t n) {
    WsStep s = make(Kind::AwaitFrames);
    s.frames = n;
    return s;
  }
  static WsStep ping(std::string payload = {}) { return make(Kind::Ping, std::move(payload)); }
  static WsStep close(std::optional<std::uint16_t> code, std::string reason = {}) {
    WsStep s = make(Kind::Close, std::move(reason));
    s.code = code;
    return s;
  }
  // Closes the TCP connection without a close frame.
  static WsStep drop() { return make(Kind::Drop); }

 private:
  static WsStep make(Kind kind, std::string data = {}) {
    WsStep s;
    s.kind = kind;
    s.data = std::move(data);
    return s;
  }
};

struct WsScript {
  unsigned reject_status = 0;  // non-zero: answer the upgrade with this HTTP status instead
  std::string reject_body;
  HeaderList reject_headers;
  std::chrono::milliseconds handshake_delay{0};  // pause before answering the upgrade
  std::vector<WsStep> steps;
  bool echo = false;  // send every received data frame back (after the steps queued before it)
  // false: never read after the upgrade (no pong, no answer to a close, buffers fill up).
  bool read = true;
};

struct WsRequestRecord {
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;  // without "?"
  HeaderList headers;
  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct WsFrameRecord {
  enum class Kind { Text, Binary, Close, Ping, Pong };
  Kind kind;
  std::string data;                   // payload, or the close reason
  std::optional<std::uint16_t> code;  // Close: the code the client sent, if any
};

struct WsConnectionRecord {
  WsRequestRecord request;
  std::vector<WsFrameRecord> frames;
  bool ended = false;     // the connection is over (closed, dropped or failed)
  std::string end_error;  // how reading ended when it was not a close frame

  std::size_t data_frames() const;
  bool got_close() const;
};

struct WsServerOptions {
  const TestCertificate* tls = nullptr;  // serve wss with this certificate
};

class FakeWsServer {
 public:
  using Scripter = std::function<WsScript(const WsRequestRecord&)>;
  explicit FakeWsServer(Scripter scripter, WsServerOptions options = {});
  explicit FakeWsServer(WsScript script, WsServerOptions options = {});
  ~FakeWsServer();
  FakeWsServer(const FakeWsServer&) = delete;
  FakeWsServer& operator=(const FakeWsServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>" (or wss) followed by `target`.
  std::string url(std::string_view target = "/") const;

  // A copy of what every connection so far has recorded, in order of arrival.
  std::vector<WsConnectionRecord> connections() const;

  // Waits until `done` holds over the records, at most `limit` (a safety net against a hang,
  // not a measurement); returns whether it held.
  bool wait_until(const std::function<bool(const std::vector<WsConnectionRecord>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorix_test
