#pragma once
// The client side of a voice-assistant session with the cloud dialog service: one WebSocket,
// RTVI envelopes {"data", "label": "rtvi-ai", "type"} as text frames, speech both ways as
// binary frames (raw PCM, or one 20 ms Opus packet per frame).
//
// connect() announces the client with client-ready and waits for the service's bot-ready;
// next_event() turns each frame into a DialogEvent. A next_event() abandoned by the session
// loop loses nothing: the frame stays queued in the WebSocket client for the next call.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/codec/opus_frames.hpp"
#include "core/dialog/rtvi_event.hpp"
#include "core/dialog/types.hpp"
#include "core/errors/errors.hpp"
#include "core/net/websocket_client.hpp"

namespace quorix_core::dialog {

// The connection address: http → ws, https → wss, ws/wss kept, other schemes refused; an empty
// or "/" path becomes "/ws"; the pair codec=<codec> is appended to any query.
std::expected<std::string, QuorixError> build_dialog_url(std::string_view endpoint, std::string_view codec);

// The client-ready message of a connection (compact, keys sorted).
std::expected<std::string, QuorixError> client_ready_message(const DialogConfig& config);

struct DialogLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds bot_ready{std::chrono::seconds(10)};
  // Silence after which the service is taken to have ended the session.
  std::chrono::milliseconds idle{std::chrono::seconds(300)};
  std::optional<std::filesystem::path> extra_ca_file;
};

class RtviClient {
 public:
  explicit RtviClient(DialogConfig config, DialogLimits limits = {});
  RtviClient(RtviClient&&) noexcept = default;
  RtviClient& operator=(RtviClient&&) noexcept = default;
  // Dropping an open connection ends it without a close frame; close() ends it cleanly.
  ~RtviClient();

  // Opens the connection and completes the client-ready / bot-ready handshake. A first event
  // that is a fatal error or the end of the session fails the connect; any other first event
  // than bot-ready is logged (its kind only) and dropped.
  boost::asio::awaitable<std::expected<void, QuorixError>> connect();

  boost::asio::awaitable<std::expected<void, QuorixError>> send_text_raw(std::string text);
  boost::asio::awaitable<std::expected<void, QuorixError>> send_text(std::string content,
                                                                     bool audio_response);
  boost::asio::awaitable<std::expected<void, QuorixError>> interrupt();
  boost::asio::awaitable<std::expected<void, QuorixError>> inject_context(std::string content,
                                                                          std::string role, bool trigger_llm,
                                                                          bool interrupt,
                                                                          bool audio_response);
  boost::asio::awaitable<std::expected<void, QuorixError>> send_tool_result(std::string tool_call_id,
                                                                            std::string function_name,
                                                                            nlohmann::json arguments,
                                                                            nlohmann::json result);
  // Microphone PCM at input_sample_rate: one frame per call in PCM mode, one Opus packet per
  // whole 20 ms in Opus mode (the tail waits for the next call).
  boost::asio::awaitable<std::expected<void, QuorixError>> send_audio(std::span<const std::uint8_t> pcm);

  // The next event; SessionFinished at the end of the connection or after the idle limit.
  boost::asio::awaitable<std::expected<DialogEvent, QuorixError>> next_event();

  // For a task that serves this connection among other inputs without racing receives:
  // forward_readable() wakes its notifier whenever a frame (or the end) arrives, try_next_event()
  // takes the next one without waiting (nullopt: nothing queued), and once no frame arrived for
  // read_idle_limit() since its wait began, read_idle_event() is what next_event() would have
  // given (logged the same way).
  [[nodiscard]] runtime::NotifierLink forward_readable(std::shared_ptr<runtime::Notifier> target);
  std::optional<std::expected<DialogEvent, QuorixError>> try_next_event();
  std::chrono::milliseconds read_idle_limit() const { return limits_.idle; }
  DialogEvent read_idle_event() const;

  // A binary frame of the service as speech (decoded to 24 kHz in Opus mode).
  std::expected<DialogEvent, QuorixError> parse_binary_audio(std::span<const std::uint8_t> bytes);

  // Sends a close frame without status code and drops the connection; never fails.
  boost::asio::awaitable<void> close();

  const DialogConfig& config() const { return config_; }
  bool has_socket() const { return socket_.has_value(); }

 private:
  boost::asio::awaitable<std::expected<DialogEvent, QuorixError>> next_event_within(
      std::chrono::steady_clock::duration limit, bool* timed_out);
  std::expected<DialogEvent, QuorixError> event_from_frame(const net::WsEvent& frame);
  boost::asio::awaitable<std::expected<void, QuorixError>> send_envelope(std::string_view type,
                                                                         nlohmann::json data);

  DialogConfig config_;
  DialogLimits limits_;
  std::optional<net::WebSocketClient> socket_;
  std::optional<codec::OpusFrameEncoder> encoder_;
  std::optional<codec::OpusSpeechDecoder> decoder_;
};

}  // namespace quorix_core::dialog
