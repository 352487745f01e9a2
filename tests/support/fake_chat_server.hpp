#pragma once
// A chat-completions peer on 127.0.0.1 for the meeting features: it answers each request by
// the start of its system prompt (so one server serves every step of a run), can hold an
// answer back or fail it, and keeps every request's messages for the test to read.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_http_server.hpp"

namespace quorix_test {

class FakeChatServer {
 public:
  // The path the requests arrive at.
  static constexpr std::string_view kPath = "/v1/llm/chat/completions";

  struct Exchange {
    std::string authorization;
    nlohmann::json body;  // the request body as parsed (null when it was not JSON)
    std::string system;   // messages[0].content
    std::string user;     // messages[1].content
  };

  FakeChatServer();

  // The host address, "http://127.0.0.1:<port>" (no path).
  std::string host() const { return http_.url("/").substr(0, http_.url("/").size() - 1); }

  // Requests whose system prompt starts with `system_prefix` are answered 200 with `content`
  // as the reply, after `delay`. A later script for the same prefix replaces the earlier one.
  void answer(std::string system_prefix, std::string content,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Such requests get their answer only once the client hung up (or after `limit`), the way a
  // slow model's reply reaches a caller that gave up on it.
  void answer_after_hangup(std::string system_prefix, std::string content, std::chrono::milliseconds limit);
  // Waits (within the tests' limit) until `n` such answers went out; false if they did not.
  bool wait_for_late_answers(std::size_t n) const;
  // How many of them went out after their client had hung up.
  std::size_t late_answers_after_hangup() const;
  // Such requests get `status` with `body`.
  void fail(std::string system_prefix, int status, std::string body);

  std::vector<Exchange> exchanges() const;
  // How many requests had a system prompt starting with `system_prefix`.
  std::size_t count(std::string_view system_prefix) const;

  FakeHttpServer& http() { return http_; }

 private:
  struct Script {
    std::string prefix;
    FakeRoute route;
  };
  FakeRoute respond(const RecordedRequest& request);
  void script(std::string prefix, FakeRoute route);

  mutable std::mutex mutex_;
  mutable std::condition_variable late_sent_;
  std::size_t late_answers_ = 0;
  std::size_t late_after_hangup_ = 0;
  std::vector<Script> scripts_;
  std::vector<Exchange> exchanges_;
  FakeHttpServer http_;  // last: stops first, while the scripts still exist
};

}  // namespace quorix_test
