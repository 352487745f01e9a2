#include "core/llm/local_engine.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scripted_llm.hpp"

namespace {

namespace llm = quorix_core::llm;
using quorix_test::ScriptedLlm;

constexpr std::uint32_t kCtx = llm::kLocalContextLength;

class LocalEngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedLlm> model = std::make_shared<ScriptedLlm>();
  llm::LocalLlmEngine engine{model};

  llm::LlmResult run(std::string_view system, std::string_view user, float temperature = 0.0f,
                     std::uint32_t max_tokens = 64, std::uint32_t threads = 4, std::uint32_t n_ctx = kCtx) {
    return engine.generate(llm::chatml_prefix(system), llm::chatml_suffix(user), temperature, max_tokens,
                           threads, n_ctx);
  }
  static std::string message(const llm::LlmResult& r) { return r ? "ok: " + *r : r.error().message(); }
};

TEST(ChatMl, PromptHalvesAreExact) {
  EXPECT_EQ(llm::chatml_prefix("Fix typos."), "<|im_start|>system\nFix typos.<|im_end|>\n<|im_start|>user\n");
  EXPECT_EQ(llm::chatml_suffix("helo wrld"),
            "helo wrld<|im_end|>\n<|im_start|>assistant\n<think>\n</think>\n");
}

TEST_F(LocalEngineTest, EvaluatesWholePromptOnceThenOneTokenPerPass) {
  model->set_reply({" Hello", ",", " world", " "});
  auto r = run("S", "u");
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(*r, "Hello, world");

  const auto rec = model->record();
  const std::string prefix = llm::chatml_prefix("S");
  const std::string suffix = llm::chatml_suffix("u");
  ASSERT_EQ(rec.tokenized, (std::vector<std::string>{prefix, suffix}));
  const std::size_t total =
      ScriptedLlm::count_tokens(prefix, true) + ScriptedLlm::count_tokens(suffix, false);

  // Prompt batch: BOS first, positions 0..total-1, output only for the last entry.
  ASSERT_EQ(rec.decoded.size(), 1u + 4u);
  const auto& prompt = rec.decoded[0];
  ASSERT_EQ(prompt.size(), total);
  EXPECT_EQ(prompt.front().token, ScriptedLlm::kBos);
  EXPECT_EQ(prompt[1].token, ScriptedLlm::kImStart);
  for (std::size_t i = 0; i < total; ++i) {
    EXPECT_EQ(prompt[i].position, static_cast<std::int32_t>(i));
    EXPECT_EQ(prompt[i].wants_output, i + 1 == total) << i;
  }
  // Each generated token is evaluated alone at the next position; the end token is not.
  for (std::size_t pass = 1; pass < rec.decoded.size(); ++pass) {
    ASSERT_EQ(rec.decoded[pass].size(), 1u);
    EXPECT_EQ(rec.decoded[pass][0].position, static_cast<std::int32_t>(total + pass - 1));
    EXPECT_TRUE(rec.decoded[pass][0].wants_output);
  }
  EXPECT_EQ(rec.batch_capacities, std::vector<std::size_t>{512});
  EXPECT_EQ(rec.samples, 5);
  EXPECT_EQ(rec.context_shapes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{kCtx, 4}}));
}

TEST_F(LocalEngineTest, CachedContextIsKeptForSameShapeAndReplacedOtherwise) {
  struct Call {
    const char* system;
    std::uint32_t threads;
    std::uint32_t n_ctx;
    int contexts_after;
  };
  // Each call follows the previous one on the same engine.
  const Call calls[] = {
      {"A", 4, kCtx, 1},  // first call creates the context
      {"A", 4, kCtx, 1},  // same system prompt, threads and length: reused
      {"B", 4, kCtx, 2},  // another system prompt
      {"B", 2, kCtx, 3},  // another thread count
      {"B", 2, 2048, 4},  // another context length
      {"B", 2, 2048, 4},
  };
  model->set_reply({"x"});
  int prefix_tokenizations = 0;
  for (const auto& c : calls) {
    auto r = run(c.system, "u", 0.0f, 8, c.threads, c.n_ctx);
    ASSERT_TRUE(r) << message(r);
    const auto rec = model->record();
    EXPECT_EQ(rec.contexts_created, c.contexts_after) << c.system << " " << c.threads;
    prefix_tokenizations = 0;
    for (const auto& t : rec.tokenized) prefix_tokenizations += t.starts_with("<|im_start|>system");
    EXPECT_EQ(prefix_tokenizations, c.contexts_after);
  }
  // The memory is cleared before every call, reused context or not.
  EXPECT_EQ(model->record().memory_clears, static_cast<int>(std::size(calls)));
}

TEST_F(LocalEngineTest, PromptMustLeaveRoomInTheContext) {
  const std::string prefix = llm::chatml_prefix("S");
  const std::size_t fixed =
      ScriptedLlm::count_tokens(prefix, true) + ScriptedLlm::count_tokens(llm::chatml_suffix(""), false);
  model->set_reply({"ok"});

  // One byte is one token here, so the user text sets the total exactly.
  auto at_limit = run("S", std::string(kCtx - fixed, 'a'));
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error().message(),
            "LLM correction failed: prompt too long: 4096 tokens >= 4096 context");
  EXPECT_EQ(model->record().decoded.size(), 0u);

  auto below = run("S", std::string(kCtx - fixed - 1, 'a'));
  ASSERT_TRUE(below) << message(below);
  EXPECT_EQ(*below, "ok");
  // A prompt longer than 512 tokens gets a batch that holds all of it.
  EXPECT_EQ(model->record().batch_capacities.back(), kCtx - 1);
}

TEST_F(LocalEngineTest, TemperatureChoosesGreedyOrSeededSampling) {
  model->set_reply({"x"});
  ASSERT_TRUE(run("S", "u", 0.0f));
  ASSERT_TRUE(run("S", "u", 0.01f));
  ASSERT_TRUE(run("S", "u", 0.011f));
  ASSERT_TRUE(run("S", "u", 0.7f));
  const auto s = model->record().samplers;
  ASSERT_EQ(s.size(), 4u);
  EXPECT_TRUE(s[0].greedy);
  EXPECT_TRUE(s[1].greedy);
  EXPECT_FALSE(s[2].greedy);
  EXPECT_FLOAT_EQ(s[2].temperature, 0.011f);
  EXPECT_EQ(s[2].seed, 1234u);
  EXPECT_FALSE(s[3].greedy);
  EXPECT_FLOAT_EQ(s[3].temperature, 0.7f);
}

TEST_F(LocalEngineTest, TokenLimitStopsGeneration) {
  model->set_reply({"a", "b", "c", "d"});
  auto none = run("S", "u", 0.0f, 0);
  ASSERT_TRUE(none) << message(none);
  EXPECT_EQ(*none, "");
  EXPECT_EQ(model->record().decoded.size(), 1u);  // the prompt is still evaluated
  EXPECT_EQ(model->record().samples, 0);

  auto two = run("S", "u", 0.0f, 2);
  ASSERT_TRUE(two) << message(two);
  EXPECT_EQ(*two, "ab");
}

TEST_F(LocalEngineTest, CharactersSplitAcrossTokensComeOutWhole) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string expected;
  };
  const Case cases[] = {
      {"three-byte character in two pieces", {"\xE4\xBD", "\xA0", "!"}, "\xE4\xBD\xA0!"},
      {"four-byte character byte by byte", {"\xF0", "\x9F", "\x98", "\x80"}, "\xF0\x9F\x98\x80"},
      {"stray continuation byte",
       {"a", "\x80", "b"},
       "a\xEF\xBF\xBD"
       "b"},
      {"lead byte cut short by ASCII", {"\xE4\xBD", "x"}, "\xEF\xBF\xBDx"},
      {"unfinished character at the end is dropped", {"ok", " \xE4\xBD"}, "ok"},
  };
  for (const auto& c : cases) {
    model->set_reply(c.pieces);
    auto r = run("S", "u");
    ASSERT_TRUE(r) << c.name << ": " << message(r);
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

TEST_F(LocalEngineTest, FailuresCarryTheirStepAndLibraryText) {
  struct Case {
    const char* name;
    std::function<void(ScriptedLlm::Faults&)> inject;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"context", [](auto& f) { f.new_context = "out of memory"; },
       "LLM correction failed: context creation: out of memory"},
      {"prefix tokens", [](auto& f) { f.tokenize_prefix = "bad text"; },
       "LLM correction failed: tokenization: bad text"},
      {"suffix tokens", [](auto& f) { f.tokenize_suffix = "bad text"; },
       "LLM correction failed: tokenization: bad text"},
      {"batch add", [](auto& f) { f.batch_add = "batch is full"; },
       "LLM correction failed: batch add: batch is full"},
      {"prompt decode",
       [](auto& f) {
         f.decode_call = 1;
         f.decode_error = "rc 1";
       },
       "LLM correction failed: decode prompt: rc 1"},
      {"token decode",
       [](auto& f) {
         f.decode_call = 2;
         f.decode_error = "no room left";
       },
       "LLM correction failed: decode: no room left"},
      {"piece", [](auto& f) { f.token_to_piece = "unknown token"; },
       "LLM correction failed: token to piece: unknown token"},
  };
  for (const auto& c : cases) {
    auto m = std::make_shared<ScriptedLlm>();
    m->set_reply({"a", "b"});
    c.inject(m->faults());
    llm::LocalLlmEngine e(m);
    auto r = e.generate(llm::chatml_prefix("S"), llm::chatml_suffix("u"), 0.0f, 8, 4, kCtx);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), quorix_core::QuorixError::Kind::LlmFailed) << c.name;
    EXPECT_EQ(r.error().message(), c.expected) << c.name;
  }
}

TEST_F(LocalEngineTest, FailedSetUpKeepsTheOldEntryAndFailedRunKeepsTheNewOne) {
  model->set_reply({"x"});
  ASSERT_TRUE(run("A", "u"));

  // A new system prompt whose tokenization fails: the context for "A" stays cached.
  model->faults().tokenize_prefix = "bad";
  ASSERT_FALSE(run("B", "u"));
  model->faults().tokenize_prefix.reset();
  ASSERT_TRUE(run("A", "u"));
  EXPECT_EQ(model->record().contexts_created, 2);  // "B" made one that was dropped

  // A run that fails after set-up keeps its freshly created entry.
  // Every decode so far succeeded, so the next call's prompt decode is this one.
  model->faults().decode_call = static_cast<int>(model->record().decoded.size()) + 1;
  ASSERT_FALSE(run("C", "u"));
  model->faults().decode_call.reset();
  ASSERT_TRUE(run("C", "u"));
  EXPECT_EQ(model->record().contexts_created, 3);
}

TEST_F(LocalEngineTest, ShutdownStopsBeforeTheNextSample) {
  model->set_reply({"a", "b", "c"});
  model->on_sample([this](int n) {
    if (n == 2) engine.begin_shutdown();
  });
  auto r = run("S", "u");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "LLM correction failed: cancelled: shutting down");
  EXPECT_EQ(model->record().samples, 2);

  // Once shutting down, a generation evaluates its prompt and stops before sampling.
  auto later = run("S", "u");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "LLM correction failed: cancelled: shutting down");
  EXPECT_EQ(model->record().samples, 2);
}

}  // namespace
