#include "app/plugins/audio/stream_thread.hpp"

#include <pthread.h>

#include <system_error>

namespace quorix_app::plugins::audio {

namespace rt = quorix_core::runtime;

using Handshake = std::optional<std::string>;  // none: the stream runs

std::expected<void, std::string> hold_stream(
    std::expected<std::unique_ptr<platform::AudioStream>, std::string> stream, std::string_view what,
    platform::SampleFormat format, StopReceiver& stop, const std::function<void()>& ready) {
  if (!stream)
    return std::unexpected(std::string(what) + (format == platform::SampleFormat::I16 ? " i16: " : " f32: ") +
                           stream.error());
  ready();
  stop.blocking_recv();  // a stop message, or every stop sender gone
  stream->reset();
  return {};
}

StreamThread::~StreamThread() {
  // A handle dropped without stop() still must not end the process with a joinable thread.
  if (thread_.joinable()) stop();
}

std::expected<StreamThread, StreamThread::StartError> StreamThread::start(
    const std::string& name, StreamBody body, std::shared_ptr<std::atomic<bool>> running,
    std::function<void(const std::string&)> log_error) {
  auto [stop_tx, stop_rx] = rt::mpsc::channel<StopMessage>(1);
  auto [hs_tx, hs_rx] = rt::mpsc::channel<Handshake>(1);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  StreamThread handle;
  try {
    handle.thread_ = std::thread([name, body = std::move(body), stop_rx = std::move(stop_rx),
                                  hs = std::optional(std::move(hs_tx)), finished,
                                  log_error = std::move(log_error)]() mutable {
      ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      auto result = body(stop_rx, [&] { hs->try_send(Handshake()); });
      if (!result) {
        log_error(result.error());
        hs->try_send(Handshake(result.error()));
      }
      hs.reset();  // closes the handshake before the thread counts as finished
      finished->store(true);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(StartError{Failure::Spawn, e.what()});
  }
  handle.stop_ = std::move(stop_tx);
  handle.running_ = std::move(running);
  handle.finished_ = std::move(finished);

  auto answer = hs_rx.blocking_recv_for(kStartLimit);
  if (answer && !*answer) return handle;
  if (answer) {
    handle.thread_.join();
    handle.finished_->store(true);
    return std::unexpected(StartError{Failure::Body, std::move(**answer)});
  }
  // Nothing in time, or the thread ended without a word.
  handle.running_->store(false);
  handle.stop_.reset();
  handle.thread_.detach();
  return std::unexpected(StartError{Failure::Timeout, {}});
}

bool StreamThread::stop() {
  request_stop();
  return wait_stopped();
}

void StreamThread::request_stop() {
  if (running_) running_->store(false);
  if (stop_) {
    stop_->try_send(StopMessage{});
    stop_.reset();
  }
}

bool StreamThread::wait_stopped() {
  if (!thread_.joinable()) return true;
  auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  while (!finished_->load()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      thread_.detach();
      return false;
    }
    std::this_thread::sleep_for(kStopPoll);
  }
  thread_.join();
  return true;
}

}  // namespace quorix_app::plugins::audio
