#pragma once
// The recogniser of one dictation as the worker sees it: one wrapper over the cloud relay
// client or the on-device recogniser that turns whatever the recogniser produces into
// `AsrEvent`s.
//
// The worker calls connect once, then send_audio and next_event any number of times,
// finish_input at most once, next_event again while it waits for the final result, and close
// once. A next_event may be abandoned at any moment (the worker's loop and time limits do
// that) without losing a result.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/asr/member_relay.hpp"
#include "core/asr/provider.hpp"
#include "core/asr/route.hpp"
#include "core/errors/errors.hpp"

namespace quorix_core::session {

struct AsrEvent {
  enum class Kind { Partial, Final, Error, Closed };
  Kind kind = Kind::Closed;
  // Partial/Final: the recognised text (never logged); Error: the recogniser's message.
  std::string text;

  static AsrEvent partial(std::string t) { return {Kind::Partial, std::move(t)}; }
  static AsrEvent final_segment(std::string t) { return {Kind::Final, std::move(t)}; }
  static AsrEvent error(std::string t) { return {Kind::Error, std::move(t)}; }
  static AsrEvent closed() { return {Kind::Closed, {}}; }
  bool operator==(const AsrEvent&) const = default;
};

using AsrEventResult = std::expected<AsrEvent, QuorixError>;

class DictationRecognizer {
 public:
  virtual ~DictationRecognizer() = default;
  virtual boost::asio::awaitable<asr::AsrResult> connect(const asr::AsrConfig& config) = 0;
  virtual boost::asio::awaitable<asr::AsrResult> send_audio(std::span<const std::uint8_t> pcm) = 0;
  virtual boost::asio::awaitable<asr::AsrResult> finish_input() = 0;
  virtual boost::asio::awaitable<AsrEventResult> next_event() = 0;
  // The next result within `limit`, or nullopt when it ran out. Never drops a result: one that
  // arrives after the limit stays for the next call (a select or with_timeout over next_event
  // can throw away a result that was already taken).
  virtual boost::asio::awaitable<std::optional<AsrEventResult>> next_event_for(
      std::chrono::steady_clock::duration limit) = 0;
  // A result already received, without waiting.
  virtual std::optional<AsrEventResult> try_next_event() = 0;
  virtual boost::asio::awaitable<void> close() = 0;
};

// The relay route.
class RelayRecognizer final : public DictationRecognizer {
 public:
  explicit RelayRecognizer(asr::MemberRelayLimits limits = {}) : relay_(std::move(limits)) {}
  boost::asio::awaitable<asr::AsrResult> connect(const asr::AsrConfig& config) override;
  boost::asio::awaitable<asr::AsrResult> send_audio(std::span<const std::uint8_t> pcm) override;
  boost::asio::awaitable<asr::AsrResult> finish_input() override;
  boost::asio::awaitable<AsrEventResult> next_event() override;
  boost::asio::awaitable<std::optional<AsrEventResult>> next_event_for(
      std::chrono::steady_clock::duration limit) override;
  std::optional<AsrEventResult> try_next_event() override;
  boost::asio::awaitable<void> close() override;

 private:
  asr::MemberRelayProvider relay_;
};

// Builds the on-device recogniser of a dictation. The on-device recogniser registers itself
// here; while none is registered, the on-device route fails to connect with the model check's
// error ("SenseVoice model not found in: <folder>") or, with the model present,
// "SenseVoice not initialized".
using OnDeviceRecognizerFactory = std::function<std::unique_ptr<DictationRecognizer>()>;
void set_on_device_recognizer_factory(OnDeviceRecognizerFactory factory);

// The recogniser for `route`. Never null.
std::unique_ptr<DictationRecognizer> make_recognizer(asr::DictationAsrRoute route);

}  // namespace quorix_core::session
