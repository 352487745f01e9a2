#pragma once
// Mouth shapes for the avatar, estimated from the assistant's synthesised speech (24 kHz mono
// 16-bit): one frame of five weights per 20 ms window. Loudness sets how far the mouth opens;
// brightness (high against low frequency content) picks spread (ih, ee) or pursed (ou, oh)
// shapes. The state is smoothed from window to window.
#include <cstdint>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorix_app::viseme {

struct VisemeFrame {
  float aa = 0, ih = 0, ou = 0, ee = 0, oh = 0;
  bool operator==(const VisemeFrame&) const = default;
};

// {"aa":…,"ih":…,"ou":…,"ee":…,"oh":…} in this order, each weight in its shortest float text.
nlohmann::ordered_json to_json(const VisemeFrame& frame);
nlohmann::ordered_json to_json(const std::vector<VisemeFrame>& frames);

class VisemeProcessor {
 public:
  static constexpr std::size_t kWindow = 480;     // 20 ms at 24 kHz
  static constexpr std::size_t kMinWindow = 240;  // a shorter tail yields nothing

  VisemeProcessor() = default;
  void reset() { *this = VisemeProcessor(); }

  // One frame per window of the chunk; the state carries over to the next call.
  std::vector<VisemeFrame> process_chunk(std::span<const std::int16_t> samples);

  float level_db() const { return level_db_; }

 private:
  VisemeFrame window(std::span<const std::int16_t> s);

  float level_db_ = -80.0f;
  float zcr_ = 0.0f;
  float zc_freq_ = 0.0f;
  float low_rms_ = 0.0f;
  float scaled_rms_ = 0.0f;
  float high_rms_ = 0.0f;
};

// Little-endian 16-bit samples of a byte buffer; an odd last byte is dropped.
std::vector<std::int16_t> samples_from_le_bytes(std::span<const std::uint8_t> bytes);

}  // namespace quorix_app::viseme
