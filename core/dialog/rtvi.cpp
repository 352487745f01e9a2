// g++ 12 reports Asio's own frame allocator as a mismatched new/delete once a coroutine frame
// holds a large record; Asio allocates and frees the frames with the matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/dialog/rtvi.hpp"

#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "core/net/websocket_error_text.hpp"
#include "core/runtime/logging.hpp"
#include "core/serde/debug.hpp"

namespace quorix_core::dialog {

namespace log = runtime::log;
using boost::asio::awaitable;
using nlohmann::json;
using Sent = std::expected<void, QuorixError>;

namespace {

constexpr std::string_view kRtviLog = "quorix_core::dialog::rtvi";
// The foundation's words for a peer that went away without a close frame: the session is over,
// the same as after a close frame.
constexpr std::string_view kEndWithoutCloseFrame = "connection closed without a close frame";

QuorixError connection_error(std::string text) { return QuorixError::dialog_connection(std::move(text)); }
QuorixError protocol_error(std::string text) { return QuorixError::dialog_protocol(std::move(text)); }

// Serialises one envelope; invalid UTF-8 in a caller's text is the one way this fails.
std::expected<std::string, QuorixError> envelope(std::string_view type, json data) {
  json message = {{"label", "rtvi-ai"}, {"type", type}, {"data", std::move(data)}};
  try {
    return message.dump();
  } catch (const json::exception& e) {
    return std::unexpected(protocol_error(fmt::format("serialize {}: {}", type, e.what())));
  }
}

}  // namespace

std::expected<std::string, QuorixError> build_dialog_url(std::string_view endpoint, std::string_view codec) {
  auto parsed = boost::urls::parse_uri(endpoint);
  if (!parsed)
    return std::unexpected(connection_error(
        fmt::format("invalid dialog endpoint {}: {}", serde::debug_str(endpoint), parsed.error().message())));
  boost::urls::url url(*parsed);
  switch (url.scheme_id()) {
    case boost::urls::scheme::ws:
    case boost::urls::scheme::wss:
      url.set_scheme_id(url.scheme_id());  // a scheme written in capitals comes out in lower case
      break;
    case boost::urls::scheme::http:
      url.set_scheme_id(boost::urls::scheme::ws);
      break;
    case boost::urls::scheme::https:
      url.set_scheme_id(boost::urls::scheme::wss);
      break;
    default:
      return std::unexpected(
          connection_error(fmt::format("unsupported dialog scheme {} for endpoint {}",
                                       serde::debug_str(url.scheme()), serde::debug_str(endpoint))));
  }
  if (url.encoded_path().empty() || url.encoded_path() == "/") url.set_encoded_path("/ws");
  url.params().append({"codec", codec});
  return std::string(url.buffer());
}

std::expected<std::string, QuorixError> client_ready_message(const DialogConfig& config) {
  json data = {{"version", "1.0.0"},
               {"role", config.role},
               {"greeting", config.greeting},
               {"timezone", config.timezone ? json(*config.timezone) : json(nullptr)},
               {"mode", config.mode}};
  if (!config.tools.empty()) data["tools"] = config.tools;
  if (config.platform) data["platform"] = *config.platform;
  if (config.recovered_context && !config.recovered_context->empty())
    data["recovered_context"] = *config.recovered_context;
  return envelope("client-ready", std::move(data));
}

RtviClient::RtviClient(DialogConfig config, DialogLimits limits)
    : config_(std::move(config)), limits_(std::move(limits)) {}

RtviClient::~RtviClient() = default;

awaitable<Sent> RtviClient::connect() {
  auto url_text = build_dialog_url(config_.endpoint, config_.codec);
  if (!url_text) co_return std::unexpected(std::move(url_text.error()));
  if (!config_.auth_token)
    co_return std::unexpected(connection_error("auth_token required but not provided"));

  // The token is the user's credential for every real-time service: it never crosses a
  // network unencrypted.
  if (auto parsed = boost::urls::parse_uri(*url_text);
      parsed && parsed->scheme_id() == boost::urls::scheme::ws) {
    const std::string host(parsed->host_address());
    if (!net::is_loopback_host(host))
      co_return std::unexpected(connection_error("unencrypted endpoint refused"));
  }
  auto ws = co_await net::connect_with_bearer(*url_text, *config_.auth_token, limits_.connect,
                                              limits_.extra_ca_file);
  if (!ws) {
    using Reason = net::BearerConnectFailure::Reason;
    switch (ws.error().reason) {
      case Reason::InvalidUrl:
        co_return std::unexpected(connection_error("invalid URL: " + ws.error().detail));
      case Reason::InvalidToken:
        co_return std::unexpected(connection_error("invalid auth token"));
      case Reason::Timeout:
        co_return std::unexpected(connection_error("connection timed out"));
      case Reason::Other:
        co_return std::unexpected(connection_error(ws.error().detail));
    }
  }
  log::info(kRtviLog, "dialog connected");
  socket_.emplace(std::move(*ws));

  auto ready = client_ready_message(config_);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  if (auto sent = co_await send_text_raw(std::move(*ready)); !sent) co_return sent;

  bool timed_out = false;
  auto first = co_await next_event_within(limits_.bot_ready, &timed_out);
  if (timed_out) co_return std::unexpected(connection_error("bot-ready timed out"));
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (std::holds_alternative<events::Config>(*first)) co_return Sent{};
  // Reporting a connection the service has already given up on would only move the failure
  // to the session's first read.
  if (auto* err = std::get_if<events::Error>(&*first); err && err->stage == "fatal")
    co_return std::unexpected(connection_error("dialog failed before bot-ready: " + err->message));
  if (std::holds_alternative<events::SessionFinished>(*first))
    co_return std::unexpected(connection_error("dialog ended before bot-ready"));
  log::warn(kRtviLog, "dialog: expected bot-ready, got {}", describe(*first));
  co_return Sent{};
}

awaitable<Sent> RtviClient::send_text_raw(std::string text) {
  if (!socket_) co_return std::unexpected(connection_error("not connected"));
  auto sent = co_await socket_->send_text(std::move(text));
  if (!sent) co_return std::unexpected(connection_error("send text: " + sent.error().message));
  co_return Sent{};
}

awaitable<Sent> RtviClient::send_envelope(std::string_view type, json data) {
  auto text = envelope(type, std::move(data));
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return co_await send_text_raw(std::move(*text));
}

awaitable<Sent> RtviClient::send_text(std::string content, bool audio_response) {
  json data = {{"content", std::move(content)},
               {"options", {{"run_immediately", true}, {"audio_response", audio_response}}}};
  co_return co_await send_envelope("send-text", std::move(data));
}

awaitable<Sent> RtviClient::interrupt() { co_return co_await send_envelope("interrupt", nullptr); }

awaitable<Sent> RtviClient::inject_context(std::string content, std::string role, bool trigger_llm,
                                           bool interrupt, bool audio_response) {
  json data = {{"content", std::move(content)},
               {"role", std::move(role)},
               {"trigger_llm", trigger_llm},
               {"interrupt", interrupt},
               {"audio_response", audio_response}};
  co_return co_await send_envelope("inject-context", std::move(data));
}

awaitable<Sent> RtviClient::send_tool_result(std::string tool_call_id, std::string function_name,
                                             json arguments, json result) {
  json data = {{"function_name", std::move(function_name)},
               {"tool_call_id", std::move(tool_call_id)},
               {"arguments", std::move(arguments)},
               {"result", std::move(result)}};
  co_return co_await send_envelope("llm-function-call-result", std::move(data));
}

awaitable<Sent> RtviClient::send_audio(std::span<const std::uint8_t> pcm) {
  if (!socket_) co_return std::unexpected(connection_error("not connected"));
  if (config_.codec != "opus") {
    auto sent = co_await socket_->send_binary(pcm);
    if (!sent) co_return std::unexpected(connection_error("send audio: " + sent.error().message));
    co_return Sent{};
  }
  const std::uint32_t rate = config_.input_sample_rate;
  if (!codec::is_uplink_opus_rate(rate))
    co_return std::unexpected(protocol_error(fmt::format("unsupported opus input sample rate: {}", rate)));
  if (!encoder_) {
    auto encoder = codec::OpusFrameEncoder::create(rate, codec::OpusApplication::Voip);
    if (!encoder) co_return std::unexpected(protocol_error("opus encoder init: " + encoder.error()));
    encoder_.emplace(std::move(*encoder));
  }
  auto packets = encoder_->push(pcm);
  if (!packets) co_return std::unexpected(protocol_error("opus encode: " + packets.error()));
  for (auto& packet : *packets) {
    if (!socket_) co_return std::unexpected(connection_error("not connected"));
    auto sent = co_await socket_->send_binary(std::move(packet));
    if (!sent) co_return std::unexpected(connection_error("send audio: " + sent.error().message));
  }
  co_return Sent{};
}

awaitable<std::expected<DialogEvent, QuorixError>> RtviClient::next_event_within(
    std::chrono::steady_clock::duration limit, bool* timed_out) {
  if (!socket_) co_return std::unexpected(connection_error("not connected"));
  auto frame = co_await socket_->next_for(limit);
  if (!frame) {
    *timed_out = true;
    co_return events::SessionFinished{};
  }
  co_return event_from_frame(*frame);
}

std::expected<DialogEvent, QuorixError> RtviClient::event_from_frame(const net::WsEvent& frame) {
  if (auto* t = std::get_if<net::WsText>(&frame)) return parse_text_event(t->text);
  if (auto* b = std::get_if<net::WsBinary>(&frame)) return parse_binary_audio(b->bytes);
  if (std::holds_alternative<net::WsClosed>(frame)) return events::SessionFinished{};
  const auto& err = std::get<net::WsError>(frame);
  if (err.message == kEndWithoutCloseFrame) return events::SessionFinished{};
  return std::unexpected(connection_error(err.message));
}

awaitable<std::expected<DialogEvent, QuorixError>> RtviClient::next_event() {
  bool timed_out = false;
  auto event = co_await next_event_within(limits_.idle, &timed_out);
  if (timed_out) co_return read_idle_event();
  co_return event;
}

runtime::NotifierLink RtviClient::forward_readable(std::shared_ptr<runtime::Notifier> target) {
  if (!socket_) return {};
  return socket_->forward_readable(std::move(target));
}

std::optional<std::expected<DialogEvent, QuorixError>> RtviClient::try_next_event() {
  if (!socket_)
    return std::expected<DialogEvent, QuorixError>(std::unexpected(connection_error("not connected")));
  auto frame = socket_->try_next();
  if (!frame) return std::nullopt;
  return event_from_frame(*frame);
}

DialogEvent RtviClient::read_idle_event() const {
  log::info(kRtviLog, "dialog: read idle for {}s, treating as session finished",
            std::chrono::duration_cast<std::chrono::seconds>(limits_.idle).count());
  return events::SessionFinished{};
}

std::expected<DialogEvent, QuorixError> RtviClient::parse_binary_audio(std::span<const std::uint8_t> bytes) {
  if (config_.codec == "opus") {
    if (!decoder_) {
      auto decoder = codec::OpusSpeechDecoder::create();
      if (!decoder) return std::unexpected(protocol_error("opus decoder init: " + decoder.error()));
      decoder_.emplace(std::move(*decoder));
    }
    auto pcm = decoder_->decode_to_24k(bytes);
    if (!pcm) return std::unexpected(protocol_error("opus decode: " + pcm.error()));
    return events::TtsAudio{std::move(*pcm)};
  }
  if (bytes.size() < 4) return std::unexpected(protocol_error("audio frame too short"));
  return events::TtsAudio{std::vector<std::uint8_t>(bytes.begin() + 4, bytes.end())};
}

awaitable<void> RtviClient::close() {
  std::optional<net::WebSocketClient> socket = std::exchange(socket_, std::nullopt);
  if (socket) co_await socket->close();
}

}  // namespace quorix_core::dialog
