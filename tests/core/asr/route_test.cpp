// The route rule of a dictation and the presence test of the on-device model.
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/asr/route.hpp"
#include "core/asr/sherpa_local/model_files.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace asr = quorix_core::asr;
namespace fs = std::filesystem;
using quorix_core::QuorixError;

TEST(DictationRoute, EndpointFirstThenToken) {
  struct Case {
    bool endpoint, token;
    const char* error;  // nullptr: the relay
  };
  const Case cases[] = {
      {false, false, "remote ASR endpoint is missing"},
      {false, true, "remote ASR endpoint is missing"},
      {true, false, "remote ASR auth token is missing"},
      {true, true, nullptr},
  };
  for (const auto& c : cases) {
    auto route = asr::resolve_dictation_route(c.endpoint, c.token);
    if (c.error) {
      ASSERT_FALSE(route.has_value());
      EXPECT_EQ(route.error(), QuorixError::config(c.error));
    } else {
      ASSERT_TRUE(route.has_value());
      EXPECT_EQ(fmt::format("{}", *route), "Member");
    }
  }
  EXPECT_EQ(fmt::format("{} {} {}", asr::DictationAsrRoute::SherpaLocal, asr::AssistantAsrRoute::Local,
                        asr::AssistantAsrRoute::Remote),
            "SherpaLocal Local Remote");
}

class ModelFilesTest : public quorix_test::TempHomeTest {};

TEST_F(ModelFilesTest, ModelIsPresentOnlyWhenBothFilesAreComplete) {
  const fs::path dir = asr::sherpa_local::resolve_model_dir();
  EXPECT_EQ(dir, data_dir() / "models" / "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8");
  EXPECT_FALSE(asr::sherpa_local::model_ready());

  fs::create_directories(dir);
  auto write = [&](const char* name, std::size_t bytes) {
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out << std::string(bytes, 'x');
  };
  struct Case {
    std::size_t model_bytes, token_bytes;
    bool present;
  };
  const Case cases[] = {
      {1024 * 1024 + 1, 1, true},
      {1024 * 1024, 1, false},  // a model of exactly 1 MiB is an unfinished download
      {1024 * 1024 + 1, 0, false},
  };
  for (const auto& c : cases) {
    write("model.int8.onnx", c.model_bytes);
    write("tokens.txt", c.token_bytes);
    EXPECT_EQ(asr::sherpa_local::model_exists(dir), c.present) << c.model_bytes << " " << c.token_bytes;
  }
  EXPECT_TRUE(asr::sherpa_local::model_ready() == asr::sherpa_local::model_exists(dir));

  // A folder where the model file should be cannot be examined as a file.
  fs::remove(dir / "model.int8.onnx");
  fs::create_directories(dir / "model.int8.onnx");
  EXPECT_FALSE(asr::sherpa_local::model_exists(dir));
}

}  // namespace
