#pragma once
// One recognition session, whichever recogniser serves it: the cloud relay client or the
// on-device recogniser. The dictation worker creates the provider its route names and drives
// it in this order: connect once, send_audio any number of times, finish_input once, close
// last (also after any failure, and as often as wanted).
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/errors/errors.hpp"

namespace quorix_core::asr {

// The settings of one recognition session, built at dictation start.
struct AsrConfig {
  // The relay's base address exactly as the backend configuration gives it; empty when none.
  std::string endpoint;
  // The real-time service token sent as the bearer token; empty when none. Secret: log its
  // length only.
  std::string auth_token;
  // "en", "zh", "ja", "ko", or empty for automatic detection (only the on-device recogniser
  // reads it).
  std::string language;
  // How long the worker waits for the final result once the input ended.
  std::uint64_t timeout_ms = 10000;
  // Sample rate of the PCM handed to send_audio.
  std::uint32_t sample_rate = 16000;
  bool operator==(const AsrConfig&) const = default;
};

using AsrResult = std::expected<void, QuorixError>;

class AsrProvider {
 public:
  virtual ~AsrProvider() = default;
  // Prepares the session (opens the relay connection, or checks and loads the model).
  virtual boost::asio::awaitable<AsrResult> connect(const AsrConfig& config) = 0;
  // Little-endian signed 16-bit mono samples at the configured rate.
  virtual boost::asio::awaitable<AsrResult> send_audio(std::span<const std::uint8_t> pcm) = 0;
  // No more audio follows.
  virtual boost::asio::awaitable<AsrResult> finish_input() = 0;
  // Ends the session; never fails, in any state.
  virtual boost::asio::awaitable<void> close() = 0;
};

}  // namespace quorix_core::asr
