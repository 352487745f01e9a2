#pragma once
// The one-shot loopback listener a browser sign-in returns to. It listens on 127.0.0.1 at a
// port the system picks, refuses a request whose Host is not "127.0.0.1:P" or "localhost:P"
// (403), answers anything that is not "/callback?" with 404 and goes on
// listening (a browser's icon request or preconnect must not end it), hands the query of the
// first "/callback?" request on when this process still has that sign-in pending, answers it
// with the small success page, and stops. It also stops once the sign-in's time limit passes.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace quorix_core::account {

struct OAuthListenerOptions {
  // How long the sign-in may take before the listener gives up.
  std::chrono::milliseconds lifetime{std::chrono::minutes(10)};
  // How long one connection may take to send its request.
  std::chrono::milliseconds read_timeout{5'000};
  // The success page in Chinese (the interface's language), else in English.
  bool chinese_page = false;
};

class OAuthCallbackListener {
 public:
  // Receives the text after "/callback?" (possibly empty), on the listener's executor.
  using OnCallback = std::function<void(std::string query)>;

  // Binds, registers the pending sign-in and starts listening. Error: the system's text.
  static std::expected<std::shared_ptr<OAuthCallbackListener>, std::string> start(
      boost::asio::any_io_executor executor, OnCallback on_callback, OAuthListenerOptions options = {});

  ~OAuthCallbackListener();
  std::uint16_t port() const;
  // The pending sign-in this listener serves.
  std::uint64_t sign_in_id() const;
  // Stops listening and forgets the pending sign-in. Idempotent.
  void stop();
  // Blocks until the listener has stopped (callback taken, time limit, or stop()).
  void wait_stopped() const;

  struct State;

 private:
  explicit OAuthCallbackListener(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace quorix_core::account
