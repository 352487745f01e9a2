// The values shared by the application and a dictation worker.
#include <set>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/engine/session.hpp"

namespace {

namespace session = quorix_core::session;
using session::SessionMode;
using session::SessionState;

TEST(SessionTypes, StatesModesAndTheirNames) {
  const std::pair<SessionState, const char*> states[] = {
      {SessionState::Idle, "idle"},
      {SessionState::ConnectingAsr, "connecting_asr"},
      {SessionState::Recording, "recording"},
      {SessionState::FinalizingAsr, "finalizing_asr"},
      {SessionState::Correcting, "correcting"},
      {SessionState::PreparingPaste, "preparing_paste"},
      {SessionState::Pasting, "pasting"},
      {SessionState::RestoringClipboard, "restoring_clipboard"},
      {SessionState::Completed, "completed"},
      {SessionState::Failed, "failed"},
  };
  for (auto [state, name] : states) EXPECT_EQ(fmt::format("{}", state), name);

  EXPECT_EQ(session::mode_name(SessionMode::from_request("translation")), "translation");
  EXPECT_EQ(SessionMode::from_request("translation"), SessionMode::translation(""));
  for (const char* other : {"transcript", "Translation", "translation ", ""})
    EXPECT_EQ(SessionMode::from_request(other), SessionMode::transcript()) << other;
  EXPECT_EQ(session::mode_name(SessionMode::translation("Deutsch")), "translation");
}

TEST(SessionTypes, EachSenderCanBeTakenOnce) {
  auto [audio_tx, audio_rx] = quorix_core::runtime::mpsc::channel<session::AudioFrame>(4);
  auto [event_tx, event_rx] = quorix_core::runtime::mpsc::channel<session::SessionEvent>(4);
  auto [mode_tx, mode_rx] = quorix_core::runtime::watch::channel<SessionMode>(SessionMode::transcript());
  session::SessionHandle handle(std::move(event_rx), std::move(audio_tx), std::move(mode_tx));

  auto audio = handle.take_audio_tx();
  EXPECT_FALSE(handle.has_audio_tx());
  try {
    (void)handle.take_audio_tx();
    ADD_FAILURE() << "a second take of the audio sender succeeded";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "audio_tx already taken");
  }
  // The sender taken first is the working one.
  EXPECT_EQ(audio.try_send(session::AudioFrame(640)), quorix_core::runtime::TrySend::Ok);
  EXPECT_EQ(audio_rx.try_recv(), session::AudioFrame(640));

  auto mode = handle.take_mode_tx();
  try {
    (void)handle.take_mode_tx();
    ADD_FAILURE() << "a second take of the mode sender succeeded";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "mode_tx already taken");
  }
  mode.send(SessionMode::translation());
  EXPECT_EQ(mode_rx.borrow(), SessionMode::translation());
}

TEST(SessionTypes, SessionIdsAreFreshVersion4Uuids) {
  std::set<std::string> ids;
  for (int i = 0; i < 64; ++i) {
    auto s = session::Session::create(SessionMode::translation());
    EXPECT_EQ(s.mode, SessionMode::translation());
    ASSERT_EQ(s.id.size(), 36u) << s.id;
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(s.id[k], '-') << s.id;
    EXPECT_EQ(s.id[14], '4') << s.id;
    EXPECT_NE(std::string("89ab").find(s.id[19]), std::string::npos) << s.id;
    for (char c : s.id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << s.id;
    ids.insert(s.id);
  }
  EXPECT_EQ(ids.size(), 64u);
}

TEST(TranscriptAggregator, RecordsDistinctInterimsAndAppendsFinals) {
  session::TranscriptAggregator agg;
  EXPECT_EQ(agg, session::TranscriptAggregator{});

  agg.update_interim("");
  EXPECT_TRUE(agg.interim_history.empty());
  agg.update_interim("hel");
  agg.update_interim("hel");
  agg.update_interim("hello");
  agg.update_interim("");  // ignored: the last interim stays
  agg.update_interim("hel");
  EXPECT_EQ(agg.interim, "hel");
  EXPECT_EQ(agg.interim_history, (std::vector<std::string>{"hel", "hello", "hel"}));

  agg.update_final("");
  EXPECT_TRUE(agg.has_final);
  EXPECT_EQ(agg.final_text, "");
  agg.update_final("hello ");
  agg.update_final("world");
  EXPECT_EQ(agg.final_text, "hello world");
}

}  // namespace
