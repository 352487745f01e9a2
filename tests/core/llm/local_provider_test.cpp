#include "core/llm/local_provider.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/scripted_llm.hpp"

namespace {

namespace llm = quorix_core::llm;
namespace asio = boost::asio;
using quorix_test::ScriptedLlm;

// Waits (bounded) for a condition that another thread makes true.
template <typename Pred>
bool eventually(Pred pred) {
  return quorix_test::poll_until(std::move(pred), std::chrono::seconds(30), std::chrono::milliseconds(5));
}

class LocalProviderTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedLlm> model = std::make_shared<ScriptedLlm>();
  std::shared_ptr<llm::LocalLlmEngine> engine = std::make_shared<llm::LocalLlmEngine>(model);
  // Generation jobs run on the process blocking pool and answer after the call returns, so the
  // runtime they answer to must live as long as the process.
  quorix_core::runtime::Runtime& rt = quorix_core::runtime::app_runtime();
  llm::CorrectionRequest request{"helo", {"Quorix"}, "Fix typos.", "helo wrld"};

  llm::LlmResult correct(const llm::LocalLlmProvider& provider) {
    return rt.block_on(provider.correct(request));
  }
};

TEST(CleanLocalReply, CutsTrailingEndMarkersAndWhiteSpace) {
  const std::pair<const char*, const char*> cases[] = {
      {"  Fixed text \n", "Fixed text"},
      {"Fixed text<|im_end|>", "Fixed text"},
      {"Fixed text <|im_end|><|im_end|>  ", "Fixed text"},
      {"Fixed <|im_end|> text", "Fixed <|im_end|> text"},
      {"<|im_end|>", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(llm::clean_local_reply(in), out) << in;
}

TEST_F(LocalProviderTest, RunsChatMlPromptWithItsSettings) {
  model->set_reply({" Hello", " world", "<|im_end|>", " "});
  llm::LocalLlmProvider provider{engine, 0.5f, 3, 2};
  auto r = correct(provider);
  ASSERT_TRUE(r) << r.error().message();
  // Three tokens allowed: the marker written as text is the third and is cut off.
  EXPECT_EQ(*r, "Hello world");

  const auto rec = model->record();
  ASSERT_EQ(rec.tokenized.size(), 2u);
  EXPECT_EQ(rec.tokenized[0], llm::chatml_prefix("Fix typos."));
  EXPECT_EQ(rec.tokenized[1], llm::chatml_suffix("helo wrld"));
  EXPECT_EQ(rec.context_shapes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{4096, 2}}));
  ASSERT_EQ(rec.samplers.size(), 1u);
  EXPECT_FALSE(rec.samplers[0].greedy);
  EXPECT_FLOAT_EQ(rec.samplers[0].temperature, 0.5f);
  EXPECT_EQ(rec.samples, 3);
}

TEST_F(LocalProviderTest, GenerationErrorsPassThroughAndCrashesBecomeTaskErrors) {
  model->faults().new_context = "no memory";
  auto r = correct({engine, 0.0f, 8, 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "LLM correction failed: context creation: no memory");

  model->faults().new_context.reset();
  model->set_reply({"x"});
  model->on_sample([](int) { throw std::runtime_error("sampler exploded"); });
  r = correct({engine, 0.0f, 8, 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "LLM correction failed: spawn_blocking: sampler exploded");

  r = correct({nullptr, 0.0f, 8, 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), quorix_core::QuorixError::Kind::LlmFailed);
}

TEST_F(LocalProviderTest, CallerMayStopWaitingWhileGenerationFinishesInBackground) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> sampling{false};
  model->set_reply({"late"});
  model->on_sample([&](int) {
    sampling = true;
    released.wait();
  });
  struct Releaser {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!done) p.set_value();
      done = true;
    }
    ~Releaser() { (*this)(); }
  } releaser{release};

  llm::LocalLlmProvider provider{engine, 0.0f, 8, 1};
  // The caller's other branch wins as soon as the generation is surely under way; that is
  // how a time limit abandons the call.
  auto stop_waiting = [&]() -> asio::awaitable<void> {
    while (!sampling) {
      asio::steady_timer tick(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await tick.async_wait(asio::use_awaitable);
    }
  };
  auto outcome = rt.block_on([&]() -> asio::awaitable<std::variant<llm::LlmResult, std::monostate>> {
    using namespace asio::experimental::awaitable_operators;
    co_return co_await (provider.correct(request) || stop_waiting());
  }());
  // The generation is still blocked, so only the caller's own limit can have ended the wait.
  EXPECT_EQ(outcome.index(), 1u);
  EXPECT_GE(engine.use_count(), 3);  // this test, the provider, the running generation

  releaser();
  // The generation runs to its end and lets go of its engine share.
  EXPECT_TRUE(eventually([&] { return engine.use_count() == 2; }));
  EXPECT_EQ(model->record().samples, 2);  // "late", then the end token
}

}  // namespace
