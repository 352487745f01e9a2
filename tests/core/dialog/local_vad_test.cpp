// The voice-activity detector: its state machine on a scripted model (framing, confirmation,
// false alarms, hold times, the 30 s cap, what a segment holds), and the real Silero model on
// synthetic speech and silence.
#include <algorithm>
#include <cstring>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/dialog/local_vad.hpp"
#include "core/dialog/vad_engine.hpp"
#include "core/speech/onnx_runtime.hpp"
#include "tests/support/desktop_rig.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace dialog = quorix_core::dialog;
using dialog::LocalVad;
using dialog::LocalVadEvent;
using dialog::VadState;
using EventKind = LocalVadEvent::Kind;

// A model that answers scripted probabilities (the last one again once the script ends) and
// moves a clock on by one frame's duration per frame, so time follows the audio.
struct ScriptedModel : dialog::VadModel {
  std::deque<float> script;
  float last = 0.0f;
  int resets = 0;
  std::chrono::steady_clock::time_point* clock;

  explicit ScriptedModel(std::chrono::steady_clock::time_point* c) : clock(c) {}
  float probability(std::span<const std::int16_t> frame) override {
    EXPECT_EQ(frame.size(), dialog::kVadFrameSamples);
    *clock += std::chrono::milliseconds(32);
    if (!script.empty()) {
      last = script.front();
      script.pop_front();
    }
    return last;
  }
  void reset() override { ++resets; }
};

struct Harness {
  std::chrono::steady_clock::time_point now{};
  ScriptedModel* model = nullptr;
  std::unique_ptr<LocalVad> vad;
  std::int16_t next_sample = 0;  // samples carry their position (mod 2^15) to check contents

  Harness() {
    auto m = std::make_unique<ScriptedModel>(&now);
    model = m.get();
    vad = std::make_unique<LocalVad>(std::move(m), [this] { return now; });
  }
  void script(std::size_t frames, float p) { model->script.insert(model->script.end(), frames, p); }
  std::vector<std::int16_t> chunk(std::size_t n) {
    std::vector<std::int16_t> c(n);
    for (auto& s : c) {
      s = next_sample;
      next_sample = static_cast<std::int16_t>((next_sample + 1) & 0x7fff);
    }
    return c;
  }
  std::vector<LocalVadEvent> push(std::size_t n, bool duplex = false) { return vad->push(chunk(n), duplex); }
  // Pushes whole frames one at a time; returns every event with the frame number it came in.
  std::vector<std::pair<std::uint64_t, LocalVadEvent>> frames(std::size_t n, bool duplex = false) {
    std::vector<std::pair<std::uint64_t, LocalVadEvent>> out;
    for (std::size_t i = 0; i < n; ++i)
      for (auto& e : push(dialog::kVadFrameSamples, duplex)) out.emplace_back(vad->frames(), std::move(e));
    return out;
  }
};

std::vector<EventKind> kinds(const std::vector<std::pair<std::uint64_t, LocalVadEvent>>& events) {
  std::vector<EventKind> k;
  for (const auto& [frame, e] : events) k.push_back(e.kind);
  return k;
}

TEST(LocalVadMachine, TwentyMillisecondChunksGiveFiveFramesPerEightPushes) {
  Harness h;
  const std::vector<std::uint64_t> frames_after_push = {0, 1, 1, 2, 3, 3, 4, 5};
  for (int round = 0; round < 2; ++round)
    for (std::size_t i = 0; i < frames_after_push.size(); ++i) {
      h.push(320);
      EXPECT_EQ(h.vad->frames(), frames_after_push[i] + 5 * round) << "push " << i + 1 << " round " << round;
    }
}

TEST(LocalVadMachine, ConfirmationNeedsSixVoiceFramesNormallyAndThirteenInDuplex) {
  struct Case {
    std::string name;
    float p;
    bool duplex;
    std::optional<std::uint64_t> confirmed_at;  // frame of SpeechStart
    VadState after_20;
  };
  const std::vector<Case> cases = {
      {"normal 0.6", 0.6f, false, 6, VadState::Speaking},
      {"normal exactly at the threshold", 0.5f, false, 6, VadState::Speaking},
      {"duplex 0.6 is below its threshold", 0.6f, true, std::nullopt, VadState::Quiet},
      {"duplex 0.9", 0.9f, true, 13, VadState::Speaking},
      {"normal 0.49 stays quiet", 0.49f, false, std::nullopt, VadState::Quiet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.script(20, c.p);
    const auto first = h.frames(1, c.duplex);
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(h.vad->state(), c.confirmed_at ? VadState::Starting : VadState::Quiet);
    auto events = h.frames(19, c.duplex);
    EXPECT_EQ(h.vad->state(), c.after_20);
    if (!c.confirmed_at) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().first, *c.confirmed_at);
    EXPECT_EQ(events.front().second.kind, EventKind::SpeechStart);
  }
}

TEST(LocalVadMachine, ConfirmationArrivesInThePushThatCompletesTheSixthFrame) {
  Harness h;
  h.script(40, 0.6f);
  std::size_t pushes = 0;
  std::vector<LocalVadEvent> events;
  while (events.empty() && pushes < 40) {
    events = h.push(320);
    ++pushes;
  }
  // Six frames need 3072 samples: the tenth 320-sample push (3200 samples) completes them.
  EXPECT_EQ(pushes, 10u);
  EXPECT_EQ(h.vad->frames(), 6u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::SpeechStart);
}

TEST(LocalVadMachine, StartingFramesBetweenTheFloorAndTheThresholdMoveNoCounter) {
  Harness h;
  h.script(3, 0.9f);   // Starting with 3 voice frames
  h.script(30, 0.3f);  // neither voice nor silence
  h.script(5, 0.1f);   // five silent frames: not yet a false alarm
  h.script(3, 0.9f);   // voice again resets the silent count; 6 voice frames confirm
  auto events = h.frames(3 + 30 + 5);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(h.vad->state(), VadState::Starting);
  events = h.frames(3);
  ASSERT_EQ(kinds(events), std::vector<EventKind>{EventKind::SpeechStart});
  EXPECT_EQ(events[0].first, 3u + 30 + 5 + 3);
}

TEST(LocalVadMachine, SixSilentFramesWhileStartingAreAFalseAlarmThatKeepsTheModelState) {
  Harness h;
  h.script(2, 0.9f);
  h.script(5, 0.1f);
  h.script(1, 0.3f);
  h.script(1, 0.1f);  // the sixth frame below the floor since the last voice frame
  EXPECT_TRUE(h.frames(8).empty());
  EXPECT_EQ(h.vad->state(), VadState::Starting);
  EXPECT_TRUE(h.frames(1).empty());
  EXPECT_EQ(h.vad->state(), VadState::Quiet);
  EXPECT_EQ(h.model->resets, 0);
  // The pre-roll still holds the frames heard so far.
  EXPECT_EQ(h.vad->pre_roll_samples(), 9u * dialog::kVadFrameSamples);
}

TEST(LocalVadMachine, ADuplexStartIsConfirmedByALaterNormalFrame) {
  Harness h;
  h.script(7, 0.9f);  // duplex: 7 of 13
  h.script(1, 0.3f);  // normal push: below 0.5, above the floor, and 7 >= 6
  EXPECT_TRUE(h.frames(7, true).empty());
  auto events = h.frames(1, false);
  ASSERT_EQ(kinds(events), std::vector<EventKind>{EventKind::SpeechStart});
  EXPECT_EQ(h.vad->state(), VadState::Speaking);
}

TEST(LocalVadMachine, PausesShorterThanNineteenFramesResumeTheSegment) {
  Harness h;
  h.script(6, 0.9f);
  h.script(18, 0.1f);
  h.script(1, 0.5f);  // at the threshold: resumed
  h.script(19, 0.1f);
  auto events = h.frames(6 + 18);
  EXPECT_EQ(h.vad->state(), VadState::Stopping);
  events = h.frames(1);
  EXPECT_EQ(h.vad->state(), VadState::Speaking);
  EXPECT_TRUE(std::none_of(events.begin(), events.end(),
                           [](auto& e) { return e.second.kind == EventKind::SegmentEnd; }));
  events = h.frames(18);
  EXPECT_EQ(h.vad->state(), VadState::Stopping);
  EXPECT_EQ(h.model->resets, 0);
  events = h.frames(1);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().second.kind, EventKind::SegmentEnd);
  EXPECT_EQ(h.vad->state(), VadState::Quiet);
  EXPECT_EQ(h.model->resets, 1);
  // The closing frame starts the new pre-roll.
  EXPECT_EQ(h.vad->pre_roll_samples(), dialog::kVadFrameSamples);
}

TEST(LocalVadMachine, ASegmentHoldsTheSecondOfPreRollTheConfirmingFrameAndEverythingAfter) {
  Harness h;
  h.script(40, 0.0f);
  h.script(6, 0.9f);
  h.script(20, 0.9f);
  h.script(19, 0.0f);
  auto events = h.frames(40 + 6 + 20 + 19);
  std::vector<std::int16_t> segment;
  std::vector<std::vector<std::int16_t>> partials;
  for (auto& [frame, e] : events) {
    if (e.kind == EventKind::SegmentEnd) segment = e.audio;
    if (e.kind == EventKind::SegmentPartial) partials.push_back(e.audio);
  }
  // Pre-roll: the last 16000 samples before the confirming frame (46th), then frames 46..85.
  const std::size_t first = 45 * 512 - 16000;
  const std::size_t last = 85 * 512;
  ASSERT_EQ(segment.size(), last - first);
  std::vector<std::int16_t> expected(segment.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    expected[i] = static_cast<std::int16_t>((first + i) & 0x7fff);
  EXPECT_EQ(segment, expected);
  // Partials on frames 48 and 64, both Speaking; frame 80 is Stopping and gives none.
  ASSERT_EQ(partials.size(), 2u);
  for (const auto& p : partials) {
    ASSERT_LE(p.size(), segment.size());
    EXPECT_TRUE(std::equal(p.begin(), p.end(), segment.begin()));
  }
  EXPECT_EQ(partials[0].size(), 16000u + 3 * 512);
  EXPECT_EQ(partials[1].size(), 16000u + 19 * 512);
}

TEST(LocalVadMachine, NoPartialWhileStopping) {
  Harness h;
  h.script(6, 0.9f);  // confirmed on frame 6
  h.script(20, 0.0f);
  auto events = h.frames(6 + 9);  // frame 16 comes next, in Stopping
  events = h.frames(1);
  EXPECT_EQ(h.vad->state(), VadState::Stopping);
  EXPECT_TRUE(events.empty());
}

TEST(LocalVadMachine, ThirtySecondsOfSpeechForceTheSegmentToEnd) {
  Harness h;
  h.script(6 + 940 + 10, 0.9f);
  auto events = h.frames(6);
  ASSERT_EQ(kinds(events), std::vector<EventKind>{EventKind::SpeechStart});
  events = h.frames(940);
  const auto end = std::find_if(events.begin(), events.end(),
                                [](auto& e) { return e.second.kind == EventKind::SegmentEnd; });
  ASSERT_NE(end, events.end());
  // 30 s after the confirming frame: 30000 / 32 = 937.5, so the 938th frame after it.
  EXPECT_EQ(end->first, 6u + 938);
  EXPECT_EQ(end->second.audio.size(), (6u + 938) * 512);
  EXPECT_EQ(h.model->resets, 1);
  // Speech goes on: a new Quiet -> Starting -> Speaking cycle.
  EXPECT_EQ(h.vad->state(), VadState::Starting);
  events = h.frames(10);
  EXPECT_EQ(kinds(events).front(), EventKind::SpeechStart);
}

// --- The real model --------------------------------------------------------------------------

std::vector<std::int16_t> to_samples(const std::string& bytes) {
  std::vector<std::int16_t> s(bytes.size() / 2);
  std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

std::vector<std::int16_t> speech(const std::filesystem::path& dir, const std::string& text) {
  const auto wav = dir / "speech.wav";
  const auto raw = dir / "speech.raw";
  if (quorix_test::run_program({"espeak-ng", "-w", wav.string(), text}, {}).status != 0) return {};
  if (quorix_test::run_program({"sox", wav.string(), "-r", "16000", "-c", "1", "-b", "16", "-e",
                                "signed-integer", "-t", "raw", raw.string()},
                               {})
          .status != 0)
    return {};
  std::ifstream in(raw, std::ios::binary);
  return to_samples(std::string(std::istreambuf_iterator<char>(in), {}));
}

class SileroVadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dialog::VadEngine::model_built_in()) GTEST_SKIP() << "built without the Silero VAD model";
    if (auto rt = quorix_core::speech::onnx_runtime(); !rt) GTEST_SKIP() << rt.error();
  }
  quorix_test::TempDir tmp;
};

TEST_F(SileroVadTest, SpeechScoresHighAndSilenceLow) {
  auto engine = dialog::VadEngine::create();
  ASSERT_TRUE(engine) << engine.error();
  const auto voice = speech(tmp.path(), "Hello there, this is a short test of the voice detector.");
  ASSERT_GT(voice.size(), 16000u);
  float speech_max = 0.0f;
  for (std::size_t i = 0; i + 512 <= voice.size(); i += 512)
    speech_max = std::max(speech_max, (*engine)->probability(std::span(voice).subspan(i, 512)));
  EXPECT_GT(speech_max, 0.8f);

  (*engine)->reset();
  const std::vector<std::int16_t> silence(512, 0);
  float silence_max = 0.0f;
  for (int i = 0; i < 60; ++i) silence_max = std::max(silence_max, (*engine)->probability(silence));
  EXPECT_LT(silence_max, 0.1f);
}

TEST_F(SileroVadTest, TheDetectorCutsOneUtteranceFromSpeechBetweenSilences) {
  auto vad = LocalVad::create();
  ASSERT_TRUE(vad) << vad.error();
  const auto voice = speech(tmp.path(), "Please open the window and turn on the lights.");
  ASSERT_GT(voice.size(), 16000u);
  std::vector<std::int16_t> audio(16000, 0);
  audio.insert(audio.end(), voice.begin(), voice.end());
  audio.insert(audio.end(), 32000, 0);
  std::vector<EventKind> seen;
  std::size_t segment_samples = 0;
  for (std::size_t i = 0; i < audio.size(); i += 320) {
    const auto n = std::min<std::size_t>(320, audio.size() - i);
    for (auto& e : vad->push(std::span(audio).subspan(i, n), false)) {
      if (e.kind != EventKind::SegmentPartial) seen.push_back(e.kind);
      if (e.kind == EventKind::SegmentEnd) segment_samples = e.audio.size();
    }
  }
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), EventKind::SpeechStart);
  EXPECT_EQ(seen.back(), EventKind::SegmentEnd);
  EXPECT_EQ(vad->state(), VadState::Quiet);
  EXPECT_GE(segment_samples, voice.size() / 2);
}

TEST_F(SileroVadTest, ABrokenModelIsAnErrorNotACrash) {
  auto engine = dialog::VadEngine::create_from_bytes("not an onnx model");
  ASSERT_FALSE(engine);
  EXPECT_TRUE(engine.error().starts_with("Silero VAD ONNX load: ")) << engine.error();
}

// A model with the detector's inputs whose "output" tensor is empty: every frame reads 0.0, so
// the detector never leaves Quiet, however loud the audio.
TEST_F(SileroVadTest, AnEmptyOutputReadsAsSilence) {
  const auto path = tmp.path() / "empty_output.onnx";
  const std::string script =
      "import sys, onnx\n"
      "from onnx import helper, TensorProto\n"
      "nodes = [helper.make_node('Identity', ['state'], ['stateN']),\n"
      "         helper.make_node('Constant', [], ['output'],\n"
      "                          value=helper.make_tensor('e', TensorProto.FLOAT, [0], []))]\n"
      "g = helper.make_graph(nodes, 'empty', [\n"
      "    helper.make_tensor_value_info('input', TensorProto.FLOAT, [1, 576]),\n"
      "    helper.make_tensor_value_info('state', TensorProto.FLOAT, [2, 1, 128]),\n"
      "    helper.make_tensor_value_info('sr', TensorProto.INT64, [1])],\n"
      "  [helper.make_tensor_value_info('output', TensorProto.FLOAT, [0]),\n"
      "   helper.make_tensor_value_info('stateN', TensorProto.FLOAT, [2, 1, 128])])\n"
      "m = helper.make_model(g, opset_imports=[helper.make_opsetid('', 13)])\n"
      "m.ir_version = 8\n"
      "onnx.save(m, sys.argv[1])\n";
  ASSERT_EQ(quorix_test::run_program({"/usr/bin/python3", "-c", script, path.string()}, {}).status, 0)
      << "python3-onnx missing?";
  std::ifstream in(path, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  auto engine = dialog::VadEngine::create_from_bytes(bytes);
  ASSERT_TRUE(engine) << engine.error();
  LocalVad vad(std::move(*engine));
  const auto voice = speech(tmp.path(), "Loud and clear speech that a real model would hear.");
  ASSERT_FALSE(voice.empty());
  for (std::size_t i = 0; i + 512 <= voice.size(); i += 512)
    EXPECT_TRUE(vad.push(std::span(voice).subspan(i, 512), false).empty());
  EXPECT_EQ(vad.state(), VadState::Quiet);
  EXPECT_EQ(vad.frames(), voice.size() / 512);
}

}  // namespace
