#pragma once
// A handle on a task that can be aborted: the task ends at its next suspension point and never
// resumes its work. Aborting a finished task is harmless.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"

namespace quorix_app::commands::pelion {

class TaskHandle {
 public:
  void abort() const { token_.cancel(); }
  bool aborted() const { return token_.is_cancelled(); }
  const quorix_core::runtime::CancellationToken& token() const { return token_; }

 private:
  quorix_core::runtime::CancellationToken token_;
};

// Runs `body` on the application runtime until it ends or the returned handle is aborted.
TaskHandle spawn_abortable(boost::asio::awaitable<void> body, std::string_view label);

}  // namespace quorix_app::commands::pelion
