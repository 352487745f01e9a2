// The on-device recogniser: tag stripping, the "not available" paths, and the real library path
// on a tiny model of the recogniser's family that the test writes itself (its text is always
// "hello", whatever the audio).
//
// The recogniser is process-wide and never destroyed, as in the application; CTest runs every
// test in its own process. A test that needs no recogniser skips when an earlier test in the
// same process already created one.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "core/asr/sherpa_local/model_files.hpp"
#include "core/asr/sherpa_local/recognizer.hpp"
#include "core/runtime/runtime.hpp"
#include "core/speech/onnx_runtime.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/desktop_rig.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace sl = quorix_core::asr::sherpa_local;
using quorix_core::asr::AsrConfig;
using quorix_core::asr::AsrResult;
using quorix_core::errors::QuorixError;

fs::path support_dir() {
  if (const char* src = std::getenv("QUORIX_SOURCE_DIR"); src && *src)
    return fs::path(src) / "tests" / "support";
  return fs::absolute(fs::path(__FILE__)).parent_path().parent_path().parent_path() / "support";
}

// 16 kHz s16le PCM of a tone, `samples` long.
std::vector<std::uint8_t> tone_pcm(std::size_t samples) {
  std::vector<std::uint8_t> pcm;
  for (std::size_t i = 0; i < samples; ++i) {
    const auto v = static_cast<std::int16_t>(8000 * std::sin(static_cast<double>(i) * 0.07));
    pcm.push_back(static_cast<std::uint8_t>(v & 0xff));
    pcm.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
  }
  return pcm;
}

std::vector<float> tone(std::size_t samples) {
  std::vector<float> s(samples);
  for (std::size_t i = 0; i < samples; ++i)
    s[i] = 0.25f * static_cast<float>(std::sin(static_cast<double>(i) * 0.07));
  return s;
}

class SherpaLocalTest : public quorix_test::TempHomeTest {
 protected:
  quorix_core::runtime::Runtime rt{"sherpa-test", 1};

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return quorix_test::block_on_within(rt, std::move(task));
  }
  AsrResult connect(sl::SherpaLocalProvider& p, std::string language) {
    AsrConfig config;
    config.language = std::move(language);
    auto op = p.connect(config);
    return run(std::move(op));
  }
  void write_tiny_model() {
    const auto result =
        quorix_test::run_program({"/usr/bin/python3", (support_dir() / "make_tiny_sensevoice.py").string(),
                                  sl::resolve_model_dir().string()},
                                 {}, std::chrono::seconds(60));
    ASSERT_EQ(result.status, 0) << "the tiny model could not be written (python3-onnx missing?)";
    ASSERT_TRUE(sl::model_ready());
  }
  bool library_present() const {
    return fs::exists(quorix_core::speech::speech_library_dir() / "libsherpa-onnx-c-api.so");
  }
};

TEST(SherpaTags, EveryTagGoesAndTheRestIsTrimmed) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"<|en|><|NEUTRAL|><|Speech|><|withitn|>Hello world.", "Hello world."},
      {"<|zh|><|HAPPY|>", ""},
      {"  plain text  ", "plain text"},
      {"a<|x|>b <|y|> c", "ab  c"},
      {"<||>kept", "<||>kept"},        // an empty tag is not a tag
      {"<|a|b|>kept", "<|a|b|>kept"},  // a "|" inside is not a tag either
      {"<|open without end", "<|open without end"},
      {"\t<|ja|>\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sl::strip_sensevoice_tags(c.in), c.out) << c.in;
}

TEST_F(SherpaLocalTest, AMissingModelIsNotFoundForPrewarmAndConnect) {
  const std::string expected = "SenseVoice model not found in: " + sl::resolve_model_dir().string();
  auto warmed = sl::prewarm("en");
  ASSERT_FALSE(warmed);
  EXPECT_EQ(warmed.error().kind(), QuorixError::Kind::AsrModelNotFound);
  EXPECT_EQ(warmed.error().detail(), expected);

  // A model of exactly 1 MiB is as absent as none.
  fs::create_directories(sl::resolve_model_dir());
  std::ofstream(sl::resolve_model_dir() / "model.int8.onnx") << std::string(1024 * 1024, 'm');
  std::ofstream(sl::resolve_model_dir() / "tokens.txt") << "a 0\n";
  sl::SherpaLocalProvider provider;
  auto connected = connect(provider, "en");
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind(), QuorixError::Kind::AsrModelNotFound);
  EXPECT_EQ(connected.error().detail(), expected);
}

TEST_F(SherpaLocalTest, WithoutARecogniserNothingIsRecognisedAndFinishingFails) {
  if (sl::recognizer_created()) GTEST_SKIP() << "a recogniser exists in this process";
  EXPECT_EQ(sl::recognize_interim(tone(16000)), std::nullopt);
  EXPECT_EQ(sl::recognize_segment(tone(16000)), std::nullopt);
  sl::SherpaLocalProvider provider;
  const auto pcm = tone_pcm(100);
  auto op = provider.send_audio(pcm);
  ASSERT_TRUE(run(std::move(op)));
  auto finished = run(provider.finish_input());
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().kind(), QuorixError::Kind::AsrProtocol);
  EXPECT_EQ(finished.error().detail(), "SenseVoice not initialized");
  // The audio stays for a later attempt.
  EXPECT_EQ(provider.sample_count(), 100u);
  EXPECT_FALSE(provider.result());
}

TEST_F(SherpaLocalTest, AMissingLibraryIsNotInitialisedNotACrash) {
  if (sl::recognizer_created()) GTEST_SKIP() << "a recogniser exists in this process";
  write_tiny_model();
  quorix_test::TempDir empty_deps;
  quorix_test::ScopedEnv deps("QUORIX_DEPS_DIR", empty_deps.path().string());
  auto warmed = sl::prewarm("en");
  ASSERT_FALSE(warmed);
  EXPECT_EQ(warmed.error().kind(), QuorixError::Kind::AsrProtocol);
  EXPECT_EQ(warmed.error().detail(), "SenseVoice not initialized");
  EXPECT_FALSE(sl::recognizer_created());
}

TEST_F(SherpaLocalTest, TheTinyModelLoadsAndRecognisesThroughTheRealLibrary) {
  if (!library_present()) GTEST_SKIP() << "sherpa-onnx is not installed in the dependency folder";
  write_tiny_model();
  ASSERT_TRUE(sl::prewarm("en"));
  EXPECT_EQ(sl::recognizer_language(), "en");

  // Interim recognition needs half a second.
  EXPECT_EQ(sl::recognize_interim(tone(7999)), std::nullopt);
  EXPECT_EQ(sl::recognize_interim(tone(8000)), "hello");
  EXPECT_EQ(sl::recognize_segment({}), std::nullopt);
  EXPECT_EQ(sl::recognize_segment(tone(16000)), "hello");

  // A dictation asking for another language keeps the recogniser of the first creation.
  sl::SherpaLocalProvider provider;
  ASSERT_TRUE(connect(provider, "zh"));
  EXPECT_EQ(sl::recognizer_language(), "en");
  auto pcm = tone_pcm(16000);
  pcm.push_back(0x7f);  // an odd last byte is dropped
  auto sent = provider.send_audio(pcm);
  ASSERT_TRUE(run(std::move(sent)));
  EXPECT_EQ(provider.sample_count(), 16000u);
  ASSERT_TRUE(run(provider.finish_input()));
  EXPECT_EQ(provider.result(), "hello");
  EXPECT_EQ(provider.sample_count(), 0u);

  // Without audio the result is empty text: the worker reads it as closed without text.
  ASSERT_TRUE(connect(provider, "en"));
  EXPECT_FALSE(provider.result());
  ASSERT_TRUE(run(provider.finish_input()));
  EXPECT_EQ(provider.result(), "");

  run(provider.close());
  EXPECT_TRUE(provider.closed());
  EXPECT_FALSE(provider.result());
}

TEST_F(SherpaLocalTest, ConcurrentRecognitionsAreSerialised) {
  if (!library_present()) GTEST_SKIP() << "sherpa-onnx is not installed in the dependency folder";
  write_tiny_model();
  ASSERT_TRUE(sl::prewarm(""));
  EXPECT_EQ(sl::recognizer_language(), "auto");
  std::vector<std::thread> threads;
  std::atomic<int> hellos{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 3; ++k)
        if (sl::recognize_segment(tone(12000)) == "hello") ++hellos;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(hellos, 12);
}

}  // namespace
