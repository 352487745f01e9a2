// The on-device path on the real llama.cpp from the dependency folder, with a tiny model the
// test writes itself. Skipped only when that folder has no llama.cpp (scripts/install-deps
// puts it there).
#include "core/llm/llama_backend.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "core/llm/model_manager.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/tiny_gguf.hpp"

namespace {

namespace llm = quorix_core::llm;
namespace fs = std::filesystem;

const std::string kSpace = "\xe2\x96\x81";

quorix_test::TinyGgufOptions favouring(std::string token) {
  quorix_test::TinyGgufOptions o;
  o.favourite_token = std::move(token);
  return o;
}

class LlamaBackendTest : public quorix_test::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    if (!llm::llama_support_built())
      GTEST_SKIP() << "built without llama.cpp headers; run scripts/install-deps and configure again";
    if (!fs::exists(llm::llama_library_dir() / "libllama.so"))
      GTEST_SKIP() << "no llama.cpp in " << llm::llama_library_dir() << "; run scripts/install-deps";
  }

  // Writes a tiny model into the models folder and loads it through a manager.
  void load(const quorix_test::TinyGgufOptions& options, const char* name = "tiny.gguf") {
    auto file = llm::local_model_path(data_dir(), name);
    ASSERT_TRUE(file);
    fs::create_directories(file->parent_path());
    quorix_test::write_tiny_gguf(*file, options);
    auto loaded = manager.load(*file);
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_TRUE(manager.is_ready());
  }

  llm::LlmResult correct(float temperature, std::uint32_t max_tokens, std::string system = "Fix the text.",
                         std::string user = "helo wrld") {
    auto provider = manager.get_provider(temperature, max_tokens, 2);
    if (!provider) return std::unexpected(quorix_core::QuorixError::internal("no provider"));
    llm::CorrectionRequest request{user, {}, std::move(system), std::move(user)};
    return rt.block_on(provider->correct(request));
  }

  llm::ModelManager manager;
  // Generation jobs answer from the process blocking pool; see local_provider_test.cpp.
  quorix_core::runtime::Runtime& rt = quorix_core::runtime::app_runtime();
};

TEST_F(LlamaBackendTest, GeneratesWhatTheModelFavoursUpToTheTokenLimit) {
  load(favouring(kSpace + "hello"));
  struct Case {
    float temperature;
    std::uint32_t max_tokens;
    const char* expected;
  };
  // Greedy and seeded sampling agree on a model this sure of itself; the limit counts tokens.
  for (const Case& c : {Case{0.0f, 3, "hello hello hello"}, Case{0.7f, 2, "hello hello"},
                        Case{0.0f, 1, "hello"}, Case{0.0f, 0, ""}}) {
    auto r = correct(c.temperature, c.max_tokens);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.temperature << " " << c.max_tokens;
  }
}

TEST_F(LlamaBackendTest, EndOfTurnTokenEndsTheAnswer) {
  for (const char* end : {"<|im_end|>", "</s>"}) {
    manager.unload();
    load(favouring(end), "end.gguf");
    auto r = correct(0.0f, 16);
    ASSERT_TRUE(r) << end << ": " << r.error().message();
    EXPECT_EQ(*r, "") << end;
  }
}

TEST_F(LlamaBackendTest, SeededSamplingRepeatsItselfAcrossCallsAndSystemPrompts) {
  quorix_test::TinyGgufOptions random_model;
  random_model.seed = 42;
  load(random_model);
  auto first = correct(0.9f, 12);
  ASSERT_TRUE(first) << first.error().message();
  // Another system prompt replaces the cached context; coming back gives the same answer.
  auto other = correct(0.9f, 12, "Translate.");
  ASSERT_TRUE(other) << other.error().message();
  auto again = correct(0.9f, 12);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *first);
}

TEST_F(LlamaBackendTest, PromptThatFillsTheContextIsRefused) {
  load(favouring(kSpace + "hello"));
  auto r = correct(0.0f, 4, std::string(5000, 'a'));
  ASSERT_FALSE(r);
  const std::string text = r.error().message();
  const std::string head = "LLM correction failed: prompt too long: ";
  const std::string tail = " tokens >= 4096 context";
  ASSERT_TRUE(text.starts_with(head) && text.ends_with(tail)) << text;
  const std::string count = text.substr(head.size(), text.size() - head.size() - tail.size());
  ASSERT_FALSE(count.empty());
  ASSERT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << text;
  EXPECT_GE(std::stoi(count), 5000);
  // The engine is still usable afterwards.
  auto ok = correct(0.0f, 1);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "hello");
}

TEST_F(LlamaBackendTest, ContextRunningFullDuringGenerationIsADecodeError) {
  load(favouring(kSpace + "hello"));
  auto provider = manager.get_provider(0.0f, 0, 1);
  ASSERT_TRUE(provider);
  // A short context that the prompt fits but the answer outgrows.
  auto r = provider->engine->generate(llm::chatml_prefix("s"), llm::chatml_suffix("u"), 0.0f, 2000, 1, 256);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("LLM correction failed: decode: llama_decode returned 1"))
      << r.error().message();
}

TEST_F(LlamaBackendTest, MissingOrBrokenModelFileIsReportedNotFatal) {
  auto missing = manager.load(data_dir() / "models" / "absent.gguf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(manager.status().kind, llm::LocalLlmStatus::Kind::ModelMissing);
  EXPECT_TRUE(missing.error().message().starts_with("LLM correction failed: on-device model not available: "))
      << missing.error().message();

  const fs::path broken = data_dir() / "models" / "broken.gguf";
  fs::create_directories(broken.parent_path());
  std::ofstream(broken) << "GGUF but not really a model";
  auto bad = manager.load(broken);
  ASSERT_FALSE(bad);
  EXPECT_EQ(manager.status().kind, llm::LocalLlmStatus::Kind::Failed);
  EXPECT_NE(manager.status().message.find("broken.gguf"), std::string::npos);
  // The library's own reason comes through, not only our fallback text.
  EXPECT_EQ(manager.status().message.find("could not load"), std::string::npos) << manager.status().message;
  EXPECT_TRUE(bad.error().message().starts_with("LLM correction failed: on-device model failed to load: "))
      << bad.error().message();
  EXPECT_FALSE(manager.get_provider(0.0f, 1, 1));
}

// What sits under the model's name may be no model file at all; the load ends failed with the
// reason at once. Read the plain way, a FIFO would hold the load until something writes to it.
TEST_F(LlamaBackendTest, NameThatIsNotARegularFileFailsAtOnce) {
  const fs::path models = data_dir() / "models";
  fs::create_directories(models / "folder.gguf");
  ASSERT_EQ(::mkfifo((models / "pipe.gguf").c_str(), 0600), 0);
  for (const char* name : {"folder.gguf", "pipe.gguf"}) {
    SCOPED_TRACE(name);
    const fs::path file = models / name;
    auto done = std::async(std::launch::async, [&] { return manager.load(file); });
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the load waits on " << name;
      // A writer lets a reader blocked in open() go.
      const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    auto r = done.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(manager.status(), llm::LocalLlmStatus::failed(file.string() + ": not a regular file"));
    EXPECT_EQ(r.error().message(), "LLM correction failed: on-device model failed to load: " + file.string() +
                                       ": not a regular file");
  }
}

TEST_F(LlamaBackendTest, LibraryOfAnotherReleaseIsNeverOpened) {
  // A folder that looks right but records another release: its structs might differ.
  const fs::path dir = home() / "deps" / "llama" / "lib";
  fs::create_directories(dir);
  fs::create_symlink(llm::llama_library_dir() / "libllama.so", dir / "libllama.so");
  std::ofstream(dir.parent_path() / "VERSION") << "some-other-release\n";
  // The file is looked at before the library, so there must be one.
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "x.gguf") << "GGUF";
  auto model = llm::load_llama_model(data_dir() / "x.gguf", {}, dir);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().kind, llm::ModelLoadError::Kind::LibraryMissing);
  EXPECT_NE(model.error().message.find("some-other-release"), std::string::npos) << model.error().message;
}

// Needs no library at all, so it also runs where the others skip.
TEST(LlamaLibraryAbsent, ManagerReportsNotAvailable) {
  quorix_test::TempDir empty;
  llm::ModelManager manager([&](const fs::path& file, const llm::ModelLoadOptions& options) {
    return llm::load_llama_model(file, options, empty.path() / "llama" / "lib");
  });
  std::ofstream(empty.path() / "model.gguf") << "GGUF";
  auto r = manager.load(empty.path() / "model.gguf");
  ASSERT_FALSE(r);
  EXPECT_EQ(manager.status().kind, llm::LocalLlmStatus::Kind::LibraryMissing);
  EXPECT_TRUE(r.error().message().starts_with("LLM correction failed: on-device model not available: "))
      << r.error().message();
  EXPECT_FALSE(manager.is_ready());
  EXPECT_FALSE(manager.get_provider(0.0f, 1, 1));
}

}  // namespace
