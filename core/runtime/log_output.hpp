#pragma once
// The log's output side. Lines go to the line hook (the log ring) at once and to standard error
// through a thread of their own, so that a slow or stalled reader of that output never holds up
// a caller; when the writer falls behind by thousands of lines, newer lines skip the output
// (never the hook) and a line saying how many went missing follows once it moves again.
#include <chrono>
#include <cstdint>

namespace quorix_core::runtime::log {

// Waits until the lines logged so far are written to the output, at most `limit`; false when
// the output did not take them in time (a reader that stopped reading). Call before the
// process ends on purpose, and before reading an output the logger was given.
bool flush(std::chrono::milliseconds limit = std::chrono::milliseconds(500));

// Lines of the current logger that never reached its output because its queue was full.
std::uint64_t dropped_lines();

}  // namespace quorix_core::runtime::log
