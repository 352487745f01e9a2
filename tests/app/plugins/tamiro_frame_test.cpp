// The tamiro frame layer: mSBC packets to PCM (checked against libsbc), control frames by
// opcode, and the status cache and its event.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "app/plugins/tamiro/audio.hpp"
#include "app/plugins/tamiro/device_status.hpp"
#include "app/plugins/tamiro/frame.hpp"
#include "app/plugins/tamiro/hid.hpp"
#include "app/framework/app_handle.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/msbc_reference.hpp"

namespace {

namespace frame = quorix_app::plugins::tamiro::frame;
namespace gatt = quorix_app::plugins::tamiro::gatt;
namespace audio = quorix_app::plugins::tamiro::audio;
using Bytes = std::vector<std::uint8_t>;

// The silence frame every mSBC encoder produces for 120 zero samples.
constexpr quorix_test::MsbcFrame kSilenceFrame{
    0xAD, 0x00, 0x00, 0xC5, 0x00, 0x00, 0x00, 0x00, 0x77, 0x6D, 0xB6, 0xDD, 0xDB, 0x6D, 0xB7,
    0x76, 0xDB, 0x6D, 0xDD, 0xB6, 0xDB, 0x77, 0x6D, 0xB6, 0xDD, 0xDB, 0x6D, 0xB7, 0x76, 0xDB,
    0x6D, 0xDD, 0xB6, 0xDB, 0x77, 0x6D, 0xB6, 0xDD, 0xDB, 0x6D, 0xB7, 0x76, 0xDB, 0x6D, 0xDD,
    0xB6, 0xDB, 0x77, 0x6D, 0xB6, 0xDD, 0xDB, 0x6D, 0xB7, 0x76, 0xDB, 0x6C};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class MsbcDecoderTest : public ::testing::Test {
 protected:
  std::vector<quorix_test::MsbcFrame> sweep_ = quorix_test::msbc_encode(quorix_test::sine_sweep(120 * 16));
};

TEST_F(MsbcDecoderTest, LibsbcSilenceFrameGives120Zeros) {
  const auto encoded = quorix_test::msbc_encode(std::vector<std::int16_t>(120, 0));
  ASSERT_EQ(encoded.size(), 1u);
  EXPECT_EQ(encoded[0], kSilenceFrame);
  frame::MsbcDecoder decoder;
  EXPECT_EQ(decoder.decode_payload(quorix_test::msbc_packet(kSilenceFrame)),
            std::vector<std::int16_t>(120, 0));
}

TEST_F(MsbcDecoderTest, DecodesEveryWholePacketOfAValue) {
  const auto p0 = quorix_test::msbc_packet(sweep_[0]);
  const auto p1 = quorix_test::msbc_packet(sweep_[1], 1);
  const Bytes no_padding(p0.begin(), p0.end() - 1);
  const struct {
    const char* label;
    Bytes value;
    std::size_t samples;
  } cases[] = {
      {"60 bytes, padding byte missing", no_padding, 120},
      {"122 bytes, two packets", concat({p0, p1}), 240},
      {"100 bytes, the 39-byte rest too short", concat({p0, Bytes(p1.begin(), p1.begin() + 39)}), 120},
      {"first byte not 0x9D", concat({Bytes{0x9C}, Bytes(p0.begin() + 1, p0.end()), p1}), 120},
      {"second byte not 0x01", concat({p0, Bytes{0x9D, 0x02}, Bytes(p1.begin() + 2, p1.end()), p0}), 240},
      {"59 bytes", Bytes(p0.begin(), p0.begin() + 59), 0},
      {"empty", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    frame::MsbcDecoder decoder;
    EXPECT_EQ(decoder.decode_payload(c.value).size(), c.samples);
  }
}

TEST_F(MsbcDecoderTest, SkippedPacketLeavesItsNeighboursDecodedAsIfAlone) {
  const auto p0 = quorix_test::msbc_packet(sweep_[0]);
  const auto p1 = quorix_test::msbc_packet(sweep_[1]);
  frame::MsbcDecoder alone;
  auto expected = alone.decode_payload(concat({p0, p1}));
  Bytes broken = p0;
  broken[0] = 0x00;
  frame::MsbcDecoder with_skip;
  auto first = with_skip.decode_payload(concat({p0, broken, p1}));
  EXPECT_EQ(first, expected);
}

TEST_F(MsbcDecoderTest, PacketsDecodeCloseToLibsbc) {
  const struct {
    const char* label;
    std::vector<std::int16_t> pcm;
    std::size_t packets_per_value;
  } cases[] = {
      {"sine sweep, one packet per notification", quorix_test::sine_sweep(120 * 266), 1},
      {"white noise, two packets per notification", quorix_test::white_noise(120 * 266), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto frames = quorix_test::msbc_encode(c.pcm);
    const auto reference = quorix_test::msbc_reference_decode(frames);
    frame::MsbcDecoder decoder;
    std::vector<std::int16_t> ours;
    for (std::size_t i = 0; i < frames.size(); i += c.packets_per_value) {
      Bytes value;
      for (std::size_t k = i; k < std::min(frames.size(), i + c.packets_per_value); ++k) {
        const auto packet = quorix_test::msbc_packet(frames[k], static_cast<unsigned>(k));
        value.insert(value.end(), packet.begin(), packet.end());
      }
      const auto samples = decoder.decode_payload(value);
      ours.insert(ours.end(), samples.begin(), samples.end());
    }
    ASSERT_EQ(ours.size(), reference.size());
    EXPECT_GE(quorix_test::snr_db(reference, ours), 40.0);
  }
}

TEST(SamplesToLeBytes, LowByteFirst) {
  const std::vector<std::int16_t> samples{0, 1, -1, 32767, -32768, 0x1234};
  EXPECT_EQ(frame::samples_to_le_bytes(samples),
            (Bytes{0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x80, 0x34, 0x12}));
}

// Frames and status events, with the application's events and the log recorded.
class FrameLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quorix_app::plugins::tamiro::hid::testing::reset();
    gatt::testing::clear_cache();
    audio::detach();
    app_.emit = [this](std::string_view event, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), payload);
    };
  }
  void TearDown() override {
    quorix_app::plugins::tamiro::hid::testing::reset();
    audio::detach();
  }
  void notify(const Bytes& value, std::string_view uuid = "AE52") {
    frame::handle_notification("tamiro-alder", decoder_, uuid, value);
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  quorix_test::LogCapture log_{"trace"};
  frame::MsbcDecoder decoder_;
  quorix_app::AppHandle app_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

TEST_F(FrameLayerTest, EachOpcodeGivesItsOneLine) {
  const struct {
    const char* label;
    Bytes value;
    const char* line;
  } cases[] = {
      {"battery with prefix",
       {0x9D, 0xA5, 0x5A, 0x06, 0x0F, 0x55, 0xFF},
       "tamiro_gatt[tamiro-alder]: battery=85%"},
      {"battery, empty payload",
       {0xA5, 0x5A, 0x05, 0x0F, 0xFF},
       "tamiro_gatt[tamiro-alder]: opcode=0x0F(battery) 0B []"},
      {"key event",
       {0xA5, 0x5A, 0x07, 0x02, 0x10, 0x01, 0xFF},
       "tamiro_gatt[tamiro-alder]: key event code=0x10 payload=[10, 01]"},
      {"device name up to its zero byte",
       {0xA5, 0x5A, 0x09, 0x08, 'A', 'L', 0x00, 'X', 0xFF},
       "tamiro_gatt[tamiro-alder]: device_name=\"AL\""},
      {"firmware", {0xA5, 0x5A, 0x08, 0x0C, 1, 2, 30, 0xFF}, "tamiro_gatt[tamiro-alder]: fw_version=1.2.30"},
      {"firmware too short",
       {0xA5, 0x5A, 0x07, 0x0C, 1, 2, 0xFF},
       "tamiro_gatt[tamiro-alder]: opcode=0x0C(fw_version) 2B [01, 02]"},
      {"unknown opcode, bytes after the frame ignored",
       {0xA5, 0x5A, 0x06, 0x77, 0xAB, 0xFF, 0x00, 0x11},
       "tamiro_gatt[tamiro-alder]: opcode=0x77(unknown) 1B [AB]"},
      {"length byte beyond the value",
       {0xA5, 0x5A, 0x08, 0x0F, 0x55, 0xFF},
       "tamiro_gatt[tamiro-alder]: unparsed AE52 (6B)"},
      {"last byte not 0xFF",
       {0xA5, 0x5A, 0x06, 0x0F, 0x55, 0xFE},
       "tamiro_gatt[tamiro-alder]: unparsed AE52 (6B)"},
      {"length under 5", {0xA5, 0x5A, 0x04, 0xFF, 0xFF}, "tamiro_gatt[tamiro-alder]: unparsed AE52 (5B)"},
      {"wrong magic", {0x9D, 0xA5, 0x5B, 0x05, 0x0F, 0xFF}, "tamiro_gatt[tamiro-alder]: unparsed AE52 (6B)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log_.clear();
    notify(c.value);
    const auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "" : lines[0]);
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
  }
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(gatt::status_snapshot_all().empty());
}

TEST_F(FrameLayerTest, AudioGoesToTheSinkFromTheAudioCharacteristicAndFromOpcode0B) {
  auto [tx, rx] = quorix_core::runtime::mpsc::channel<audio::PcmChunk>(8);
  auto level = audio::attach(std::move(tx));
  const auto packet = quorix_test::msbc_packet(kSilenceFrame);
  notify(concat({packet, packet}), "0000AE42-0000-1000-8000-00805F9B34FB");
  Bytes control{0xA5, 0x5A, static_cast<std::uint8_t>(packet.size() + 5), 0x0B};
  control.insert(control.end(), packet.begin(), packet.end());
  control.push_back(0xFF);
  notify(control);
  notify(Bytes(10, 0x00), "AE42");  // nothing decodable: nothing forwarded

  auto first = rx.try_recv();
  auto second = rx.try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 480u);
  EXPECT_EQ(second->size(), 240u);
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(StatusEvents, PayloadsParse) {
  using frame::BatteryStatus, frame::ModelStatus, frame::OtherStatus;
  const struct {
    const char* label;
    Bytes payload;
    std::optional<frame::StatusEvent> event;
  } cases[] = {
      {"empty", {}, std::nullopt},
      {"battery without percent", {0x04}, std::nullopt},
      {"battery", {0x04, 0x50}, BatteryStatus{80, std::nullopt}},
      {"battery with sub", {0x04, 0x50, 0x02, 0x09}, BatteryStatus{80, 2}},
      {"model ends at a space", {0x0B, 0x41, 0x42, 0x20, 0x43}, ModelStatus{"AB"}},
      {"model ends at a control byte", {0x0B, 0x58, 0x31, 0x0A, 0x43}, ModelStatus{"X1"}},
      {"model ends at a byte over 0x7E", {0x0B, 0x58, 0x7F}, ModelStatus{"X"}},
      {"model empty", {0x0B, 0x20, 0x41}, OtherStatus{0x0B}},
      {"model without bytes", {0x0B}, OtherStatus{0x0B}},
      {"other", {0x33, 0x01}, OtherStatus{0x33}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(frame::parse_status_event(c.payload), c.event);
  }
}

TEST_F(FrameLayerTest, StatusBeforeAnyKeyListenerIsCachedSilently) {
  notify({0xA5, 0x5A, 0x07, 0x54, 0x04, 0x50, 0xFF});
  EXPECT_TRUE(events().empty());
  const auto snapshot = gatt::status_snapshot_all();
  ASSERT_EQ(snapshot.count("tamiro-alder"), 1u);
  EXPECT_EQ(snapshot.at("tamiro-alder").battery_percent, 80);
  EXPECT_EQ(
      log_.matching("tamiro_gatt[tamiro-alder]: status kind=battery percent=Some(80) sub=None model=None")
          .size(),
      1u);
}

TEST_F(FrameLayerTest, BatteryWithoutSubClearsTheCachedSubAndModelKeepsTheBattery) {
  gatt::emit_device_status(app_, "tamiro-alder", "battery", 90, 3, std::nullopt);
  gatt::dispatch_status_event("tamiro-alder", Bytes{0x04, 0x50});
  gatt::dispatch_status_event("tamiro-alder", Bytes{0x0B, 0x41, 0x42, 0x20, 0x43});
  gatt::dispatch_status_event("tamiro-alder", Bytes{0x0B, 0x20, 0x41});
  EXPECT_EQ(log_.matching("tamiro_gatt[tamiro-alder]: 0x54 sub_op=0x0B (no structured mapping)").size(), 1u);

  const auto entry = gatt::status_snapshot_all().at("tamiro-alder");
  EXPECT_EQ(entry, (gatt::DeviceStatusSnapshot{"AB", 80, std::nullopt}));
  EXPECT_EQ(gatt::to_json(entry).dump(), R"({"battery_percent":80,"model":"AB"})");
  // No key listener has stored a handle: only the direct call announced anything.
  const auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "companion-device:status");
  // The keys in their declared order, not sorted.
  EXPECT_EQ(sent[0].second.dump(), R"({"profile_id":"tamiro-alder","kind":"battery","percent":90,"sub":3})");
}

}  // namespace
