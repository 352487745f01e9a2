#include "core/runtime/log_output.hpp"
#include "core/runtime/logging.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace {

namespace log = quorix_core::runtime::log;
using namespace std::chrono_literals;

// Standard error as a pipe whose reader has not read a byte: a terminal scrolled back, a
// parent that never drains its child's output.
TEST(LogOutput, AReaderThatStopsReadingHoldsUpNoCallerAndLearnsWhatItMissed) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* out = ::fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  std::mutex hooked_mutex;
  int hooked = 0;
  log::init(
      [&](std::string_view) {
        std::lock_guard lock(hooked_mutex);
        ++hooked;
      },
      "info", out);

  // Far more than the pipe (64 KB) and the writer's queue hold together.
  constexpr int kLines = 20000;
  const std::string padding(200, 'x');
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread([&padding, &done] {
    for (int i = 0; i < kLines; ++i) log::info("quorix_test", "line {} {}", i, padding);
    done.set_value();
  }).detach();
  ASSERT_EQ(finished.wait_for(60s), std::future_status::ready) << "logging waited for the output";
  {
    std::lock_guard lock(hooked_mutex);
    EXPECT_EQ(hooked, kLines) << "the ring must see every line";
  }
  EXPECT_FALSE(log::flush(50ms)) << "nothing was read, so the output cannot have taken everything";

  // Once the reader reads again, what was queued comes out, followed by the count of the rest.
  std::string text;
  std::thread reader([&text, fd = fds[0]] {
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      text.append(buf, static_cast<std::size_t>(n));
    }
  });
  EXPECT_TRUE(log::flush(30s));
  EXPECT_GT(log::dropped_lines(), 0u);
  log::init({}, "info", stderr);
  std::fclose(out);  // the reader sees the end
  reader.join();
  ::close(fds[0]);

  int written = 0;
  int dropped = 0;
  int notices = 0;
  int expected_next = 0;
  bool in_order = true;
  std::string_view rest(text);
  static const RE2 kLine(R"(\S+ INFO \[quorix_test\] line (\d+) x+)");
  static const RE2 kNotice(
      R"(\S+ WARN \[quorix_core::runtime::log\] (\d+) log lines dropped: the log output did not keep up)");
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    ASSERT_NE(end, std::string_view::npos) << "a line without its line feed";
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    int number = 0;
    if (RE2::FullMatch(line, kLine, &number)) {
      in_order = in_order && number >= expected_next;
      expected_next = number + 1;
      ++written;
    } else if (RE2::FullMatch(line, kNotice, &number)) {
      dropped += number;
      ++notices;
    } else {
      ADD_FAILURE() << "unexpected line: " << line.substr(0, 200);
    }
  }
  EXPECT_TRUE(in_order);
  EXPECT_GE(notices, 1);
  EXPECT_GT(written, 0);
  EXPECT_EQ(written + dropped, kLines) << "every line is either written or counted";
}

// A child of fork() (a death test, code between fork and exec) has no writer thread, and must
// not inherit the writer's lock held: it logs and flushes on its own while the parent's writer
// is still busy with the lines logged just before the fork.
TEST(LogOutput, AChildOfForkLogsWhileTheParentsWriterIsBusy) {
  std::FILE* out = std::fopen("/dev/null", "w");
  ASSERT_NE(out, nullptr);
  log::init({}, "info", out);
  int hung = 0;
  for (int round = 0; round < 300 && hung == 0; ++round) {
    for (int i = 0; i < 2000; ++i) log::info("quorix_test", "parent line {}", i);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      log::info("quorix_test", "child line");
      std::_Exit(log::flush(1s) ? 0 : 1);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (::waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        ++hung;
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    if (hung == 0) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
  }
  EXPECT_EQ(hung, 0) << "a child of fork() hung in the log";
  EXPECT_TRUE(log::flush(30s));
  log::init({}, "info", stderr);
  std::fclose(out);
}

}  // namespace
