#pragma once
// The agent runtime's time limits, in one place so that tests can shorten them.
#include <chrono>

namespace quorix_app::commands::pelion {

struct PelionTimings {
  std::chrono::milliseconds initialize{30'000};     // the runtime's answer to "initialize"
  std::chrono::milliseconds question{60'000};       // an unanswered permission question
  std::chrono::milliseconds reply_window{120'000};  // a finished turn waiting for the user's reply
};

PelionTimings pelion_timings();
void set_pelion_timings(PelionTimings timings);

}  // namespace quorix_app::commands::pelion
