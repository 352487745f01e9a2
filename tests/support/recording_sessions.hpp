#pragma once
// Stand-ins for the dictation layer and the voice assistant (not part of this build) as the
// shortcut machine's actions see them, recording every call; and a recorder of the events an
// AppHandle emits. Each wait has a time limit.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/plugins/input/session_services.hpp"
#include "app/framework/app_handle.hpp"
#include "app/framework/windows.hpp"

namespace quorix_test {

// Lines in arrival order, waited for by a predicate.
class Journal {
 public:
  void add(std::string line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // True once a line equal to `line` is there (within `limit`).
  bool wait_for(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return wait_until(
        [&](const std::vector<std::string>& all) {
          return std::find(all.begin(), all.end(), line) != all.end();
        },
        limit);
  }
  // True once some line contains `part`.
  bool wait_containing(const std::string& part,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return wait_until(
        [&](const std::vector<std::string>& all) {
          for (const auto& l : all)
            if (l.find(part) != std::string::npos) return true;
          return false;
        },
        limit);
  }
  template <typename Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(lines_); });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Every emitted event as "name payload-json".
inline void record_events(quorix_app::AppHandle& app, Journal& journal) {
  app.emit = [&journal](std::string_view event, const nlohmann::json& payload) {
    journal.add(fmt::format("{} {}", event, payload.dump()));
  };
}

class RecordingSessions final : public quorix_app::plugins::input::SessionServices {
 public:
  using Result = quorix_app::plugins::input::SessionResult;

  // What the next calls answer.
  std::atomic<bool> something_active{false};  // try_end_any_active
  std::string begin_error, assistant_begin_error, end_error, assistant_end_error;
  bool end_reports_completed = true;  // session_end_inner emits "completed"
  std::optional<std::string> bram_session;
  std::atomic<bool> begin_held{false};  // a dictation start waits while this is set

  Journal calls;
  std::atomic<std::uint64_t> last_ticket{0};

  boost::asio::awaitable<bool> try_end_any_active(const quorix_app::AppHandle&) override {
    const bool active = something_active.exchange(false);
    calls.add(fmt::format("try_end_any_active -> {}", active));
    co_return active;
  }
  boost::asio::awaitable<Result> session_begin_inner(std::uint64_t ticket, const quorix_app::AppHandle&,
                                                     std::string mode) override {
    calls.add(fmt::format("begin {}", mode));
    last_ticket = ticket;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (begin_held.load() && std::chrono::steady_clock::now() < deadline) {
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                      std::chrono::milliseconds(5));
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    co_return answer(begin_error);
  }
  boost::asio::awaitable<Result> session_end_inner(const quorix_app::AppHandle& app) override {
    calls.add("end");
    if (end_reports_completed && end_error.empty()) app.emit_event("session:state-changed", "completed");
    co_return answer(end_error);
  }
  boost::asio::awaitable<Result> session_cancel_inner_with_hide(const quorix_app::AppHandle& app,
                                                                bool hide) override {
    calls.add(fmt::format("cancel hide={}", hide));
    if (hide) quorix_app::windows::toggle_floating_bar(app, false);
    app.emit_event("session:state-changed", "idle");
    co_return Result{};
  }
  void session_switch_mode_inner(const quorix_app::AppHandle&, std::string mode) override {
    calls.add("switch " + mode);
  }
  void force_end_active_session() override { calls.add("force_end_active_session"); }
  boost::asio::awaitable<Result> assistant_begin_inner(const quorix_app::AppHandle&,
                                                       std::optional<std::string> greeting,
                                                       std::optional<std::string> session) override {
    calls.add(fmt::format("assistant_begin greeting={} session={}",
                          greeting ? "\"" + *greeting + "\"" : "none", session.value_or("none")));
    co_return answer(assistant_begin_error);
  }
  boost::asio::awaitable<Result> assistant_end_public(const quorix_app::AppHandle& app) override {
    calls.add("assistant_end");
    if (assistant_end_error.empty()) app.emit_event("assistant:state-changed", "idle");
    co_return answer(assistant_end_error);
  }
  std::optional<std::string> current_bram_session() override { return bram_session; }
  quorix_app::plugins::input::SessionSnapshot snapshot() override { return {}; }

 private:
  static Result answer(const std::string& error) {
    if (error.empty()) return {};
    return std::unexpected(error);
  }
};

}  // namespace quorix_test

#include "core/runtime/logging.hpp"

namespace quorix_test {

// Every log line of the process goes into `journal` while this lives (level info and up).
class JournalCapture {
 public:
  explicit JournalCapture(Journal& journal) {
    quorix_core::runtime::log::init([&journal](std::string_view line) { journal.add(std::string(line)); },
                                    "debug");
  }
  ~JournalCapture() { quorix_core::runtime::log::init({}, "info", stderr); }
  JournalCapture(const JournalCapture&) = delete;
  JournalCapture& operator=(const JournalCapture&) = delete;
};

}  // namespace quorix_test
