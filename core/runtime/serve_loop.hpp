#pragma once
// The loop of a thread that serves an io_context.
#include <string_view>

#include <boost/asio/io_context.hpp>

namespace quorix_core::runtime {

// Runs `io` until it runs out of work or is stopped. A handler that throws outside any task is
// reported under `label`, and the loop goes on serving.
void serve_until_done(boost::asio::io_context& io, std::string_view label);

}  // namespace quorix_core::runtime
