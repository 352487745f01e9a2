#include "app/lib.hpp"

#include <boost/asio/signal_set.hpp>

#include "app/log_buffer.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"

namespace quorix_app {
namespace {
constexpr std::string_view kTarget = "quorix_app";
}

int run(int /*argc*/, char** /*argv*/) {
  namespace rt = quorix_core::runtime;
  rt::log::init([](std::string_view line) { log_buffer::push(std::string(line)); });
  rt::log::info(kTarget, "Quorix starting");

  auto& runtime = rt::app_runtime();
  std::promise<int> exit_code;
  boost::asio::signal_set signals(runtime.context(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (!ec) rt::log::info(kTarget, "received signal {}, exiting", signal);
    exit_code.set_value(0);
  });
  int code = exit_code.get_future().get();
  runtime.shutdown();
  return code;
}

}  // namespace quorix_app
