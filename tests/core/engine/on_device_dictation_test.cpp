// The dictation worker on the on-device route with the real recogniser library and the tiny
// model (it hears "hello" in any audio): the registered recogniser, the interim task and the
// final recognition at the end of the audio.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/asr/sherpa_local/model_files.hpp"
#include "core/engine/dictation_asr.hpp"
#include "core/engine/on_device_recognizer.hpp"
#include "tests/core/engine/worker_fixture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/tiny_sensevoice.hpp"

namespace {

using OnDeviceLines = std::vector<std::string>;
namespace qs = quorix_core::session;

class OnDeviceDictation : public quorix_test::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    if (!quorix_test::sherpa_library_present())
      GTEST_SKIP() << "sherpa-onnx is not installed in the dependency folder";
    const auto why = quorix_test::write_tiny_sensevoice(quorix_core::asr::sherpa_local::resolve_model_dir());
    ASSERT_TRUE(why.empty()) << why;
    qs::register_on_device_recognizer();
  }
  void TearDown() override {
    qs::set_on_device_recognizer_factory({});
    TempHomeTest::TearDown();
  }
};

TEST_F(OnDeviceDictation, SpeechGivesOneInterimTextThenTheFinalText) {
  quorix_test::WorkerRun run("");
  run.inputs().route = quorix_core::asr::DictationAsrRoute::SherpaLocal;
  run.start();
  EXPECT_EQ(run.until("ready"), (OnDeviceLines{"state:connecting_asr", "state:recording", "ready"}));

  // A second and a half of audio at the pace of speech: the interim task recognises the
  // growing recording on several ticks, all of them "hello", which is sent once.
  for (int i = 0; i < 75; ++i) {
    run.frames(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(run.next(), "interim:hello");
  run.stop_audio();
  const auto rest = run.rest();
  ASSERT_GE(rest.size(), 6u) << ::testing::PrintToString(rest);
  EXPECT_EQ(OnDeviceLines(rest.begin(), rest.begin() + 5),
            (OnDeviceLines{"state:finalizing_asr", "state:correcting", "state:preparing_paste", "final:hello",
                           "state:completed"}));
  // No language model is configured: the recognised text is the final text, with the reason.
  EXPECT_TRUE(rest[5].starts_with("completed:transcript|hello|hello|")) << rest[5];
  EXPECT_EQ(rest.back(), "<closed>");
}

TEST_F(OnDeviceDictation, NoAudioCompletesSilently) {
  quorix_test::WorkerRun run("");
  run.inputs().route = quorix_core::asr::DictationAsrRoute::SherpaLocal;
  run.start();
  run.stop_audio();
  EXPECT_EQ(run.rest(), (OnDeviceLines{"state:connecting_asr", "state:recording", "ready",
                                       "state:finalizing_asr", "final:", "state:completed", "<closed>"}));
}

}  // namespace
