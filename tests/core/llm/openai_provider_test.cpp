#include "core/llm/openai_provider.hpp"

#include <cstdio>
#include <mutex>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_http_server.hpp"

namespace {

namespace llm = quorix_core::llm;
namespace net = quorix_core::net;
namespace log = quorix_core::runtime::log;
using nlohmann::json;
using quorix_core::QuorixError;
using quorix_test::FakeHttpServer;
using quorix_test::FakeRoute;
using quorix_test::Fault;
using namespace std::chrono_literals;

constexpr const char* kSecretKey = "sk-very-secret";
constexpr const char* kSystem = "SYSTEM-PROMPT-TEXT";
constexpr const char* kUser = "USER-PROMPT-TEXT";

// The text with every run of digits written as "#", so lines with timings compare exactly.
std::string shape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      if (out.empty() || out.back() != '#') out += '#';
    } else {
      out += text[i];
    }
  }
  return out;
}

// The message part of a log line: what follows "] ".
std::string message_of(const std::string& line) {
  const auto at = line.find("] ");
  return at == std::string::npos ? line : line.substr(at + 2);
}

FakeRoute json_route(int status, std::string body) {
  FakeRoute r;
  r.status = status;
  r.headers.add("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

std::string reply_body(const json& content, const json& usage = nullptr) {
  json body = {
      {"choices", json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}})}};
  if (!usage.is_null()) body["usage"] = usage;
  return body.dump();
}

std::string chunk(const json& content) {
  return json{{"choices", json::array({{{"delta", {{"content", content}}}}})}}.dump();
}

// A one-request peer that keeps the request's bytes exactly as they came over the wire (a
// server's parser drops trailing blanks of header values), and answers `answer`.
class RawCapture {
 public:
  explicit RawCapture(std::string answer) : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, answer = std::move(answer)] {
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket);
      boost::system::error_code ec;
      const std::size_t head =
          boost::asio::read_until(socket, boost::asio::dynamic_buffer(bytes_), "\r\n\r\n", ec);
      const auto length_at = bytes_.find("Content-Length: ");
      const std::size_t length =
          length_at == std::string::npos ? 0 : std::stoul(bytes_.substr(length_at + 16));
      while (!ec && bytes_.size() < head + length) {
        std::array<char, 4096> buf;
        const std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
        bytes_.append(buf.data(), n);
      }
      const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
      boost::asio::write(socket, boost::asio::buffer(out), ec);
    });
  }
  ~RawCapture() {
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // The request as sent; call once the exchange is over.
  const std::string& bytes() {
    if (thread_.joinable()) thread_.join();
    return bytes_;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string bytes_;
  std::thread thread_;
};

// A provider aimed at the fake, a runtime to await it on, and the log lines of the test.
class OpenAiProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::tmpfile();
    log::init(
        [this](std::string_view line) {
          std::lock_guard lock(mutex_);
          lines_.emplace_back(line);
        },
        "info", sink_);
    provider_.base_url = server_.url("/v1");
    provider_.api_key = kSecretKey;
    provider_.model = "test-model";
    provider_.timeout_ms = 5000;
    provider_.max_tokens = 64;
    request_.system_prompt = kSystem;
    request_.user_prompt = kUser;
  }
  void TearDown() override {
    log::init({}, "info", stderr);
    std::fclose(sink_);
  }

  llm::LlmResult correct() { return runtime_.block_on(provider_.correct(request_)); }

  struct Streamed {
    llm::LlmResult result;
    std::vector<std::string> deltas;
  };
  Streamed stream() {
    Streamed out;
    auto on_delta = [&out](std::string_view d) { out.deltas.emplace_back(d); };
    out.result = runtime_.block_on(provider_.correct_streaming(request_, on_delta));
    return out;
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The one line containing `text`, or empty.
  std::string line_with(std::string_view text) {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return l;
    return {};
  }
  // Secrets, prompts and replies never reach a log line.
  void expect_log_free_of(std::initializer_list<std::string_view> texts) {
    for (const auto& l : lines())
      for (auto t : texts) EXPECT_EQ(l.find(t), std::string::npos) << l;
  }

  FakeHttpServer server_;
  quorix_core::runtime::Runtime runtime_{"provider-test", 2};
  llm::OpenAiCompatibleProvider provider_;
  llm::CorrectionRequest request_;
  std::FILE* sink_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(OpenAiProviderTest, SendsSortedBodyHeadersAndThinkingSwitch) {
  server_.on("POST", "/v1/chat/completions", json_route(200, reply_body("ok")));
  struct Case {
    const char* base_path;
    const char* key;
    const char* effort;
    bool thinking;
  };
  const Case cases[] = {
      {"/v1///", "", "", false},
      {"/v1", kSecretKey, "minimal", false},
      {"/v1/", kSecretKey, "Minimal", true},
      {"/v1", kSecretKey, "high", true},
  };
  for (const auto& c : cases) {
    provider_.base_url = server_.url(c.base_path);
    provider_.api_key = c.key;
    provider_.reasoning_effort = c.effort;
    provider_.temperature = 0.0;
    provider_.top_p = 0.5;
    provider_.max_tokens = 16;
    auto out = correct();
    ASSERT_TRUE(out.has_value()) << out.error().message();
  }
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r.path, "/v1/chat/completions");
    if (*cases[i].key != '\0') {
      EXPECT_EQ(r.headers.get("authorization"), "Bearer " + std::string(cases[i].key));
    }
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    EXPECT_FALSE(r.headers.contains("accept") && r.headers.get("accept") == "text/event-stream");
    const std::string thinking = cases[i].thinking ? "true" : "false";
    const std::string type = cases[i].thinking ? "enabled" : "disabled";
    EXPECT_EQ(r.body, R"({"chat_template_kwargs":{"enable_thinking":)" + thinking +
                          R"(},"max_tokens":16,"messages":[{"content":"SYSTEM-PROMPT-TEXT","role":"system"},)"
                          R"({"content":"USER-PROMPT-TEXT","role":"user"}],"model":"test-model",)"
                          R"("temperature":0.0,"thinking":{"type":")" +
                          type + R"("},"top_p":0.5})")
        << cases[i].effort;
  }
}

TEST_F(OpenAiProviderTest, EmptyKeyStillSendsTheBearerWordAndABlank) {
  RawCapture peer(reply_body("ok"));
  provider_.base_url = peer.url() + "/";
  provider_.api_key = "";
  auto out = correct();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const std::string& wire = peer.bytes();
  EXPECT_TRUE(wire.starts_with("POST /chat/completions HTTP/1.1\r\n")) << wire;
  EXPECT_NE(wire.find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << wire;
}

TEST_F(OpenAiProviderTest, StreamingRequestAddsStreamKeysAndAcceptHeader) {
  server_.on("POST", "/v1/chat/completions", quorix_test::sse_route({chunk("hi"), "[DONE]"}));
  auto out = stream();
  ASSERT_TRUE(out.result.has_value()) << out.result.error().message();
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.get("accept"), "text/event-stream");
  EXPECT_EQ(requests[0].headers.get("authorization"), std::string("Bearer ") + kSecretKey);
  const std::string& body = requests[0].body;
  EXPECT_NE(body.find(R"("model":"test-model","stream":true,"stream_options":{"include_usage":true},)"
                      R"("temperature":0.0,"thinking":{"type":"disabled"})"),
            std::string::npos)
      << body;
}

TEST_F(OpenAiProviderTest, AnswersBecomeTrimmedTextOrTheirExactError) {
  struct Case {
    const char* name;
    FakeRoute route;
    std::optional<std::string> text;  // the reply, or else `error`
    std::string error;
  };
  const Case cases[] = {
      {"padded", json_route(200, reply_body(" word \n")), "word", ""},
      {"unicode blanks", json_route(200, reply_body("\u3000\u00a0word\u2003")), "word", ""},
      {"empty", json_route(200, reply_body("")), "", ""},
      {"null content", json_route(200, reply_body(nullptr)), std::nullopt,
       R"(LLM correction failed: missing choices[0].message.content; raw message: {"content":null,"role":"assistant"})"},
      {"parts content", json_route(200, reply_body(json::array({"a"}))), std::nullopt,
       R"(LLM correction failed: missing choices[0].message.content; raw message: {"content":["a"],"role":"assistant"})"},
      {"no choices", json_route(200, R"({"id":"x"})"), std::nullopt,
       "LLM correction failed: missing choices[0].message"},
      {"empty choices", json_route(200, R"({"choices":[]})"), std::nullopt,
       "LLM correction failed: missing choices[0].message"},
      {"choice without message", json_route(200, R"({"choices":[{"delta":{}}]})"), std::nullopt,
       "LLM correction failed: missing choices[0].message"},
      {"rejected key", json_route(401, R"({"error":"bad key"})"), std::nullopt,
       R"(LLM correction failed: HTTP 401 Unauthorized: {"error":"bad key"})"},
  };
  for (const auto& c : cases) {
    server_.on("POST", "/v1/chat/completions", c.route);
    auto out = correct();
    if (c.text) {
      ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
      EXPECT_EQ(*out, *c.text) << c.name;
    } else {
      ASSERT_FALSE(out.has_value()) << c.name;
      EXPECT_EQ(out.error().kind(), QuorixError::Kind::LlmFailed) << c.name;
      EXPECT_EQ(out.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(OpenAiProviderTest, BodiesThatFailToArriveOrParse) {
  FakeRoute unreadable_500 = json_route(500, R"({"error":"this part never arrives whole"})");
  unreadable_500.fault = Fault::close_mid_body;
  server_.on("POST", "/v1/chat/completions", unreadable_500);
  auto out = correct();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "LLM correction failed: HTTP 500 Internal Server Error: ");

  server_.on("POST", "/v1/chat/completions", json_route(200, "{not json"));
  out = correct();
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().detail().starts_with("parse response: ")) << out.error().detail();

  FakeRoute cut_200 = json_route(200, reply_body("never whole"));
  cut_200.fault = Fault::close_mid_body;
  server_.on("POST", "/v1/chat/completions", cut_200);
  out = correct();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), QuorixError::Kind::LlmFailed);
  EXPECT_TRUE(out.error().detail().starts_with("parse response: ")) << out.error().detail();
}

TEST_F(OpenAiProviderTest, TimeLimitBeforeTheAnswerIsATimeoutDuringTheBodyAParseFailure) {
  provider_.timeout_ms = 300;
  FakeRoute silent = json_route(200, reply_body("late"));
  silent.fault = Fault::stall_before_headers;
  server_.on("POST", "/v1/chat/completions", silent);
  auto out = correct();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), QuorixError::llm_timeout());
  const std::string warning = line_with("remote LLM timeout after ");
  EXPECT_NE(warning.find(" WARN "), std::string::npos) << warning;
  EXPECT_EQ(shape(message_of(warning)), "remote LLM timeout after #ms (body=#B, limit=#ms)");
  EXPECT_TRUE(warning.ends_with("limit=300ms)")) << warning;

  FakeRoute stalls = json_route(200, reply_body("half of it"));
  stalls.fault = Fault::stall_mid_body;
  server_.on("POST", "/v1/chat/completions", stalls);
  out = correct();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), QuorixError::Kind::LlmFailed);
  EXPECT_TRUE(out.error().detail().starts_with("parse response: ")) << out.error().detail();
}

TEST_F(OpenAiProviderTest, UnreachableServiceIsATransportFailureWithTheClientText) {
  std::string dead_url;
  {
    FakeHttpServer gone;
    dead_url = gone.url("/v1");
  }
  provider_.base_url = dead_url;
  auto out = correct();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), QuorixError::Kind::LlmFailed);
  EXPECT_FALSE(out.error().detail().empty());
  const std::string warning = line_with("remote LLM transport error after ");
  EXPECT_NE(warning.find("B): " + out.error().detail()), std::string::npos) << warning;

  provider_.base_url = "";
  out = correct();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), QuorixError::Kind::LlmFailed);
}

TEST_F(OpenAiProviderTest, SuccessLineCountsUsageAndCharactersButNoText) {
  const json usage = {{"prompt_tokens", 12},
                      {"completion_tokens", 3},
                      {"prompt_tokens_details", {{"cached_tokens", 8}}},
                      {"completion_tokens_details", {{"reasoning_tokens", -1}}}};
  server_.on("POST", "/v1/chat/completions", json_route(200, reply_body("REPLY-TEXT \u00e9\u4e2d", usage)));
  ASSERT_TRUE(correct().has_value());
  std::string ok = line_with("remote LLM ok in ");
  EXPECT_NE(ok.find(" INFO "), std::string::npos) << ok;
  EXPECT_EQ(shape(message_of(ok)),
            "remote LLM ok in #ms body=#B prompt_tok=# cached=# comp_tok=# reasoning_tok=# out_chars=#");
  EXPECT_TRUE(ok.ends_with(" prompt_tok=12 cached=8 comp_tok=3 reasoning_tok=0 out_chars=13")) << ok;

  {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  server_.on("POST", "/v1/chat/completions", json_route(200, reply_body("x")));
  ASSERT_TRUE(correct().has_value());
  ok = line_with("remote LLM ok in ");
  EXPECT_NE(ok.find("prompt_tok=0 cached=0 comp_tok=0 reasoning_tok=0 out_chars=1"), std::string::npos) << ok;
  expect_log_free_of({kSecretKey, kSystem, kUser, "REPLY-TEXT"});
}

TEST_F(OpenAiProviderTest, StreamHandsOnEachDeltaOnceAndKeepsTheLastUsage) {
  const std::string usage_early =
      R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":1}}})";
  const std::string usage_last =
      R"({"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":5,"completion_tokens_details":{"reasoning_tokens":2}}})";
  FakeRoute route;
  route.headers.add("Content-Type", "text/event-stream");
  route.chunks = {
      // An event split over two chunks, its blank line arriving with the second.
      "data: " + chunk(" Hel"),
      "\n",
      "\n",
      // Two events in one chunk, the second written with CRLF line ends.
      "data: " + chunk("lo") + "\n\ndata: " + chunk(",") + "\r\n\r\n",
      // Comments, other fields, an empty delta, a line that is not JSON, two data lines.
      ": keep-alive\n\nevent: message\nid: 7\ndata: " + chunk("") + "\ndata: {oops\n\n",
      "data:" + chunk(" wor") + "\ndata: \t" + chunk("ld") + " \n\n",
      "data: " + usage_early + "\n\n",
      "data: [DONE]\n\n",
      // Lines after [DONE] still count.
      "data: " + chunk("! ") + "\n\n",
      "data: " + usage_last + "\n\n",
      // An unfinished event at the end is dropped.
      "data: " + chunk("LOST"),
  };
  server_.on("POST", "/v1/chat/completions", route);
  auto out = stream();
  ASSERT_TRUE(out.result.has_value()) << out.result.error().message();
  EXPECT_EQ(out.deltas, (std::vector<std::string>{" Hel", "lo", ",", " wor", "ld", "! "}));
  EXPECT_EQ(*out.result, "Hello, world!");
  const std::string ok = line_with("remote LLM (stream) ok");
  EXPECT_EQ(shape(message_of(ok)),
            "remote LLM (stream) ok total=#ms ttfb=#ms ftt=#ms body=#B prompt_tok=# cached=# comp_tok=# "
            "reasoning_tok=# out_chars=# done_seen=true");
  EXPECT_TRUE(ok.ends_with(" prompt_tok=11 cached=1 comp_tok=5 reasoning_tok=2 out_chars=13 done_seen=true"))
      << ok;
  expect_log_free_of({kSecretKey, kSystem, kUser, "Hello"});
}

TEST_F(OpenAiProviderTest, StreamWithoutContentIsEmptyAndFtZero) {
  FakeRoute route;
  route.headers.add("Content-Type", "text/event-stream");
  route.chunks = {"data: " + chunk("") + "\n\n", "data: " + chunk("never cut") + "\r\n"};
  server_.on("POST", "/v1/chat/completions", route);
  auto out = stream();
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(*out.result, "");
  EXPECT_TRUE(out.deltas.empty());
  EXPECT_NE(line_with("remote LLM (stream) ok").find(" ftt=0ms "), std::string::npos);
  EXPECT_NE(line_with("remote LLM (stream) ok").find(" done_seen=false"), std::string::npos);
}

TEST_F(OpenAiProviderTest, StreamFailures) {
  // An error status quotes its body after the time to first byte.
  server_.on("POST", "/v1/chat/completions", json_route(429, "slow down"));
  auto out = stream();
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(shape(out.result.error().message()),
            "LLM correction failed: HTTP # Too Many Requests ttfb=#ms: slow down");

  FakeRoute unreadable = json_route(503, "gone half way");
  unreadable.fault = Fault::close_mid_body;
  server_.on("POST", "/v1/chat/completions", unreadable);
  out = stream();
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(shape(out.result.error().message()),
            "LLM correction failed: HTTP # Service Unavailable ttfb=#ms: ");

  // No answer within the limit.
  provider_.timeout_ms = 300;
  FakeRoute silent = quorix_test::sse_route({chunk("late")});
  silent.fault = Fault::stall_before_headers;
  server_.on("POST", "/v1/chat/completions", silent);
  out = stream();
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error(), QuorixError::llm_timeout());
  EXPECT_NE(line_with("remote LLM (stream) timeout ttfb=>").find("limit=300ms)"), std::string::npos);

  // The limit covers the whole stream: content that arrived stays delivered, the call fails.
  FakeRoute stalls = quorix_test::sse_route({chunk("first"), chunk("second")});
  stalls.fault = Fault::stall_mid_body;
  server_.on("POST", "/v1/chat/completions", stalls);
  out = stream();
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error().kind(), QuorixError::Kind::LlmFailed);
  EXPECT_TRUE(out.result.error().detail().starts_with("stream read: ")) << out.result.error().detail();
  EXPECT_EQ(out.deltas, std::vector<std::string>{"first"});
}

}  // namespace
