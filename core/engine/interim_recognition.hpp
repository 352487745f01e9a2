#pragma once
// Interim text on the on-device route: while the user speaks, the growing recording is
// recognised again every 300 ms so that the user sees text before the final recognition at
// the end.
//
// The worker appends every frame's samples to the shared buffer and clears `running` when the
// audio ends; the task copies the buffer (never holding its lock while recognising), skips
// recordings shorter than half a second and texts it already sent, and ends at the first tick
// after `running` is cleared or once the worker stops receiving. Ending drops the sender, which
// closes the queue for the worker.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/channel.hpp"

namespace quorix_core::session {

inline constexpr auto kInterimTick = std::chrono::milliseconds(300);
inline constexpr std::size_t kInterimQueueCapacity = 4;

struct InterimSamples {
  std::mutex mutex;
  std::vector<float> samples;  // guarded by mutex
  std::atomic<bool> running{false};
};

// Sends each new interim text of the on-device recogniser on `texts`.
boost::asio::awaitable<void> run_interim_recognition(std::shared_ptr<InterimSamples> shared,
                                                     runtime::mpsc::Sender<std::string> texts);

}  // namespace quorix_core::session
