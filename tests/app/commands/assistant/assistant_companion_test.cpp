// A companion device's assistant key on the desktop rig: the key starts a voice session whose
// audio comes from the device, its chunks reach the dialog service, and the end lets go of the
// device's audio.
#include <gtest/gtest.h>

#include "app/plugins/tamiro/audio.hpp"
#include "app/plugins/tamiro/hid.hpp"
#include "tests/app/commands/assistant/assistant_fixture.hpp"
#include "tests/support/desktop_rig.hpp"
#include "tests/support/opus_peer.hpp"

namespace quorix_app::commands::assistant {
namespace {

using quorix_test::DesktopRig;
using quorix_test::FakeWsServer;
using quorix_test::WsFrameRecord;
using quorix_test::WsScript;
using quorix_test::WsStep;
namespace hid = plugins::tamiro::hid;
namespace sink = plugins::tamiro::audio;

class AssistantCompanionTest : public quorix_test::AssistantTest {
 protected:
  static void SetUpTestSuite() { rig_ = std::make_unique<DesktopRig>(DesktopRig::Options::sound_only()); }
  static void TearDownTestSuite() { rig_.reset(); }
  void TearDown() override {
    hid::testing::reset();
    sink::detach();
    AssistantTest::TearDown();
  }
  static inline std::unique_ptr<DesktopRig> rig_;
};

std::size_t binary_frames(const quorix_test::WsConnectionRecord& c) {
  std::size_t n = 0;
  for (const auto& f : c.frames) n += f.kind == WsFrameRecord::Kind::Binary;
  return n;
}

TEST_F(AssistantCompanionTest, AssistantKeyStartsASessionFedByTheDevice) {
  FakeWsServer server(WsScript{.steps = {WsStep::text(quorix_test::kBotReady)}});
  configure(server.url("/"), 0, {{"codec", "pcm"}});
  hid::CompanionSessionOps ops;
  ops.begin_assistant =
      [this](const AppHandle& a) -> boost::asio::awaitable<hid::CompanionSessionOps::StartResult> {
    auto begin = assistant_begin_inner(a, state, std::nullopt, std::nullopt, true, false);
    co_return co_await std::move(begin);
  };
  ops.try_end_any_active = [](const AppHandle&) { return ASSISTANT_ACTIVE.load(); };
  ops.dictation_active = [] { return false; };
  ops.assistant_active = [] { return ASSISTANT_ACTIVE.load(); };
  hid::set_session_ops(ops);

  hid::handle_event(app, 0x83, true);
  hid::handle_event(app, 0x83, false);
  ASSERT_TRUE(events.wait_for(R"(assistant:state-changed "active")", std::chrono::seconds(30)))
      << ::testing::PrintToString(events.lines());
  // "active" goes out just before the session is published.
  ASSERT_TRUE(quorix_test::poll_until([] {
    auto lock = lock_or_recover(active_assistant_mutex());
    return active_assistant().has_value();
  }));
  {
    auto lock = lock_or_recover(active_assistant_mutex());
    ASSERT_TRUE(active_assistant());
    EXPECT_EQ(active_assistant()->kind, AudioSourceKind::Companion);
    EXPECT_TRUE(active_assistant()->speech);
  }
  ASSERT_TRUE(server.wait_until([](const auto& c) { return !c.empty() && c[0].data_frames() >= 1; }));
  auto ready = nlohmann::json::parse(server.connections().at(0).frames.at(0).data);
  EXPECT_EQ(ready["data"]["mode"], "voice");
  EXPECT_EQ(ready["data"]["greeting"], "请打个招呼");

  // The device's audio goes through the echo canceller to the service, chunk by chunk.
  const auto tone = quorix_test::tone_pcm(16000, 320 * 50, 440.0, 6000.0);
  for (std::size_t at = 0; at + 640 <= tone.size(); at += 640)
    sink::forward_pcm(std::span<const std::uint8_t>(tone.data() + at, 640));
  ASSERT_TRUE(server.wait_until([](const auto& c) { return binary_frames(c[0]) >= 10; }));

  ASSERT_TRUE(run(assistant_end_public(app)));
  ASSERT_TRUE(wait_idle_generation());
  // Detached: a chunk now waits for the next session instead of going to the ended one.
  sink::forward_pcm(std::span<const std::uint8_t>(tone.data(), 640));
  auto [tx, rx] = quorix_core::runtime::mpsc::channel<sink::PcmChunk>(8);
  auto levels = sink::attach(std::move(tx));
  auto replayed = rx.try_recv();
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->size(), 640u);
}

}  // namespace
}  // namespace quorix_app::commands::assistant
