#pragma once
// Shared by the WebSocket client tests: a runtime to run coroutines on and readable output of
// events in failure messages.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/net/websocket_client.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/bounded_wait.hpp"

namespace quorix_core::net {

inline void PrintTo(const WsText& e, std::ostream* os) { *os << "Text(\"" << e.text << "\")"; }
inline void PrintTo(const WsBinary& e, std::ostream* os) { *os << "Binary(" << e.bytes.size() << " bytes)"; }
inline void PrintTo(const WsClosed& e, std::ostream* os) {
  *os << "Closed(" << (e.code ? std::to_string(*e.code) : "none") << ", \"" << e.reason << "\")";
}
inline void PrintTo(const WsError& e, std::ostream* os) { *os << "Error(\"" << e.message << "\")"; }

}  // namespace quorix_core::net

namespace quorix_test {

inline std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

class WebSocketTest : public ::testing::Test {
 protected:
  // Runs the coroutine on a strand of a two-thread runtime: the client's own strand is really
  // exercised, and a select in the test runs the way the client documents for exactness. A task
  // stuck on a frame that never comes fails the test instead of hanging it.
  template <typename F>
  auto run(F&& make_task) {
    return get_within(boost::asio::co_spawn(boost::asio::make_strand(runtime_.executor()), make_task(),
                                            boost::asio::use_future),
                      kWaitLimit, "the WebSocket task's result");
  }

  quorix_core::runtime::Runtime runtime_{"ws-test", 2};
};

}  // namespace quorix_test
