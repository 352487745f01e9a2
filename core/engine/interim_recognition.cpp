#include "core/engine/interim_recognition.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/asr/sherpa_local/recognizer.hpp"
#include "core/runtime/runtime.hpp"

namespace quorix_core::session {

boost::asio::awaitable<void> run_interim_recognition(std::shared_ptr<InterimSamples> shared,
                                                     runtime::mpsc::Sender<std::string> texts) {
  using Clock = std::chrono::steady_clock;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  std::string last_sent;
  for (auto tick = Clock::now();; tick = std::max(tick + kInterimTick, Clock::now())) {
    timer.expires_at(tick);
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (!shared->running.load()) break;
    std::vector<float> copy;
    {
      std::lock_guard lock(shared->mutex);
      copy = shared->samples;
    }
    if (copy.size() < asr::sherpa_local::kInterimMinSamples) continue;

    std::optional<std::string> text;
    try {
      auto recognizing = runtime::blocking_pool().run(
          [samples = std::move(copy)] { return asr::sherpa_local::recognize_interim(samples); });
      text = co_await std::move(recognizing);
    } catch (...) {
      // A recognition that failed gives no interim text this tick.
    }
    if (!text || *text == last_sent) continue;
    last_sent = *text;
    auto sending = texts.send(*text);
    if (!co_await std::move(sending)) break;
  }
}

}  // namespace quorix_core::session
