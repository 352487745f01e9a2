#pragma once
// What the protocol client's tests share: starting an agent, waiting for its events and for
// log lines, each wait with a limit so a fault fails the test instead of hanging it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/acp/client.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/timer.hpp"
#include "tests/support/bounded_wait.hpp"

namespace acp_test {

namespace asio = boost::asio;
using namespace quorix_core::acp;
namespace rt = quorix_core::runtime;
using EventRx = rt::broadcast::Receiver<AcpEvent>;

// The scripted agent built beside the tests (defined where the build gives its path).
const char* scripted_agent_path();

// Every log line of the process while a test runs.
class LogLines {
 public:
  void add(std::string_view line) {
    {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    }
    changed_.notify_all();
  }
  // True once a line contains `fragment`.
  bool wait_for(const std::string& fragment, std::chrono::seconds limit = quorix_test::kWaitLimit) {
    std::unique_lock lock(mutex_);
    std::size_t checked = 0;  // lines already looked at: each is searched once
    return changed_.wait_for(lock, limit, [&] {
      for (; checked < lines_.size(); ++checked)
        if (lines_[checked].find(fragment) != std::string::npos) return true;
      return false;
    });
  }
  std::size_t count(const std::string& fragment) {
    std::lock_guard lock(mutex_);
    return count_locked(fragment);
  }

 private:
  std::size_t count_locked(const std::string& fragment) const {
    std::size_t n = 0;
    for (const auto& l : lines_)
      if (l.find(fragment) != std::string::npos) ++n;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Answers permission requests with the first option; the rest keeps the defaults.
class FirstOptionHandler : public ReverseHandler {
 public:
  asio::awaitable<ReverseResult<RequestPermissionResponse>> request_permission(
      RequestPermissionRequest r) override {
    if (r.options.empty()) co_return RequestPermissionResponse{{PermissionCancelled{}}};
    co_return RequestPermissionResponse{{PermissionSelected{r.options.front().optionId}}};
  }
};

class AcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lines = logs_;
    // The lines go to the test's own list only: some tests write tens of thousands.
    static std::FILE* const quiet = std::fopen("/dev/null", "w");
    rt::log::init([lines](std::string_view line) { lines->add(line); }, "debug", quiet ? quiet : stderr);
  }
  void TearDown() override { rt::log::init({}, "info"); }

  static rt::Runtime& runtime() { return rt::app_runtime(); }

  std::shared_ptr<AcpClient> start(
      const std::string& program, const std::vector<std::string>& args,
      std::shared_ptr<ReverseHandler> handler = std::make_shared<FirstOptionHandler>()) {
    auto client = AcpClient::spawn(program, args, {}, std::nullopt, std::move(handler));
    if (!client) throw std::runtime_error("spawn failed: " + client.error().display());
    return *client;
  }

  static std::shared_ptr<AcpClient> start_script(
      const std::vector<std::string>& steps,
      std::shared_ptr<ReverseHandler> handler = std::make_shared<FirstOptionHandler>()) {
    auto client = AcpClient::spawn(scripted_agent_path(), steps, {}, std::nullopt, std::move(handler));
    if (!client) throw std::runtime_error("spawn failed: " + client.error().display());
    return *client;
  }

  template <typename T>
  static T run(asio::awaitable<T> task) {
    return quorix_test::block_on_within(runtime(), std::move(task));
  }

  // Starts a call without waiting for it.
  static std::future<AcpResult<Json>> call_async(const std::shared_ptr<AcpClient>& client, std::string method,
                                                 std::optional<std::chrono::seconds> limit = std::nullopt) {
    auto task = [](std::shared_ptr<AcpClient> c, std::string m,
                   std::optional<std::chrono::seconds> l) -> asio::awaitable<AcpResult<Json>> {
      auto op = c->call(std::move(m), Json::object(), l);
      co_return co_await std::move(op);
    };
    return asio::co_spawn(runtime().executor(), task(client, std::move(method), limit), asio::use_future);
  }

  // The next event, or nothing when none came within the limit or the channel closed.
  static std::optional<AcpEvent> next_event(EventRx& rx,
                                            std::chrono::seconds limit = quorix_test::kWaitLimit) {
    auto task = [](EventRx& r, std::chrono::seconds l) -> asio::awaitable<std::optional<AcpEvent>> {
      for (;;) {
        auto op = r.recv();
        auto got = co_await rt::with_timeout(std::move(op), l);
        if (!got) co_return std::nullopt;
        if (got->has_value()) co_return std::move(**got);
        if (got->error().kind == rt::broadcast::RecvError::Kind::Closed) co_return std::nullopt;
      }
    };
    return run(task(rx, limit));
  }

  // Reads events until one of type E satisfies `pred`; fails the test when none does in time.
  template <class E>
  static E wait_event(
      EventRx& rx, std::function<bool(const E&)> pred = [](const E&) { return true; }) {
    for (;;) {
      auto ev = next_event(rx);
      if (!ev) throw std::runtime_error("the awaited event did not arrive within the time limit");
      if (const E* e = std::get_if<E>(&*ev); e && pred(*e)) return *e;
    }
  }

  static AcpEventExited wait_exit(EventRx& rx) { return wait_event<AcpEventExited>(rx); }

  // Lets an agent that begins with "wait" (or reads a line) go on, once the test has subscribed.
  static void release(const std::shared_ptr<AcpClient>& client) {
    ASSERT_TRUE(client->cancel("go").has_value());
  }

  std::shared_ptr<LogLines> logs_ = std::make_shared<LogLines>();
};

inline std::string error_text(const AcpResult<Json>& r) {
  return r ? "ok: " + r->dump() : r.error().display();
}

}  // namespace acp_test
