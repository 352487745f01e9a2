// The voice mouse's IMA ADPCM audio against sox's encoder and decoder, and the 8 → 16 kHz
// doubling.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "app/plugins/voice_mouse/adpcm.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace vm = quorix_app::plugins::voice_mouse::hid;
using Bytes = std::vector<std::uint8_t>;
using Samples = std::vector<std::int16_t>;

std::filesystem::path find_program(const std::string& name) {
  std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
  for (std::string dir; std::getline(path, dir, ':');)
    if (auto candidate = std::filesystem::path(dir) / name; ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  return {};
}

Bytes read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
  return b.at(at) | (b.at(at + 1) << 8) | (b.at(at + 2) << 16) |
         (static_cast<std::uint32_t>(b.at(at + 3)) << 24);
}

// The block size and the data of a WAV file.
struct Wav {
  std::size_t block_align = 0;
  Bytes data;
};
Wav parse_wav(const Bytes& file) {
  Wav wav;
  for (std::size_t at = 12; at + 8 <= file.size();) {
    const std::string id(file.begin() + static_cast<std::ptrdiff_t>(at),
                         file.begin() + static_cast<std::ptrdiff_t>(at + 4));
    const std::size_t size = le32(file, at + 4);
    if (id == "fmt ") wav.block_align = file.at(at + 8 + 12) | (file.at(at + 8 + 13) << 8);
    if (id == "data")
      wav.data.assign(file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                      file.begin() + static_cast<std::ptrdiff_t>(std::min(file.size(), at + 8 + size)));
    at += 8 + size + (size & 1);
  }
  return wav;
}

class SoxAdpcmTest : public ::testing::Test {
 protected:
  void sox(const std::vector<std::string>& args) {
    const auto program = find_program("sox");
    ASSERT_FALSE(program.empty()) << "sox is not installed (scripts/install-deps installs it)";
    quorix_test::ChildProcess child(program, args, dir_.path(), dir_.path() / "sox.log");
    const auto status = child.wait(std::chrono::seconds(60));
    ASSERT_EQ(status, 0) << quorix_test::read_text_file(dir_.path() / "sox.log");
  }
  quorix_test::TempDir dir_;
};

TEST_F(SoxAdpcmTest, EveryBlockAsAReportDecodesToSoxsSamples) {
  const struct {
    const char* label;
    std::vector<std::string> synth;
  } cases[] = {
      {"sweep", {"synth", "1.0", "sine", "200-3500", "vol", "0.9"}},
      {"noise", {"synth", "0.5", "whitenoise", "vol", "0.7"}},
      {"square at full scale, clamping the predictor", {"synth", "0.3", "square", "440", "vol", "1.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto ima = (dir_.path() / "ima.wav").string();
    const auto raw = (dir_.path() / "ref.raw").string();
    std::vector<std::string> encode{"-n", "-r", "8000", "-c", "1", "-e", "ima-adpcm", ima};
    encode.insert(encode.end(), c.synth.begin(), c.synth.end());
    ASSERT_NO_FATAL_FAILURE(sox(encode));
    ASSERT_NO_FATAL_FAILURE(sox({ima, "-e", "signed-integer", "-b", "16", "-t", "raw", raw}));

    const Wav wav = parse_wav(read_file(ima));
    ASSERT_GT(wav.block_align, 4u);
    const Bytes ref_bytes = read_file(raw);
    Samples reference(ref_bytes.size() / 2);
    for (std::size_t i = 0; i < reference.size(); ++i)
      reference[i] = static_cast<std::int16_t>(ref_bytes[2 * i] | (ref_bytes[2 * i + 1] << 8));

    // sox gives each block's header sample first; a report's samples are the ones after it.
    const std::size_t per_block = 1 + 2 * (wav.block_align - 4);
    std::size_t blocks = 0;
    for (std::size_t at = 0; at + wav.block_align <= wav.data.size(); at += wav.block_align, ++blocks) {
      Bytes report{0x1B};
      report.insert(report.end(), wav.data.begin() + static_cast<std::ptrdiff_t>(at),
                    wav.data.begin() + static_cast<std::ptrdiff_t>(at + wav.block_align));
      const Samples ours = vm::decode_ima_adpcm_block(report);
      ASSERT_EQ(ours.size(), per_block - 1);
      const std::size_t first = blocks * per_block + 1;
      if (first >= reference.size()) break;
      const std::size_t n = std::min(ours.size(), reference.size() - first);
      ASSERT_EQ(Samples(ours.begin(), ours.begin() + static_cast<std::ptrdiff_t>(n)),
                Samples(reference.begin() + static_cast<std::ptrdiff_t>(first),
                        reference.begin() + static_cast<std::ptrdiff_t>(first + n)))
          << "block " << blocks;
    }
    EXPECT_GT(blocks, 1u);
  }
}

TEST(ImaAdpcm, ShortReportsAndTheStepIndexLimit) {
  // Predictor 1000, step index 10, codes 0x3 then 0xB.
  const Bytes six{0x1B, 0xE8, 0x03, 10, 0x00, 0xB3};
  const Samples two = vm::decode_ima_adpcm_block(six);
  ASSERT_EQ(two.size(), 2u);
  // Step 19 at index 10: 19/8 + 19/2 + 19/4 = 2 + 9 + 4 = 15 up; index 9, step 17: 2 + 8 + 4 = 14 down.
  EXPECT_EQ(two, (Samples{1015, 1001}));

  const Bytes pcm = vm::audio_report_to_pcm(six, false);
  EXPECT_EQ(pcm, (Bytes{0xF7, 0x03, 0xF0, 0x03, 0xE9, 0x03, 0xE9, 0x03}));  // 1015, 1008, 1001, 1001
  EXPECT_EQ(vm::audio_report_to_pcm(six, true), (Bytes{0xF7, 0x03, 0xE9, 0x03}));

  EXPECT_TRUE(vm::decode_ima_adpcm_block(Bytes{0x1B, 0, 0, 0, 0}).empty());
  EXPECT_TRUE(vm::audio_report_to_pcm(Bytes{0x1B, 0, 0, 0, 0}, false).empty());
  EXPECT_TRUE(vm::decode_ima_adpcm_block(Bytes{}).empty());

  Bytes index_200{0x1B, 0x00, 0x80, 200, 0x00, 0x77, 0x07};
  Bytes index_88 = index_200;
  index_88[3] = 88;
  EXPECT_EQ(vm::decode_ima_adpcm_block(index_200), vm::decode_ima_adpcm_block(index_88));
  // From -32768 at the largest step, code 7 climbs 61436 at a time; the predictor stops at 32767.
  EXPECT_EQ(vm::decode_ima_adpcm_block(index_88), (Samples{28668, 32767, 32767, 32767}));
}

TEST(Doubling, MidpointsRoundDownAndTheLastSampleRepeats) {
  const struct {
    const char* label;
    Samples in, out;
  } cases[] = {
      {"negative pair", {-3, -4}, {-3, -4, -4, -4}},
      {"positive pair", {100, 101}, {100, 100, 101, 101}},
      {"extremes do not overflow", {32767, 32767, -32768}, {32767, 32767, 32767, -1, -32768, -32768}},
      {"one sample", {5}, {5, 5}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(vm::double_to_16k(c.in), c.out);
  }
}

}  // namespace
