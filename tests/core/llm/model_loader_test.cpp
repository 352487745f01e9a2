// The loader over a manager whose models come from a gated stand-in: a load stays in the
// "library" until the test opens the gate or the loader abandons it, so each case can act while
// a load is running.
#include "core/llm/model_loader.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/llm/model_manager.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/scripted_llm.hpp"

namespace {

namespace llm = quorix_core::llm;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = llm::LocalLlmStatus::Kind;
using Names = std::vector<std::string>;

class LocalModelLoaderTest : public ::testing::Test {
 protected:
  // A load still running ends before the stand-in it calls goes.
  ~LocalModelLoaderTest() override {
    open_gate();
    loader.stop(quorix_test::kWaitLimit);
  }

  // Lets every load waiting in the stand-in (and every later one) finish.
  void open_gate() {
    std::lock_guard lock(mutex_);
    gate_open_ = true;
    changed_.notify_all();
  }
  // Waits until `n` loads have started.
  bool started(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, quorix_test::kWaitLimit, [&] { return opened_.size() >= n; });
  }
  Names opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  Names abandoned() {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }
  bool status_becomes(Kind kind) {
    return quorix_test::poll_until([&] { return manager->status().kind == kind; });
  }
  // What the loaded model answers: the name of its file.
  std::string loaded_reply() {
    auto provider = manager->get_provider(0.0f, 4, 1);
    if (!provider) return "<none>";
    auto text =
        provider->engine->generate(llm::chatml_prefix("s"), llm::chatml_suffix("u"), 0.0f, 4, 1, 4096);
    return text ? *text : text.error().message();
  }

  std::shared_ptr<llm::ModelManager> manager = std::make_shared<
      llm::ModelManager>([this](const fs::path& file, const llm::ModelLoadOptions& options)
                             -> std::expected<std::shared_ptr<llm::LocalModel>, llm::ModelLoadError> {
    const std::string name = file.filename().string();
    std::unique_lock lock(mutex_);
    opened_.push_back(name);
    changed_.notify_all();
    // The library asks `cancelled` between tensors; this stand-in asks it every millisecond.
    const auto deadline = std::chrono::steady_clock::now() + quorix_test::kWaitLimit;
    while (!gate_open_) {
      if (options.cancelled && options.cancelled()) {
        abandoned_.push_back(name);
        return std::unexpected(llm::ModelLoadError{llm::ModelLoadError::Kind::Cancelled, name});
      }
      if (std::chrono::steady_clock::now() > deadline)
        return std::unexpected(llm::ModelLoadError{llm::ModelLoadError::Kind::Failed, "gate never opened"});
      changed_.wait_for(lock, 1ms);
    }
    auto model = std::make_shared<quorix_test::ScriptedLlm>();
    model->set_reply({name});
    return model;
  });
  llm::LocalModelLoader loader{manager, "/data"};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool gate_open_ = false;
  Names opened_;
  Names abandoned_;
};

TEST_F(LocalModelLoaderTest, ModelAskedForAgainWhileItLoadsIsReadOnce) {
  loader.want("a.gguf");
  ASSERT_TRUE(started(1));
  EXPECT_EQ(manager->status().kind, Kind::Loading);
  // A configuration reloaded at every dictation start names the same file each time.
  loader.want("a.gguf");
  loader.want("a.gguf");
  open_gate();
  ASSERT_TRUE(status_becomes(Kind::Ready));
  loader.stop(quorix_test::kWaitLimit);
  EXPECT_EQ(opened(), Names{"a.gguf"});
  EXPECT_TRUE(abandoned().empty());
  EXPECT_EQ(loaded_reply(), "a.gguf");
}

TEST_F(LocalModelLoaderTest, AnotherFileReplacesTheModelAndAbandonsALoadStillRunning) {
  loader.want("a.gguf");
  ASSERT_TRUE(started(1));
  loader.want("b.gguf");  // while a.gguf is still being read
  ASSERT_TRUE(started(2));
  EXPECT_EQ(abandoned(), Names{"a.gguf"});
  open_gate();
  ASSERT_TRUE(status_becomes(Kind::Ready));
  EXPECT_EQ(loaded_reply(), "b.gguf");

  // With b.gguf loaded, naming c.gguf releases b.gguf for it.
  auto b = manager->get_provider(0.0f, 1, 1);
  ASSERT_TRUE(b);
  std::weak_ptr<llm::LocalLlmEngine> b_engine = b->engine;
  b.reset();
  loader.want("c.gguf");
  ASSERT_TRUE(quorix_test::poll_until([&] { return loaded_reply() == "c.gguf"; })) << loaded_reply();
  EXPECT_EQ(manager->status().kind, Kind::Ready);
  EXPECT_TRUE(b_engine.expired());
  EXPECT_EQ(opened(), (Names{"a.gguf", "b.gguf", "c.gguf"}));
}

TEST_F(LocalModelLoaderTest, StopAbandonsTheRunningLoadAndNothingLoadsAfterIt) {
  loader.want("a.gguf");
  ASSERT_TRUE(started(1));
  loader.stop(quorix_test::kWaitLimit);
  EXPECT_EQ(abandoned(), Names{"a.gguf"});
  EXPECT_EQ(manager->status().kind, Kind::NotLoaded);
  EXPECT_FALSE(manager->get_provider(0.0f, 1, 1));

  open_gate();
  loader.want("b.gguf");
  EXPECT_EQ(opened(), Names{"a.gguf"});
  EXPECT_EQ(manager->status().kind, Kind::NotLoaded);
}

}  // namespace
