#include "core/engine/run_session.hpp"

#include "core/runtime/logging.hpp"

namespace quorix_core::session {

// Until the dictation worker is part of this library a dictation ends at once with an error,
// so the listener sees a failed dictation instead of one that never ends.
boost::asio::awaitable<void> run_session(SessionInputs inputs) {
  const Session session = Session::create(inputs.initial_mode);
  runtime::log::warn("quorix_core", "[{}] dictation worker not available", session.id);
  // The queue is new and empty: this first event always fits.
  inputs.event_tx.try_send(Error{"dictation worker not available"});
  co_return;
}

}  // namespace quorix_core::session
