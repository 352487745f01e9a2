#include "core/llm/model_manager.hpp"

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/logging.hpp"
#include "tests/support/scripted_llm.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace llm = quorix_core::llm;
namespace log = quorix_core::runtime::log;
using quorix_test::ScriptedLlm;
using Kind = llm::LocalLlmStatus::Kind;

constexpr const char* kUnloadWarning =
    "unload_sync: 1 active inference task(s) did not stop within deadline; proceeding to drop "
    "engine anyway";

// A manager whose loader hands out scripted models, or fails as told.
class ModelManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::tmpfile();
    log::init(
        [this](std::string_view line) {
          std::lock_guard lock(lines_mutex_);
          lines_.emplace_back(line);
        },
        "info", sink_);
  }
  void TearDown() override {
    log::init({}, "info", stderr);
    std::fclose(sink_);
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }
  bool logged(std::string_view text) {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  std::optional<llm::ModelLoadError> next_failure;
  std::shared_ptr<ScriptedLlm> last_model;
  std::vector<std::filesystem::path> opened;
  llm::ModelManager manager{[this](const std::filesystem::path& file, const llm::ModelLoadOptions&)
                                -> std::expected<std::shared_ptr<llm::LocalModel>, llm::ModelLoadError> {
    opened.push_back(file);
    if (next_failure) return std::unexpected(*next_failure);
    last_model = std::make_shared<ScriptedLlm>();
    last_model->set_reply({"fixed"});
    return last_model;
  }};

  // A weak view of the loaded engine, to see when it is released.
  std::weak_ptr<llm::LocalLlmEngine> loaded_engine() {
    auto p = manager.get_provider(0.0f, 1, 1);
    return p ? std::weak_ptr<llm::LocalLlmEngine>(p->engine) : std::weak_ptr<llm::LocalLlmEngine>();
  }

 private:
  std::FILE* sink_ = nullptr;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

TEST_F(ModelManagerTest, NothingLoadedAnswersNothingAndUnloadsQuietly) {
  EXPECT_EQ(manager.status(), llm::LocalLlmStatus{});
  EXPECT_FALSE(manager.is_ready());
  EXPECT_FALSE(manager.get_provider(0.2f, 64, 4));
  EXPECT_FALSE(manager.loading());
  manager.unload_sync();
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(manager.status().kind, Kind::NotLoaded);
}

TEST_F(ModelManagerTest, LoadedModelHandsOutProvidersThatGenerate) {
  auto status = manager.subscribe();
  ASSERT_TRUE(manager.load("/data/models/m.gguf"));
  EXPECT_EQ(opened, std::vector<std::filesystem::path>{"/data/models/m.gguf"});
  EXPECT_TRUE(manager.is_ready());
  EXPECT_EQ(status.borrow().kind, Kind::Ready);
  EXPECT_FALSE(manager.loading());

  auto provider = manager.get_provider(0.3f, 16, 2);
  ASSERT_TRUE(provider);
  EXPECT_FLOAT_EQ(provider->temperature, 0.3f);
  EXPECT_EQ(provider->max_tokens, 16u);
  EXPECT_EQ(provider->n_threads, 2u);
  auto text =
      provider->engine->generate(llm::chatml_prefix("s"), llm::chatml_suffix("u"), provider->temperature,
                                 provider->max_tokens, provider->n_threads, 4096);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "fixed");
}

TEST_F(ModelManagerTest, LoadFailuresSetStatusAndSayWhy) {
  struct Case {
    llm::ModelLoadError failure;
    llm::LocalLlmStatus status;
    const char* message;
  };
  const Case cases[] = {
      {{llm::ModelLoadError::Kind::LibraryMissing, "libllama.so not found"},
       {Kind::LibraryMissing, {}},
       "LLM correction failed: on-device model not available: libllama.so not found"},
      {{llm::ModelLoadError::Kind::ModelMissing, "/m.gguf not found"},
       {Kind::ModelMissing, {}},
       "LLM correction failed: on-device model not available: /m.gguf not found"},
      {{llm::ModelLoadError::Kind::Failed, "/m.gguf: bad magic"},
       llm::LocalLlmStatus::failed("/m.gguf: bad magic"),
       "LLM correction failed: on-device model failed to load: /m.gguf: bad magic"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(manager.load("/m.gguf"));  // a loaded model is released by a failed reload
    next_failure = c.failure;
    auto r = manager.load("/m.gguf");
    next_failure.reset();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(manager.status(), c.status);
    EXPECT_FALSE(manager.is_ready());
    EXPECT_FALSE(manager.get_provider(0.0f, 1, 1));
    EXPECT_FALSE(manager.loading());
  }
}

TEST_F(ModelManagerTest, SecondLoadWhileOneRunsIsRefused) {
  manager.loading() = true;
  auto r = manager.load("/m.gguf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "LLM correction failed: on-device model: a load is already running");
  EXPECT_TRUE(opened.empty());
  manager.loading() = false;
}

TEST_F(ModelManagerTest, ReloadReleasesThePreviousEngine) {
  ASSERT_TRUE(manager.load("/a.gguf"));
  auto first = loaded_engine();
  ASSERT_TRUE(manager.load("/b.gguf"));
  EXPECT_TRUE(first.expired());
  EXPECT_FALSE(loaded_engine().expired());
}

TEST_F(ModelManagerTest, UnloadWithoutHoldersReleasesAtOnce) {
  ASSERT_TRUE(manager.load("/m.gguf"));
  auto engine = loaded_engine();
  manager.unload_sync();
  EXPECT_TRUE(engine.expired());
  EXPECT_FALSE(manager.get_provider(0.0f, 1, 1));
  EXPECT_FALSE(logged("unload_sync"));
  // unload_sync is for the exit path and leaves the status alone; unload reports it.
  EXPECT_TRUE(manager.is_ready());
  manager.unload();
  EXPECT_EQ(manager.status().kind, Kind::NotLoaded);
}

TEST_F(ModelManagerTest, UnloadWaitsForAHeldProviderThenGivesUpWithAWarning) {
  ASSERT_TRUE(manager.load("/m.gguf"));
  auto provider = manager.get_provider(0.0f, 8, 1);
  ASSERT_TRUE(provider);
  std::weak_ptr<llm::LocalLlmEngine> engine = provider->engine;

  manager.unload_sync();
  EXPECT_TRUE(logged(kUnloadWarning));
  EXPECT_TRUE(engine.lock()->shutting_down());
  EXPECT_FALSE(manager.get_provider(0.0f, 1, 1));

  // A generation started on the held share stops before sampling anything.
  auto late = provider->engine->generate(llm::chatml_prefix("s"), llm::chatml_suffix("u"), 0.0f, 8, 1, 4096);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "LLM correction failed: cancelled: shutting down");
  EXPECT_EQ(last_model->record().samples, 0);

  // The last holder releases the engine.
  EXPECT_FALSE(engine.expired());
  provider.reset();
  EXPECT_TRUE(engine.expired());
}

TEST_F(ModelManagerTest, UnloadStopsARunningGenerationAndWaitsForIt) {
  ASSERT_TRUE(manager.load("/m.gguf"));
  auto model = last_model;
  model->set_reply({"a", "b", "c"});

  std::promise<void> sampling;
  auto provider = manager.get_provider(0.0f, 8, 1);
  ASSERT_TRUE(provider);
  std::weak_ptr<llm::LocalLlmEngine> weak = provider->engine;
  model->on_sample([&, weak](int n) {
    if (n != 1) return;
    sampling.set_value();
    // Hold this token until the unload has told the engine to stop.
    while (!weak.lock()->shutting_down()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  auto generation = std::async(std::launch::async, [engine = std::move(provider->engine)]() mutable {
    auto r = engine->generate(llm::chatml_prefix("s"), llm::chatml_suffix("u"), 0.0f, 8, 1, 4096);
    engine.reset();
    return r;
  });
  provider.reset();
  sampling.get_future().wait();

  manager.unload_sync();
  auto result = generation.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "LLM correction failed: cancelled: shutting down");
  EXPECT_EQ(model->record().samples, 1);
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(logged("unload_sync"));
}

TEST_F(ModelManagerTest, ConfiguredNameIsLookedUpInTheModelsFolder) {
  ASSERT_TRUE(manager.load_named("/home/u/.quorix", "m.gguf"));
  EXPECT_EQ(opened, std::vector<std::filesystem::path>{"/home/u/.quorix/models/m.gguf"});

  auto bad = manager.load_named("/home/u/.quorix", "../m.gguf");
  ASSERT_FALSE(bad);
  EXPECT_EQ(manager.status(), llm::LocalLlmStatus::failed("invalid on-device model file name \"../m.gguf\""));
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_FALSE(manager.get_provider(0.0f, 1, 1));
}

TEST(LocalModelPath, OnlyPlainFileNamesInsideTheModelsFolder) {
  auto ok = llm::local_model_path("/home/u/.quorix", "Qwen3.5-4B-Q4_K_M.gguf");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, std::filesystem::path("/home/u/.quorix/models/Qwen3.5-4B-Q4_K_M.gguf"));
  for (const char* bad : {"", ".", "..", "../secret.gguf", "sub/m.gguf", "/etc/m.gguf"}) {
    auto r = llm::local_model_path("/home/u/.quorix", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(),
              std::string("LLM correction failed: invalid on-device model file name \"") + bad + "\"");
  }
}

TEST(LocalLlmStatusJson, VariantNamesAndFailedWithMessage) {
  using nlohmann::json;
  const std::pair<llm::LocalLlmStatus, json> cases[] = {
      {{Kind::NotLoaded, {}}, "NotLoaded"},
      {{Kind::LibraryMissing, {}}, "LibraryMissing"},
      {{Kind::ModelMissing, {}}, "ModelMissing"},
      {{Kind::Loading, {}}, "Loading"},
      {{Kind::Ready, {}}, "Ready"},
      {{Kind::Unloading, {}}, "Unloading"},
      {llm::LocalLlmStatus::failed("bad magic"), json{{"Failed", "bad magic"}}},
  };
  for (const auto& [status, form] : cases) {
    EXPECT_EQ(json(status), form);
    EXPECT_EQ(form.get<llm::LocalLlmStatus>(), status);
  }
  for (const json& bad : {json("Failed"), json("ready"), json{{"Failed", 1}}, json(3)})
    EXPECT_THROW(bad.get<llm::LocalLlmStatus>(), json::exception) << bad.dump();
}

}  // namespace
