// The microphone list (also through the front-end's command) and the output mute on the rig.
#include <gtest/gtest.h>

#include "app/plugins/audio/devices.hpp"
#include "app/plugins/audio/system.hpp"
#include "tests/app/commands/command_fixture.hpp"
#include "tests/app/plugins/audio/audio_fixture.hpp"

namespace quorix_app::plugins::audio {
namespace {

class DevicesAndMuteTest : public quorix_test::AudioRigTest {
 protected:
  static bool output_muted() {
    auto muted = sound_server()->output_muted();
    if (!muted) throw std::runtime_error(muted.error());
    return *muted;
  }
};

TEST_F(DevicesAndMuteTest, TheRigMicrophoneIsListedAsDefault) {
  auto devices = list_audio_devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, "RigMicrophone");
  EXPECT_EQ(devices[0].name, "RigMicrophone");
  EXPECT_TRUE(devices[0].is_default);
}

// The dictation's mute undoes only its own: an output the user muted stays muted.
TEST_F(DevicesAndMuteTest, MuteIsRestoredOnlyWhenQuorixMutedIt) {
  for (bool user_muted : {false, true}) {
    SCOPED_TRACE(user_muted ? "user had muted" : "output was on");
    ASSERT_TRUE(sound_server()->set_output_muted(user_muted));
    mute_system_audio();
    EXPECT_TRUE(output_muted());
    EXPECT_EQ(WAS_MUTED.load(), user_muted);
    restore_system_audio();
    EXPECT_EQ(output_muted(), user_muted);
  }
  ASSERT_TRUE(sound_server()->set_output_muted(false));
}

class AudioDevicesCommandTest : public quorix_test::CommandFixture {};

TEST_F(AudioDevicesCommandTest, AnswersTheListWithItsKeys) {
  quorix_test::DesktopRig rig(quorix_test::DesktopRig::Options::sound_only());
  quorix_test::AudioServerScope scope;
  auto answer = call("get_audio_devices", nlohmann::json::object());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(std::get<nlohmann::ordered_json>(*answer).dump(),
            R"([{"id":"RigMicrophone","name":"RigMicrophone","is_default":true}])");
}

}  // namespace

// Without any microphone, or without a server, the list still offers the default one; a mute
// that cannot be read is left alone and nothing is restored later.
TEST(DevicesWithoutMicrophones, ListFallsBackToTheDefaultMicrophone) {
  const std::vector<AudioDevice> fallback = {{"default", "Default Microphone", true}};
  auto same = [&](const std::vector<AudioDevice>& list) {
    return list.size() == 1 && list[0].id == fallback[0].id && list[0].name == fallback[0].name &&
           list[0].is_default;
  };
  {
    quorix_test::DesktopRig rig(quorix_test::DesktopRig::Options::sound_only());
    quorix_test::AudioServerScope scope;
    ASSERT_EQ(
        quorix_test::run_program({"pactl", "unload-module", "module-pipe-source"}, rig.client_env()).status,
        0);
    EXPECT_TRUE(same(list_audio_devices())) << "only the speaker's monitor is left";
  }
  quorix_test::TempDir dir;
  quorix_test::ScopedEnv env("PULSE_SERVER", "unix:" + (dir.path() / "none").string());
  quorix_test::AudioServerScope scope;
  EXPECT_TRUE(same(list_audio_devices())) << "no server";
  WAS_MUTED.store(false);
  mute_system_audio();
  EXPECT_TRUE(WAS_MUTED.load()) << "an unreadable mute state is never undone";
}

}  // namespace quorix_app::plugins::audio
