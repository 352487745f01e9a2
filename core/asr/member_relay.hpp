#pragma once
// The recogniser of the Member route: streams a dictation's microphone audio to the backend's
// recognition relay as 20 ms Opus packets over a WebSocket and reads back the relay's partial
// and final texts while the user speaks.
//
// Relay → client messages, one JSON object per text frame, with a string "type":
//   "ready" (first only, optional "provider"), "error" ("code", "message"),
//   "partial" / "final" ("text"), "completed".
// Client → relay: the bearer token on the upgrade, one binary frame per Opus packet,
// {"type":"finalize"} once the input ended, and a close frame without status code.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/asr/provider.hpp"
#include "core/codec/opus_frames.hpp"
#include "core/asr/relay_event.hpp"
#include "core/errors/errors.hpp"
#include "core/net/websocket_client.hpp"

namespace quorix_core::asr {

// The relay's WebSocket address from the configured base address: white space and trailing
// "/" removed; "http://" → "ws://", "https://" → "wss://", "ws://"/"wss://" kept, anything
// else gets "wss://" (case-sensitive tests); an empty or "/" path becomes "/v1/asr/ws".
std::expected<std::string, QuorixError> build_member_url(std::string_view endpoint);

struct MemberRelayLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds ready{std::chrono::seconds(10)};
  // Per relay message while the dictation reads its results.
  std::chrono::milliseconds read{std::chrono::seconds(120)};
  // Authorities trusted besides the system's for wss (a test relay's own certificate).
  std::optional<std::filesystem::path> extra_ca_file;
};

class MemberRelayProvider final : public AsrProvider {
 public:
  explicit MemberRelayProvider(MemberRelayLimits limits = {});
  ~MemberRelayProvider() override;
  MemberRelayProvider(const MemberRelayProvider&) = delete;
  MemberRelayProvider& operator=(const MemberRelayProvider&) = delete;

  boost::asio::awaitable<AsrResult> connect(const AsrConfig& config) override;
  // Sends every whole 20 ms frame at once; the tail waits for the next chunk.
  boost::asio::awaitable<AsrResult> send_audio(std::span<const std::uint8_t> pcm) override;
  // A pending tail shorter than a frame goes out first, padded with silence, so the end of
  // the last word is not cut off; then the finalize message.
  boost::asio::awaitable<AsrResult> finish_input() override;
  boost::asio::awaitable<void> close() override;

  // The next text message within `limit` (binary frames skipped; the limit keeps running);
  // nullopt when the time ran out. A frame not taken before the limit stays for the next call.
  boost::asio::awaitable<std::expected<std::optional<std::string>, QuorixError>> recv_text(
      std::chrono::steady_clock::duration limit);
  // The next result within the read limit: the relay closing the connection counts as Closed.
  boost::asio::awaitable<std::expected<RelayEvent, QuorixError>> next_event();
  // The next result within `limit`, or nullopt when it ran out; a result arriving later stays
  // for the next call.
  boost::asio::awaitable<std::optional<std::expected<RelayEvent, QuorixError>>> next_event_for(
      std::chrono::steady_clock::duration limit);
  // A result already received, without waiting.
  std::optional<std::expected<RelayEvent, QuorixError>> try_next_event();

  std::uint32_t sample_rate() const { return encoder_ ? encoder_->sample_rate() : 16000; }
  std::size_t frame_bytes() const {
    return encoder_ ? encoder_->frame_bytes() : codec::pcm_frame_bytes(16000);
  }
  std::size_t pending_bytes() const { return encoder_ ? encoder_->pending_bytes() : 0; }
  bool has_socket() const { return socket_.has_value(); }
  bool has_encoder() const { return encoder_.has_value(); }

 private:
  MemberRelayLimits limits_;
  std::optional<net::WebSocketClient> socket_;
  std::optional<codec::OpusFrameEncoder> encoder_;
};

}  // namespace quorix_core::asr
