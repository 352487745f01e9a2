#pragma once
// The asynchronous runtime: an io_context run by a small pool of threads, a pool for blocking
// work, and the rule that an exception escaping a task is logged instead of ending the process.
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace quorix_core::runtime {

namespace asio = boost::asio;
using asio::awaitable;

// Called with the exception of every task or blocking job that failed with nobody awaiting it.
// The default logs it; the crash reporter replaces it.
using TaskFailureHook = std::function<void(std::string_view task, std::exception_ptr)>;
void set_task_failure_hook(TaskFailureHook hook);
void report_task_failure(std::string_view task, std::exception_ptr error) noexcept;

// A Runtime must outlive every thread that may still answer one of its tasks (a blocking job
// handing back its result posts to the task's executor). Code whose jobs outlive the call that
// started them answers to app_runtime(), which lives as long as the process.
class Runtime {
 public:
  // Starts `threads` threads (at least one) running the context until shutdown.
  explicit Runtime(std::string name, unsigned threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A fresh strand of this runtime for each call. A task must run on a strand: the threads of
  // the pool would otherwise run the branches of one task's `||` or parallel group at the same
  // time, which Asio does not allow.
  asio::any_io_executor executor() { return asio::make_strand(context_); }
  asio::io_context& context() { return context_; }
  const std::string& name() const { return name_; }

  // Starts a task that nobody awaits; a failure goes to the task-failure hook.
  void spawn(awaitable<void> task, std::string_view label = "task");

  // Runs a task on this runtime and waits for its result from a thread outside the runtime.
  template <typename T>
  T block_on(awaitable<T> task) {
    return asio::co_spawn(executor(), std::move(task), asio::use_future).get();
  }

  // Stops the context and joins the threads; unfinished tasks are destroyed. Idempotent, and
  // safe from one of the runtime's own threads (that thread is let go instead of joined; the
  // destructor waits until it has left the runtime).
  void shutdown();

 private:
  void serve();

  std::string name_;
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
  std::condition_variable all_left_;
  unsigned serving_ = 0;  // threads still inside serve(), under threads_mutex_
};

// A pool of threads for work that blocks (file I/O, on-device inference, device reads).
class BlockingPool {
 public:
  explicit BlockingPool(unsigned threads);
  ~BlockingPool();

  asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

  // Runs `fn` on the pool; the awaiting task resumes on its own executor with the result or
  // the exception.
  template <typename F>
  awaitable<std::invoke_result_t<F>> run(F fn) {
    using R = std::invoke_result_t<F>;
    // Named locals, not temporaries inside the co_await: g++ 12 destroys such temporaries twice.
    auto task = [f = std::move(fn)]() mutable -> awaitable<R> { co_return f(); };
    auto op = asio::co_spawn(pool_.get_executor(), std::move(task), asio::use_awaitable);
    co_return co_await std::move(op);
  }

  // Runs `fn` on the pool without waiting; a failure goes to the task-failure hook.
  void spawn(std::function<void()> fn, std::string_view label = "blocking");

  void join();

 private:
  asio::thread_pool pool_;
};

inline constexpr unsigned kAppRuntimeThreads = 4;

// The process-wide runtime of the application and the process-wide blocking pool, created on
// first use.
Runtime& app_runtime();
BlockingPool& blocking_pool();

}  // namespace quorix_core::runtime
