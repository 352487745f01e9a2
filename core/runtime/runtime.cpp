#include "core/runtime/runtime.hpp"
#include "core/runtime/serve_loop.hpp"

#include <algorithm>
#include <mutex>

#include "core/runtime/foreign_completion.hpp"
#include "core/runtime/logging.hpp"

namespace quorix_core::runtime {
namespace {

constexpr std::string_view kRuntimeLog = "quorix_core::runtime";

std::mutex g_hook_mutex;
TaskFailureHook g_hook;

std::string describe(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
  return "no exception";
}

}  // namespace

void set_task_failure_hook(TaskFailureHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

void report_task_failure(std::string_view task, std::exception_ptr error) noexcept {
  try {
    TaskFailureHook hook;
    {
      std::lock_guard lock(g_hook_mutex);
      hook = g_hook;
    }
    log::error(kRuntimeLog, "{} failed: {}", task, describe(error));
    if (hook) hook(task, error);
  } catch (...) {
    // Reporting must never take the process down.
  }
}

Runtime::Runtime(std::string name, unsigned threads)
    : name_(std::move(name)), work_(asio::make_work_guard(context_)) {
  threads = std::max(1u, threads);
  std::lock_guard lock(threads_mutex_);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    ++serving_;
    threads_.emplace_back([this] { serve(); });
  }
}

void serve_until_done(asio::io_context& io, std::string_view label) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      // A handler threw outside any task: report it and keep the thread serving.
      report_task_failure(label, std::current_exception());
    }
  }
}

void Runtime::serve() {
  serve_until_done(context_, name_);
  // The last touch of this object: a thread that was let go instead of joined is waited for here.
  std::lock_guard lock(threads_mutex_);
  --serving_;
  all_left_.notify_all();
}

Runtime::~Runtime() {
  shutdown();
  std::unique_lock lock(threads_mutex_);
  all_left_.wait(lock, [&] { return serving_ == 0; });
}

void Runtime::spawn(awaitable<void> task, std::string_view label) {
  asio::co_spawn(executor(), std::move(task), [label = std::string(label)](std::exception_ptr error) {
    if (error) report_task_failure(label, error);
  });
}

void Runtime::shutdown() {
  work_.reset();
  context_.stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  bool own_thread = false;
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      // A task shutting down its own runtime: this thread leaves the context once the task's
      // handler returns.
      own_thread = true;
      t.detach();
    } else {
      t.join();
    }
  }
  if (!own_thread) ForeignCompletion::wait_idle();
}

BlockingPool::BlockingPool(unsigned threads) : pool_(std::max(1u, threads)) {}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::spawn(std::function<void()> fn, std::string_view label) {
  asio::post(pool_, [fn = std::move(fn), label = std::string(label)] {
    try {
      fn();
    } catch (...) {
      report_task_failure(label, std::current_exception());
    }
  });
}

void BlockingPool::join() { pool_.join(); }

Runtime& app_runtime() {
  // Tasks here mostly wait; what blocks goes to the blocking pool. More threads than this only
  // add hand-overs between idle threads to every answer.
  static Runtime runtime("app-runtime", kAppRuntimeThreads);
  return runtime;
}

BlockingPool& blocking_pool() {
  // The runtime is created first so that it is destroyed last: blocking jobs still running at
  // exit answer tasks on it, and the pool joins them when it is destroyed.
  app_runtime();
  static BlockingPool pool(8);
  return pool;
}

}  // namespace quorix_core::runtime
