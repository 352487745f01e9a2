#include "tests/support/opus_peer.hpp"

#include <cmath>
#include <memory>
#include <numbers>
#include <stdexcept>

#include <opus/opus.h>

namespace quorix_test {

std::vector<std::uint8_t> tone_pcm(std::uint32_t rate, std::size_t samples, double hz, double amplitude) {
  std::vector<std::uint8_t> out;
  out.reserve(samples * 2);
  for (std::size_t i = 0; i < samples; ++i) {
    const auto v =
        static_cast<std::int16_t>(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
    const auto u = static_cast<std::uint16_t>(v);
    out.push_back(static_cast<std::uint8_t>(u & 0xff));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

std::vector<std::vector<std::int16_t>> decode_packets(const std::vector<std::string>& packets,
                                                      std::uint32_t rate) {
  int err = OPUS_OK;
  std::unique_ptr<OpusDecoder, void (*)(OpusDecoder*)> dec(
      opus_decoder_create(static_cast<opus_int32>(rate), 1, &err), opus_decoder_destroy);
  if (err != OPUS_OK) throw std::runtime_error(std::string("opus_decoder_create: ") + opus_strerror(err));
  std::vector<std::vector<std::int16_t>> out;
  for (const auto& p : packets) {
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(rate) * 120 / 1000);
    const int n = opus_decode(dec.get(), reinterpret_cast<const unsigned char*>(p.data()),
                              static_cast<opus_int32>(p.size()), pcm.data(), static_cast<int>(pcm.size()), 0);
    if (n < 0) throw std::runtime_error(std::string("opus_decode: ") + opus_strerror(n));
    pcm.resize(static_cast<std::size_t>(n));
    out.push_back(std::move(pcm));
  }
  return out;
}

double rms(const std::vector<std::int16_t>& samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (auto s : samples) sum += double(s) * double(s);
  return std::sqrt(sum / double(samples.size()));
}

std::string encode_packet(const std::vector<std::int16_t>& samples, std::uint32_t rate) {
  int err = OPUS_OK;
  std::unique_ptr<OpusEncoder, void (*)(OpusEncoder*)> enc(
      opus_encoder_create(static_cast<opus_int32>(rate), 1, OPUS_APPLICATION_AUDIO, &err),
      opus_encoder_destroy);
  if (err != OPUS_OK) throw std::runtime_error(std::string("opus_encoder_create: ") + opus_strerror(err));
  std::string out(1500, '\0');
  const opus_int32 n =
      opus_encode(enc.get(), samples.data(), static_cast<int>(samples.size()),
                  reinterpret_cast<unsigned char*>(out.data()), static_cast<opus_int32>(out.size()));
  if (n < 0) throw std::runtime_error(std::string("opus_encode: ") + opus_strerror(n));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace quorix_test
