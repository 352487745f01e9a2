#include "core/runtime/runtime.hpp"

#include <algorithm>
#include <mutex>

#include "core/runtime/foreign_completion.hpp"
#include "core/runtime/logging.hpp"

namespace quorix_core::runtime {
namespace {

constexpr std::string_view kTarget = "quorix_core::runtime";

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
    log::error(kTarget, "{} failed: {}", task, describe(error));
    if (hook) hook(task, error);
  } catch (...) {
    // Reporting must never take the process down.
  }
}

Runtime::Runtime(std::string name, unsigned threads)
    : name_(std::move(name)), work_(asio::make_work_guard(context_)) {
  threads = std::max(1u, threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          context_.run();
          return;
        } catch (...) {
          // A handler threw outside any task: report it and keep the thread serving.
          report_task_failure(name_, std::current_exception());
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(awaitable<void> task, std::string_view label) {
  asio::co_spawn(executor(), std::move(task),
                 [label = std::string(label)](std::exception_ptr error) {
                   if (error) report_task_failure(label, error);
                 });
}

void Runtime::shutdown() {
  work_.reset();
  context_.stop();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads_.clear();
  ForeignCompletion::wait_idle();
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
  static Runtime runtime("app-runtime", std::max(2u, std::thread::hardware_concurrency()));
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
