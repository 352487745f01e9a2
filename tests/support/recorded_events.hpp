#pragma once
// Events a test's application handle emitted, in order; waits (with a limit) for ones that
// arrive from other threads.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorix_test {

struct RecordedEvents {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, nlohmann::json>> got;

  void record(std::string_view event, const nlohmann::json& payload) {
    std::lock_guard lock(mutex);
    got.emplace_back(std::string(event), payload);
    changed.notify_all();
  }
  std::vector<nlohmann::json> named(const std::string& event) {
    std::lock_guard lock(mutex);
    std::vector<nlohmann::json> out;
    for (auto& [name, payload] : got)
      if (name == event) out.push_back(payload);
    return out;
  }
  bool wait_for(const std::string& event, std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] {
      std::size_t n = 0;
      for (auto& e : got) n += e.first == event;
      return n >= count;
    });
  }
};

}  // namespace quorix_test
