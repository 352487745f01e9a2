#pragma once
// The voice mouse's microphone audio: one IMA ADPCM block per 0x1B input report, at 8 or 16 kHz.
#include <cstdint>
#include <span>
#include <vector>

namespace quorix_app::plugins::voice_mouse::hid {

// The samples of an audio report (report number, predictor, step index, one unused byte, then
// two 4-bit codes per byte, low nibble first): 2 × (n − 5) for n bytes, none under 6 bytes.
// The header's predictor is the starting point only, not a sample.
std::vector<std::int16_t> decode_ima_adpcm_block(std::span<const std::uint8_t> report);

// 8 kHz to 16 kHz: each sample followed by the midpoint (rounded down) of it and the next, the
// last one by a copy of itself.
std::vector<std::int16_t> double_to_16k(std::span<const std::int16_t> samples);

// A report as the PCM chunk the sink takes: decoded, doubled unless the mouse sends 16 kHz,
// little-endian bytes. Empty for a report too short to hold a sample.
std::vector<std::uint8_t> audio_report_to_pcm(std::span<const std::uint8_t> report, bool sample_16k);

}  // namespace quorix_app::plugins::voice_mouse::hid
