#pragma once
// How many times the kill tests start the whole application and kill it mid-way.
#include <chrono>

namespace quorix_test {

inline constexpr int kKillRounds = 30;
// Each round starts the whole application; on a crowded machine fewer rounds fit in the test's
// time, and the rounds end early rather than run into it.
inline constexpr auto kKillRoundsBudget = std::chrono::seconds(70);
inline constexpr int kLeastKillRounds = 5;

}  // namespace quorix_test
