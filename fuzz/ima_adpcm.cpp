// Audio reports of the voice mouse: one IMA ADPCM block per report, decoded and (at 8 kHz)
// doubled to 16 kHz. Sample counts follow from the report length alone.
#include "app/plugins/voice_mouse/adpcm.hpp"
#include "fuzz/support/check.hpp"

namespace hid = quorix_app::plugins::voice_mouse::hid;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto report = quorix_fuzz::as_bytes(data, size);
  const auto samples = hid::decode_ima_adpcm_block(report);
  FUZZ_CHECK(samples.size() == (size < 6 ? 0 : 2 * (size - 5)));

  const auto doubled = hid::double_to_16k(samples);
  FUZZ_CHECK(doubled.size() == 2 * samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) FUZZ_CHECK(doubled[2 * i] == samples[i]);

  FUZZ_CHECK(hid::audio_report_to_pcm(report, true).size() == 2 * samples.size());
  FUZZ_CHECK(hid::audio_report_to_pcm(report, false).size() == 4 * samples.size());
  return 0;
}
