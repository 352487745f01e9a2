// g++ 12 reports Asio's own frame allocator as a mismatched new/delete once a coroutine frame
// holds a large record; Asio allocates and frees the frames with the matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/asr/member_relay.hpp"

#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/net/websocket_error_text.hpp"
#include "core/runtime/logging.hpp"
#include "core/serde/debug.hpp"
#include "core/text/unicode.hpp"

namespace quorix_core::asr {

namespace log = runtime::log;
using boost::asio::awaitable;
using nlohmann::json;

namespace {

constexpr std::string_view kMemberRelayLog = "quorix_core::asr::member_relay";
constexpr std::string_view kClosedText = "member_relay: ws closed";
// The foundation's words for a peer that went away without a close frame: for the relay that
// is the end of the stream like a close frame, not a transport fault.
constexpr std::string_view kEndWithoutCloseFrame = "connection closed without a close frame";

QuorixError protocol(std::string text) { return QuorixError::asr_protocol(std::move(text)); }

}  // namespace

std::expected<std::string, QuorixError> build_member_url(std::string_view endpoint) {
  std::string_view trimmed = text::trim(endpoint);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) return std::unexpected(protocol("member_relay: endpoint is empty"));

  std::string address;
  if (trimmed.starts_with("http://"))
    address = "ws://" + std::string(trimmed.substr(7));
  else if (trimmed.starts_with("https://"))
    address = "wss://" + std::string(trimmed.substr(8));
  else if (trimmed.starts_with("ws://") || trimmed.starts_with("wss://"))
    address = std::string(trimmed);
  else
    address = "wss://" + std::string(trimmed);

  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return std::unexpected(protocol("member_relay: parse url: " + parsed.error().message()));
  boost::urls::url url(*parsed);
  if (url.encoded_path().empty() || url.encoded_path() == "/") url.set_encoded_path("/v1/asr/ws");
  return std::string(url.buffer());
}

MemberRelayProvider::MemberRelayProvider(MemberRelayLimits limits) : limits_(std::move(limits)) {}

// Dropping an open socket ends the connection without a close frame (the WebSocket client's
// destructor); close() is the clean way.
MemberRelayProvider::~MemberRelayProvider() = default;

awaitable<AsrResult> MemberRelayProvider::connect(const AsrConfig& config) {
  auto url_text = build_member_url(config.endpoint);
  if (!url_text) co_return std::unexpected(std::move(url_text.error()));
  if (config.auth_token.empty())
    co_return std::unexpected(protocol("member_relay: auth token (access_key) is empty"));

  std::string host;
  bool plain = false;
  if (auto parsed = boost::urls::parse_uri(*url_text)) {
    host = std::string(parsed->host_address());
    plain = parsed->scheme() == "ws";
  }
  // The token is the user's credential for every real-time service: it never crosses a
  // network unencrypted.
  if (plain && !net::is_loopback_host(host))
    co_return std::unexpected(
        protocol(fmt::format("member_relay: refusing to send the auth token over unencrypted ws:// to {}",
                             host.empty() ? "<none>" : host)));
  log::info(kMemberRelayLog, "[ASR] MemberRelay: connecting host={} url={}", host.empty() ? "<none>" : host,
            *url_text);

  auto ws =
      co_await net::connect_with_bearer(*url_text, config.auth_token, limits_.connect, limits_.extra_ca_file);
  if (!ws) {
    using Reason = net::BearerConnectFailure::Reason;
    switch (ws.error().reason) {
      case Reason::InvalidUrl:
        co_return std::unexpected(protocol("invalid URL: " + ws.error().detail));
      case Reason::InvalidToken:
        co_return std::unexpected(protocol("invalid auth token"));
      case Reason::Timeout:
        co_return std::unexpected(protocol("member_relay: connect timed out"));
      case Reason::Other:
        co_return std::unexpected(
            protocol(fmt::format("member_relay: ws connect to {}: {}", *url_text, ws.error().detail)));
    }
  }
  log::info(kMemberRelayLog, "[ASR] MemberRelay: ws connected url={}", *url_text);
  socket_.emplace(std::move(*ws));

  auto first = co_await recv_text(limits_.ready);
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (!*first) co_return std::unexpected(protocol("member_relay: ready timed out"));

  auto ready = parse_relay_ready(**first);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  if (*ready) log::info(kMemberRelayLog, "[ASR] MemberRelay: ready (upstream provider={})", **ready);

  const std::uint32_t rate = std::max<std::uint32_t>(config.sample_rate, 16000);
  if (!codec::is_uplink_opus_rate(rate))
    co_return std::unexpected(protocol(fmt::format("member_relay: unsupported opus sample rate {}", rate)));
  auto encoder = codec::OpusFrameEncoder::create(rate, codec::OpusApplication::Audio);
  if (!encoder) co_return std::unexpected(protocol("opus encoder init: " + encoder.error()));
  encoder_.emplace(std::move(*encoder));
  co_return AsrResult{};
}

awaitable<AsrResult> MemberRelayProvider::send_audio(std::span<const std::uint8_t> pcm) {
  if (!socket_) co_return std::unexpected(protocol("member_relay: not connected"));
  if (!encoder_) co_return std::unexpected(protocol("member_relay: no encoder"));
  auto packets = encoder_->push(pcm);
  if (!packets) co_return std::unexpected(protocol("opus encode: " + packets.error()));
  for (auto& packet : *packets) {
    if (!socket_) co_return std::unexpected(protocol("member_relay: not connected"));
    auto sent = co_await socket_->send_binary(std::move(packet));
    if (!sent) co_return std::unexpected(protocol("send audio: " + sent.error().message));
  }
  co_return AsrResult{};
}

awaitable<AsrResult> MemberRelayProvider::finish_input() {
  if (!socket_) co_return std::unexpected(protocol("member_relay: not connected"));
  if (encoder_) {
    auto last = encoder_->flush_padded();
    if (!last) co_return std::unexpected(protocol("opus encode: " + last.error()));
    for (auto& packet : *last) {
      auto sent = co_await socket_->send_binary(std::move(packet));
      if (!sent) co_return std::unexpected(protocol("send audio: " + sent.error().message));
    }
  }
  auto sent = co_await socket_->send_text(R"({"type":"finalize"})");
  if (!sent) co_return std::unexpected(protocol("send finalize: " + sent.error().message));
  co_return AsrResult{};
}

awaitable<void> MemberRelayProvider::close() {
  std::optional<net::WebSocketClient> socket = std::exchange(socket_, std::nullopt);
  if (socket) co_await socket->close();
  encoder_.reset();
}

namespace {

using TextOrEnd = std::expected<std::optional<std::string>, QuorixError>;

// What one received frame means to a text reader: its text, nothing (a binary frame, skipped),
// or the end of the stream as an error.
std::optional<TextOrEnd> text_of(net::WsEvent& event) {
  if (auto* t = std::get_if<net::WsText>(&event)) return TextOrEnd{std::move(t->text)};
  if (std::holds_alternative<net::WsBinary>(event)) return std::nullopt;
  if (std::holds_alternative<net::WsClosed>(event))
    return std::unexpected(protocol(std::string(kClosedText)));
  const auto& err = std::get<net::WsError>(event);
  if (err.message == kEndWithoutCloseFrame) return std::unexpected(protocol(std::string(kClosedText)));
  return std::unexpected(protocol("member_relay: ws recv: " + err.message));
}

// The result a received text (or the end of the stream) stands for.
std::expected<RelayEvent, QuorixError> event_of(TextOrEnd text) {
  if (!text) {
    if (text.error().kind() == QuorixError::Kind::AsrProtocol && text.error().detail() == kClosedText)
      return RelayEvent{RelayEvent::Kind::Closed, {}};
    return std::unexpected(std::move(text.error()));
  }
  auto event = parse_relay_event(**text);
  if (event && (event->kind == RelayEvent::Kind::Partial || event->kind == RelayEvent::Kind::Final))
    log::debug(kMemberRelayLog, "[ASR] MemberRelay: {} text_len={}",
               event->kind == RelayEvent::Kind::Partial ? "partial" : "final", event->text.size());
  return event;
}

}  // namespace

awaitable<std::expected<std::optional<std::string>, QuorixError>> MemberRelayProvider::recv_text(
    std::chrono::steady_clock::duration limit) {
  if (!socket_) co_return std::unexpected(protocol("member_relay: not connected"));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return TextOrEnd{std::nullopt};
    auto event = co_await socket_->next_for(left);
    if (!event) co_return TextOrEnd{std::nullopt};
    if (auto text = text_of(*event)) co_return std::move(*text);
  }
}

awaitable<std::optional<std::expected<RelayEvent, QuorixError>>> MemberRelayProvider::next_event_for(
    std::chrono::steady_clock::duration limit) {
  auto text = co_await recv_text(limit);
  if (text && !*text) co_return std::nullopt;
  co_return event_of(std::move(text));
}

awaitable<std::expected<RelayEvent, QuorixError>> MemberRelayProvider::next_event() {
  auto event = co_await next_event_for(limits_.read);
  if (!event) co_return std::unexpected(protocol("member_relay: read timed out"));
  co_return std::move(*event);
}

std::optional<std::expected<RelayEvent, QuorixError>> MemberRelayProvider::try_next_event() {
  if (!socket_) return std::unexpected(protocol("member_relay: not connected"));
  for (;;) {
    auto event = socket_->try_next();
    if (!event) return std::nullopt;
    if (auto text = text_of(*event)) return event_of(std::move(*text));
  }
}

}  // namespace quorix_core::asr
