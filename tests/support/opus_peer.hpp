#pragma once
// The far end of an Opus speech connection in tests, on libopus directly: decodes what a
// client sent and encodes what a service would send.
#include <cstdint>
#include <string>
#include <vector>

namespace quorix_test {

// Little-endian 16-bit mono PCM of a sine tone.
std::vector<std::uint8_t> tone_pcm(std::uint32_t rate, std::size_t samples, double hz, double amplitude);

// Decodes each packet in order with one decoder at `rate`; throws on a packet libopus refuses.
// Returns the samples of every packet, one vector per packet.
std::vector<std::vector<std::int16_t>> decode_packets(const std::vector<std::string>& packets,
                                                      std::uint32_t rate);

// Root mean square of samples.
double rms(const std::vector<std::int16_t>& samples);

// One packet of `samples` (a valid Opus frame length at `rate`) from a fresh encoder.
std::string encode_packet(const std::vector<std::int16_t>& samples, std::uint32_t rate);

}  // namespace quorix_test
