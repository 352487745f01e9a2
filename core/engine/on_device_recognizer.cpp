#include "core/engine/on_device_recognizer.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorix_core::session {

using boost::asio::awaitable;

awaitable<asr::AsrResult> OnDeviceRecognizer::connect(const asr::AsrConfig& config) {
  co_return co_await provider_.connect(config);
}

awaitable<asr::AsrResult> OnDeviceRecognizer::send_audio(std::span<const std::uint8_t> pcm) {
  co_return co_await provider_.send_audio(pcm);
}

awaitable<asr::AsrResult> OnDeviceRecognizer::finish_input() { co_return co_await provider_.finish_input(); }

std::optional<AsrEventResult> OnDeviceRecognizer::try_next_event() {
  if (auto text = provider_.take_result()) {
    if (text->empty()) return AsrEvent::closed();
    return AsrEvent::final_segment(std::move(*text));
  }
  if (provider_.closed()) return AsrEvent::closed();
  return std::nullopt;
}

awaitable<std::optional<AsrEventResult>> OnDeviceRecognizer::next_event_for(
    std::chrono::steady_clock::duration limit) {
  if (auto event = try_next_event()) co_return event;
  // Only this recogniser's owner can produce a result, and it is the one waiting here: nothing
  // can arrive before the limit.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return try_next_event();
}

awaitable<AsrEventResult> OnDeviceRecognizer::next_event() {
  for (;;) {
    auto event = co_await next_event_for(std::chrono::hours(1));
    if (event) co_return std::move(*event);
  }
}

awaitable<void> OnDeviceRecognizer::close() { co_await provider_.close(); }

void register_on_device_recognizer() {
  set_on_device_recognizer_factory([] { return std::make_unique<OnDeviceRecognizer>(); });
}

}  // namespace quorix_core::session
