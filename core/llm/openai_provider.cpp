#include "core/llm/openai_provider.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/net/sse.hpp"
#include "core/runtime/logging.hpp"
#include "core/serde/json_tree.hpp"
#include "core/serde/json_write.hpp"
#include "core/serde/serde.hpp"
#include "core/text/unicode.hpp"
#include "core/text/utf8.hpp"

namespace quorix_core::llm {

namespace log = runtime::log;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

constexpr std::string_view kOpenaiProviderLog = "quorix_core::llm::openai_provider";
// Longer than any sensible limit, short enough for every clock type underneath.
constexpr std::uint64_t kLongestLimitMs = std::uint64_t{1} << 40;

std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The four counters of a "usage" object that the log lines report.
struct Usage {
  std::uint64_t prompt = 0;
  std::uint64_t cached = 0;
  std::uint64_t completion = 0;
  std::uint64_t reasoning = 0;
};

// A counter counts only when it is present and a non-negative integer.
std::optional<std::uint64_t> counter(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Overwrites the counters the usage object carries; the others keep their values.
void read_usage(const json& usage, Usage& out) {
  if (auto v = counter(usage, "prompt_tokens")) out.prompt = *v;
  if (auto v = counter(usage, "completion_tokens")) out.completion = *v;
  if (const json* details = member(usage, "prompt_tokens_details")) {
    if (auto v = counter(*details, "cached_tokens")) out.cached = *v;
  }
  if (const json* details = member(usage, "completion_tokens_details")) {
    if (auto v = counter(*details, "reasoning_tokens")) out.reasoning = *v;
  }
}

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

// The request both calls send; the body is serialised once and its size kept for the logs.
struct Prepared {
  net::HttpRequest request;
  std::size_t body_size = 0;
};

Prepared prepare(const OpenAiCompatibleProvider& p, const CorrectionRequest& r, bool stream) {
  Prepared out;
  out.request.method = "POST";
  out.request.url = chat_completions_url(p.base_url);
  out.request.headers.add("Authorization", "Bearer " + p.api_key);
  out.request.headers.add("Content-Type", "application/json");
  if (stream) out.request.headers.add("Accept", "text/event-stream");
  out.request.body = serde::dump_json(chat_completions_body(p, r, stream));
  out.body_size = out.request.body.size();
  const std::chrono::milliseconds limit(static_cast<std::int64_t>(std::min(p.timeout_ms, kLongestLimitMs)));
  out.request.timeout = limit;
  // The total limit alone decides; without one the client's idle limit still ends a dead peer.
  if (limit.count() > 0) out.request.idle_timeout = limit;
  return out;
}

std::string http_status_failure(int status, std::string_view middle, std::string_view body) {
  return "HTTP " + net::status_text(status) + std::string(middle) + ": " + std::string(body);
}

}  // namespace

std::string chat_completions_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + "/chat/completions";
}

bool thinking_enabled(std::string_view reasoning_effort) {
  return !(reasoning_effort.empty() || reasoning_effort == "minimal");
}

json chat_completions_body(const OpenAiCompatibleProvider& p, const CorrectionRequest& r, bool stream) {
  const bool thinking = thinking_enabled(p.reasoning_effort);
  json body = json::object();
  body["model"] = p.model;
  body["temperature"] = p.temperature;
  body["top_p"] = p.top_p;
  body["max_tokens"] = p.max_tokens;
  body["messages"] = json::array({
      json{{"role", "system"}, {"content", r.system_prompt}},
      json{{"role", "user"}, {"content", r.user_prompt}},
  });
  body["thinking"] = json{{"type", thinking ? "enabled" : "disabled"}};
  body["chat_template_kwargs"] = json{{"enable_thinking", thinking}};
  if (stream) {
    body["stream"] = true;
    body["stream_options"] = json{{"include_usage", true}};
  }
  return body;
}

awaitable<LlmResult> OpenAiCompatibleProvider::correct(const CorrectionRequest& request) const {
  const auto start = Clock::now();
  Prepared prepared = prepare(*this, request, /*stream=*/false);
  const std::size_t body_size = prepared.body_size;
  net::HttpClient http = client;
  auto answer = co_await http.request(std::move(prepared.request));

  if (!answer) {
    const net::HttpError& e = answer.error();
    if (e.status == 0) {
      if (e.kind == net::HttpErrorKind::timeout) {
        log::warn(kOpenaiProviderLog, "remote LLM timeout after {}ms (body={}B, limit={}ms)",
                  elapsed_ms(start), body_size, timeout_ms);
        co_return std::unexpected(QuorixError::llm_timeout());
      }
      log::warn(kOpenaiProviderLog, "remote LLM transport error after {}ms (body={}B): {}", elapsed_ms(start),
                body_size, e.message);
      co_return std::unexpected(QuorixError::llm_failed(e.message));
    }
    // The head arrived and the body did not: an error status reads as one with an empty body,
    // a success as a reply that cannot be parsed.
    if (e.status < 200 || e.status > 299) {
      co_return std::unexpected(QuorixError::llm_failed(http_status_failure(e.status, "", "")));
    }
    co_return std::unexpected(QuorixError::llm_failed("parse response: " + e.message));
  }

  const net::HttpResponse& response = *answer;
  if (!response.ok()) {
    co_return std::unexpected(QuorixError::llm_failed(
        http_status_failure(response.status, "", text::from_utf8_lossy(response.body))));
  }
  auto parsed = serde::parse_json(response.body);
  if (!parsed) {
    co_return std::unexpected(QuorixError::llm_failed("parse response: " + parsed.error().message()));
  }
  const json& root = *parsed;
  const json* choices = member(root, "choices");
  const json* message = nullptr;
  if (choices != nullptr && choices->is_array() && !choices->empty()) {
    message = member((*choices)[0], "message");
  }
  if (message == nullptr) co_return std::unexpected(QuorixError::llm_failed("missing choices[0].message"));
  const json* content = member(*message, "content");
  if (content == nullptr || !content->is_string()) {
    co_return std::unexpected(QuorixError::llm_failed("missing choices[0].message.content; raw message: " +
                                                      serde::dump_json(*message)));
  }
  std::string result = trimmed(content->get_ref<const std::string&>());

  Usage usage;
  if (const json* u = member(root, "usage")) read_usage(*u, usage);
  log::info(kOpenaiProviderLog,
            "remote LLM ok in {}ms body={}B prompt_tok={} cached={} comp_tok={} reasoning_tok={} "
            "out_chars={}",
            elapsed_ms(start), body_size, usage.prompt, usage.cached, usage.completion, usage.reasoning,
            text::count_code_points(result));
  co_return result;
}

awaitable<LlmResult> OpenAiCompatibleProvider::stream_completion(const CorrectionRequest& request,
                                                                 const DeltaSink& on_delta) const {
  const auto start = Clock::now();
  Prepared prepared = prepare(*this, request, /*stream=*/true);
  const std::size_t body_size = prepared.body_size;
  net::HttpClient http = client;
  auto opened = co_await http.open(std::move(prepared.request));

  if (!opened) {
    const net::HttpError& e = opened.error();
    if (e.kind == net::HttpErrorKind::timeout) {
      log::warn(kOpenaiProviderLog, "remote LLM (stream) timeout ttfb=>{}ms (body={}B, limit={}ms)",
                elapsed_ms(start), body_size, timeout_ms);
      co_return std::unexpected(QuorixError::llm_timeout());
    }
    log::warn(kOpenaiProviderLog, "remote LLM (stream) transport error after {}ms (body={}B): {}",
              elapsed_ms(start), body_size, e.message);
    co_return std::unexpected(QuorixError::llm_failed(e.message));
  }
  net::HttpStream& stream = *opened;
  const std::uint64_t ttfb = elapsed_ms(start);

  if (stream.status() < 200 || stream.status() > 299) {
    auto body = co_await stream.read_all();
    const std::string text = body ? text::from_utf8_lossy(*body) : std::string();
    co_return std::unexpected(QuorixError::llm_failed(
        http_status_failure(stream.status(), " ttfb=" + std::to_string(ttfb) + "ms", text)));
  }

  std::string reply;
  Usage usage;
  bool done_seen = false;
  std::optional<Clock::time_point> first_token;

  // Every data line carries one chunk of its own; a line that is not JSON is skipped.
  const net::SseParser::Sink on_event = [&](net::SseEvent&& event) {
    for (const std::string& line : event.data_lines) {
      std::string_view payload = line;
      while (!payload.empty() &&
             (payload.front() == ' ' || payload.front() == '\t' || payload.front() == '\r')) {
        payload.remove_prefix(1);
      }
      while (!payload.empty() &&
             (payload.back() == ' ' || payload.back() == '\t' || payload.back() == '\r')) {
        payload.remove_suffix(1);
      }
      if (payload == "[DONE]") {
        done_seen = true;
        continue;
      }
      const auto parsed_chunk = serde::parse_json_tree(payload);
      if (!parsed_chunk) continue;
      const json& chunk = *parsed_chunk;
      const json* choices = member(chunk, "choices");
      if (choices != nullptr && choices->is_array() && !choices->empty()) {
        const json* delta = member((*choices)[0], "delta");
        const json* content = delta != nullptr ? member(*delta, "content") : nullptr;
        if (content != nullptr && content->is_string() && !content->get_ref<const std::string&>().empty()) {
          const std::string& piece = content->get_ref<const std::string&>();
          if (!first_token) first_token = Clock::now();
          reply += piece;
          on_delta(piece);
        }
      }
      if (const json* u = member(chunk, "usage")) read_usage(*u, usage);
    }
  };

  net::SseParser parser;
  for (;;) {
    auto piece = co_await stream.next();
    if (!piece) {
      co_return std::unexpected(QuorixError::llm_failed("stream read: " + piece.error().message));
    }
    if (!*piece) break;
    auto pushed = parser.push(**piece, on_event);
    if (!pushed) {
      co_return std::unexpected(QuorixError::llm_failed("stream read: " + pushed.error().message));
    }
  }
  // An event without its closing blank line is incomplete and dropped, like any partial chunk.

  std::string result = trimmed(reply);
  const std::uint64_t ftt =
      first_token ? static_cast<std::uint64_t>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(*first_token - start).count())
                  : 0;
  log::info(kOpenaiProviderLog,
            "remote LLM (stream) ok total={}ms ttfb={}ms ftt={}ms body={}B prompt_tok={} cached={} "
            "comp_tok={} reasoning_tok={} out_chars={} done_seen={}",
            elapsed_ms(start), ttfb, ftt, body_size, usage.prompt, usage.cached, usage.completion,
            usage.reasoning, text::count_code_points(result), done_seen);
  co_return result;
}

}  // namespace quorix_core::llm
