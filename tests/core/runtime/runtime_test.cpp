#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/runtime/atomic_file.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/single_flight.hpp"
#include "core/runtime/timer.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
namespace rt = quorix_core::runtime;
using boost::asio::awaitable;
using quorix_test::block_on_within;
using quorix_test::get_within;
using quorix_test::run_until;

// A leader's call that stays in flight until the test opens the gate, so every caller of the
// test joins it first; the callers run on a context the test drives, so "joined" is exact.
class SingleFlightTest : public ::testing::Test {
 protected:
  awaitable<void> wait_for_gate() {
    boost::system::error_code ignored;
    co_await gate_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
  template <typename T>
  std::future<T> start(rt::SingleFlight<T>& flight, std::function<awaitable<T>()> make) {
    return boost::asio::co_spawn(callers_, flight.run(std::move(make)), boost::asio::use_future);
  }

  boost::asio::io_context callers_;
  boost::asio::steady_timer gate_{callers_, boost::asio::steady_timer::time_point::max()};
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(SingleFlightTest, ConcurrentCallersShareOneCall) {
  rt::SingleFlight<int> flight;
  int calls = 0;
  std::vector<std::future<int>> results;
  for (int i = 0; i < 100; ++i) {
    results.push_back(start<int>(flight, [&]() -> awaitable<int> {
      ++calls;
      co_await wait_for_gate();
      co_return 42;
    }));
  }
  callers_.poll();  // every caller is now the leader or waiting on it
  ASSERT_TRUE(flight.busy());
  gate_.cancel();
  run_until(callers_, [&] {
    return std::all_of(results.begin(), results.end(),
                       [](auto& r) { return r.wait_for(0s) == std::future_status::ready; });
  });
  for (auto& r : results) EXPECT_EQ(r.get(), 42);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(flight.busy());
}

TEST_F(SingleFlightTest, ThrowingLeaderFreesTheSlot) {
  rt::SingleFlight<int> flight;
  int calls = 0;
  auto failing = [&]() -> awaitable<int> {
    ++calls;
    co_await wait_for_gate();
    throw std::runtime_error("refresh failed");
  };
  auto a = start<int>(flight, failing);
  auto b = start<int>(flight, failing);
  callers_.poll();
  gate_.cancel();
  run_until(callers_, [&] { return b.wait_for(0s) == std::future_status::ready; });
  EXPECT_THROW(a.get(), std::runtime_error);
  EXPECT_THROW(b.get(), std::runtime_error);  // the follower receives the same failure
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(flight.busy());
  rt::Runtime runtime("test", 2);
  EXPECT_EQ(block_on_within(runtime, flight.run([]() -> awaitable<int> { co_return 7; })), 7);
}

TEST(SingleFlight, AbandonedLeaderLetsWaitersRetry) {
  rt::SingleFlight<int> flight;
  std::optional<boost::asio::io_context> leader_ctx(std::in_place);
  boost::asio::co_spawn(*leader_ctx, flight.run([]() -> awaitable<int> {
    co_await rt::sleep_for(1h);
    co_return 1;
  }),
                        boost::asio::detached);
  leader_ctx->poll();  // the leader is now suspended inside its call
  ASSERT_TRUE(flight.busy());

  boost::asio::io_context follower_ctx;
  auto follower = boost::asio::co_spawn(follower_ctx, flight.run([]() -> awaitable<int> { co_return 2; }),
                                        boost::asio::use_future);
  follower_ctx.poll();  // the follower now waits on the leader
  ASSERT_NE(follower.wait_for(0s), std::future_status::ready);
  leader_ctx.reset();  // destroys the suspended leader without it ever finishing
  run_until(follower_ctx, [&] { return follower.wait_for(0s) == std::future_status::ready; });
  EXPECT_EQ(follower.get(), 2);
  EXPECT_FALSE(flight.busy());
}

class AtomicFileTest : public quorix_test::TempHomeTest {
 protected:
  // Names in the folder that are temporary files of atomic writes.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(home()))
      if (rt::atomic_write_temp_owner(entry.path().filename().string()))
        found.push_back(entry.path().string());
    return found;
  }
};

TEST_F(AtomicFileTest, InterruptedBeforeRenameLeavesOldFileIntact) {
  auto path = home() / "config.json";
  ASSERT_TRUE(rt::write_file_atomic(path, "old").has_value());
  rt::AtomicWriteOptions stop;
  stop.before_rename = [&] {
    // The new contents exist only in the temporary file at this point.
    const auto temps = temp_files();
    EXPECT_EQ(temps.size(), 1u);
    if (!temps.empty()) {
      EXPECT_EQ(read_file(temps[0]), "new");
    }
    EXPECT_EQ(read_file(path), "old");
    return false;
  };
  auto r = rt::write_file_atomic(path, "new", stop);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(read_file(path), "old");
  EXPECT_TRUE(temp_files().empty());
  ASSERT_TRUE(rt::write_file_atomic(path, "new").has_value());
  EXPECT_EQ(read_file(path), "new");
}

// A link planted where the temporary file used to be, or in the target's own place, must not
// carry the secret into the file it points at.
TEST_F(AtomicFileTest, NeverWritesThroughALink) {
  const auto victim = home() / "victim";
  for (const char* planted : {"auth.json.tmp", "auth.json"}) {
    SCOPED_TRACE(planted);
    std::filesystem::remove_all(home() / "auth.json");
    std::filesystem::remove_all(home() / "auth.json.tmp");
    { std::ofstream(victim) << "untouched"; }
    ::chmod(victim.c_str(), 0644);
    std::filesystem::create_symlink(victim, home() / planted);

    const auto path = home() / "auth.json";
    ASSERT_TRUE(rt::write_file_atomic(path, "secret", {.mode = 0600, .before_rename = {}}).has_value());
    EXPECT_EQ(read_file(victim), "untouched");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(read_file(path), "secret");
  }
}

TEST_F(AtomicFileTest, CreatesWithTheRequestedModeWhateverTheUmask) {
  const mode_t saved = ::umask(0777);
  auto written = rt::write_file_atomic(home() / "bridge.json", "{}", {.mode = 0640, .before_rename = {}});
  ::umask(saved);
  ASSERT_TRUE(written.has_value()) << rt::os_error_text(written.error());
  struct stat st {};
  ASSERT_EQ(::stat((home() / "bridge.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Writers of one file (a save from the settings screen racing a token refresh, say) each get a
// temporary file of their own: every write succeeds and the file is always one whole write.
TEST_F(AtomicFileTest, ConcurrentWritersOfOneFileNeverMeet) {
  const auto path = home() / "config.yaml";
  constexpr int kWriters = 6;
  constexpr int kWrites = 40;
  std::vector<std::string> contents;
  for (int w = 0; w < kWriters; ++w) contents.push_back(std::string(64 * 1024, static_cast<char>('a' + w)));
  std::atomic<int> failures{0};
  std::atomic<int> torn{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        if (!rt::write_file_atomic(path, contents[w]).has_value()) ++failures;
        const auto now = read_file(path);
        if (now.size() != contents[0].size() || now.find_first_not_of(now[0]) != std::string::npos) ++torn;
      }
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(AtomicFileTest, LeftoversOfEndedWritersAreRemovedAndNothingElse) {
  // Beyond any pid the kernel hands out (its limit is 2^22).
  const std::string dead = "99999999";
  const std::string alive = std::to_string(::getpid());
  const std::string parent = std::to_string(::getppid());
  const std::string hex = "0123456789abcdef";
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".config.yaml." + dead + "." + hex + ".tmp", true},
      {".auth.json." + dead + ".fedcba9876543210.tmp", true},
      {".config.yaml." + alive + "." + hex + ".tmp", false},
      {".bridge.json." + parent + "." + hex + ".tmp", false},
      {"config.yaml", false},
      {"config.yaml.tmp", false},
      {".config.yaml." + dead + ".0123456789abcde.tmp", false},   // 15 digits
      {".config.yaml." + dead + ".0123456789ABCDEF.tmp", false},  // not as written
      {".." + dead + "." + hex + ".tmp", false},                  // no target name
      {".config.yaml.0" + dead + "." + hex + ".tmp", false},
      {".config.yaml." + dead + "." + hex + ".tmp.txt", false},
  };
  for (const auto& c : cases) std::ofstream(home() / c.name) << "x";
  // Only files: a folder of that name is not a write's leftover.
  std::filesystem::create_directory(home() / (".history.db." + dead + "." + hex + ".tmp"));

  EXPECT_EQ(rt::remove_atomic_write_leftovers(home()), 2u);
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(home() / c.name), !c.removed) << c.name;
  EXPECT_TRUE(std::filesystem::is_directory(home() / (".history.db." + dead + "." + hex + ".tmp")));
}

TEST_F(AtomicFileTest, ReadingRefusesWhatIsNotARegularFile) {
  { std::ofstream(home() / "plain") << "text"; }
  ASSERT_EQ(::mkfifo((home() / "fifo").c_str(), 0600), 0);
  struct Case {
    std::filesystem::path path;
    std::expected<std::string, std::string> want;
  };
  const Case cases[] = {
      {home() / "plain", "text"},
      {home() / "fifo", std::unexpected("not a regular file")},
      {"/dev/null", std::unexpected("not a regular file")},
      {home(), std::unexpected("Is a directory (os error 21)")},
      {home() / "missing", std::unexpected("No such file or directory (os error 2)")},
  };
  for (const auto& c : cases) EXPECT_EQ(rt::read_regular_file(c.path), c.want) << c.path;

  // A limit takes a file of exactly its size and refuses one byte more.
  EXPECT_EQ(rt::read_regular_file(home() / "plain", 4), "text");
  EXPECT_EQ(rt::read_regular_file(home() / "plain", 3), std::unexpected("larger than 3 bytes"));
  { std::ofstream(home() / "large") << std::string(100000, 'x'); }
  EXPECT_EQ(rt::read_regular_file(home() / "large", 65536), std::unexpected("larger than 65536 bytes"));
  EXPECT_EQ(rt::read_regular_file(home() / "large", 100000)->size(), 100000u);
}

TEST_F(AtomicFileTest, ReportsOsErrorText) {
  auto r = rt::write_file_atomic(home() / "missing-dir" / "x.json", "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(rt::os_error_text(r.error()), "No such file or directory (os error 2)");
}

TEST(RuntimeTest, EscapingExceptionIsReportedAndRuntimeKeepsServing) {
  rt::Runtime runtime("test", 1);
  std::promise<std::string> reported;
  rt::set_task_failure_hook(
      [&](std::string_view task, std::exception_ptr) { reported.set_value(std::string(task)); });
  runtime.spawn(
      []() -> awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
      }(),
      "worker");
  EXPECT_EQ(get_within(reported.get_future()), "worker");
  rt::set_task_failure_hook(nullptr);
  EXPECT_EQ(block_on_within(runtime, []() -> awaitable<int> { co_return 5; }()), 5);
}

TEST(RuntimeTest, BlockingPoolReturnsResultsAndExceptionsToTheTask) {
  rt::Runtime runtime("test", 1);
  rt::BlockingPool pool(2);
  auto main_thread = std::this_thread::get_id();
  auto value = block_on_within(runtime, [&]() -> awaitable<int> {
    co_return co_await pool.run([&] {
      EXPECT_NE(std::this_thread::get_id(), main_thread);
      return 11;
    });
  }());
  EXPECT_EQ(value, 11);
  EXPECT_THROW(block_on_within(runtime,
                               [&]() -> awaitable<void> {
                                 co_await pool.run([]() -> void { throw std::invalid_argument("bad"); });
                               }()),
               std::invalid_argument);
}

}  // namespace
