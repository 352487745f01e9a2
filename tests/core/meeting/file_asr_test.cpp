// The file-transcription records: decoding poll answers and utterances, and turning utterances
// into segments and participants.
#include "core/meeting/file_asr.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/serde/serde.hpp"

namespace quorix_test {
namespace {

using namespace quorix_core::meeting;
using json = nlohmann::ordered_json;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TaskStatus decode_text(std::string_view body) {
  auto answer = quorix_core::serde::from_json<QueryResp>(body);
  EXPECT_TRUE(answer) << body << ": " << answer.error().message();
  return decode_query(answer ? *answer : QueryResp{});
}

TEST(FileAsrRecords, PollAnswersDecodeToTheirTaskStates) {
  EXPECT_TRUE(std::holds_alternative<task::Pending>(decode_text(R"({"status":"pending"})")));
  EXPECT_TRUE(std::holds_alternative<task::Silent>(decode_text(R"({"status":"silent","text":"x"})")));

  auto bare = decode_text(R"({"status":"success"})");
  ASSERT_TRUE(std::holds_alternative<task::Done>(bare));
  EXPECT_EQ(std::get<task::Done>(bare).text, "");
  EXPECT_TRUE(std::get<task::Done>(bare).utterances.empty());
  EXPECT_EQ(std::get<task::Done>(bare).duration_ms, 0);

  auto full = decode_text(
      R"({"status":"success","text":"hi","duration_ms":9223372036854775807,"utterances":[{"text":"a"},7,null],"extra":1})");
  ASSERT_TRUE(std::holds_alternative<task::Done>(full));
  const auto& done = std::get<task::Done>(full);
  EXPECT_EQ(done.text, "hi");
  EXPECT_EQ(done.duration_ms, kMax);
  ASSERT_EQ(done.utterances.size(), 3u);  // anything that is not an object gives the defaults
  EXPECT_EQ(done.utterances[0].text, "a");
  EXPECT_EQ(done.utterances[1].text, "");
  EXPECT_TRUE(done.utterances[2].definite);

  struct FailedCase {
    const char* body;
    const char* code;
    const char* message;
  };
  const FailedCase cases[] = {
      {R"({"status":"failed"})", "failed", ""},
      {R"({"status":"Success"})", "Success", ""},
      {R"({"status":"running"})", "running", ""},
      {R"({"status":"failed","code":"E42","message":"bad audio"})", "E42", "bad audio"},
      {R"({"status":"failed","code":null,"message":null})", "failed", ""},
  };
  for (const auto& c : cases) {
    auto s = decode_text(c.body);
    ASSERT_TRUE(std::holds_alternative<task::Failed>(s)) << c.body;
    EXPECT_EQ(std::get<task::Failed>(s).code, c.code) << c.body;
    EXPECT_EQ(std::get<task::Failed>(s).message, c.message) << c.body;
  }
}

TEST(FileAsrRecords, MalformedAnswersAreRefusedWhole) {
  for (const char* body :
       {R"({"text":"x"})", R"({"status":"success","code":5})", R"({"status":"success","duration_ms":1.5})",
        R"({"status":"success","duration_ms":9223372036854775808})",
        R"({"status":"success","status":"pending"})", R"({"status":"success","utterances":{}})"}) {
    EXPECT_FALSE(quorix_core::serde::from_json<QueryResp>(body)) << body;
  }
  EXPECT_FALSE(quorix_core::serde::from_json<SubmitResp>(R"({"id":"x"})"));
  EXPECT_FALSE(quorix_core::serde::from_json<SubmitResp>(R"({"task_id":5})"));
  EXPECT_FALSE(quorix_core::serde::from_json<SubmitResp>(R"({"task_id":"a","task_id":"b"})"));
  auto ok = quorix_core::serde::from_json<SubmitResp>(R"({"task_id":"t-1","other":[1]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->task_id, "t-1");
}

TEST(FileAsrRecords, SpeakerIdsFromStringsAndSigned64BitIntegersOnly) {
  struct Case {
    json value;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {json("s1"), "s1"},
      {json(""), ""},
      {json(2), "2"},
      {json(-7), "-7"},
      {json(kMax), "9223372036854775807"},
      {json(kMin), "-9223372036854775808"},
      {json(static_cast<std::uint64_t>(kMax) + 1), std::nullopt},
      {json(1.5), std::nullopt},
      {json(2.0), std::nullopt},
      {json(nullptr), std::nullopt},
      {json(true), std::nullopt},
      {json::array({1}), std::nullopt},
      {json::object({{"id", 1}}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(value_to_speaker_id(c.value), c.id) << c.value.dump();
}

TEST(FileAsrRecords, UtterancesReadEachFieldOnItsOwn) {
  auto u =
      parse_utterance(json::parse(R"({"text":"hello","start_time":1200,"end_time":1800,"speaker_id":2})"));
  EXPECT_EQ(u.text, "hello");
  EXPECT_EQ(u.start_ms, 1200);
  EXPECT_EQ(u.end_ms, 1800);
  EXPECT_TRUE(u.definite);
  EXPECT_EQ(u.speaker_id, "2");
  EXPECT_TRUE(u.words.empty());
  EXPECT_TRUE(u.additions.is_null());

  // The speaker inside the additions stands in only when the utterance's own gives none.
  auto from_additions =
      parse_utterance(json::parse(R"({"speaker_id":1.5,"additions":{"speaker_id":"3","x":[1]}})"));
  EXPECT_EQ(from_additions.speaker_id, "3");
  EXPECT_EQ(from_additions.additions.dump(), R"({"speaker_id":"3","x":[1]})");
  auto own_empty = parse_utterance(json::parse(R"({"speaker_id":"","additions":{"speaker_id":"3"}})"));
  EXPECT_EQ(own_empty.speaker_id, "");

  auto odd = parse_utterance(json::parse(
      R"({"text":5,"start_time":1.5,"end_time":-40,"definite":false,"words":[{"text":"w","start_time":9223372036854775807,"end_time":9223372036854775808},3]})"));
  EXPECT_EQ(odd.text, "");
  EXPECT_EQ(odd.start_ms, 0);
  EXPECT_EQ(odd.end_ms, -40);
  EXPECT_FALSE(odd.definite);
  ASSERT_EQ(odd.words.size(), 2u);
  EXPECT_EQ(odd.words[0].text, "w");
  EXPECT_EQ(odd.words[0].start_ms, kMax);
  EXPECT_EQ(odd.words[0].end_ms, 0);
  EXPECT_EQ(odd.words[1].text, "");

  auto not_object = parse_utterance(json::array({1, 2}));
  EXPECT_EQ(not_object.text, "");
  EXPECT_FALSE(not_object.speaker_id);
}

Utterance utt(std::int64_t start, std::int64_t end, std::optional<std::string> speaker,
              std::string text = "t") {
  Utterance u;
  u.text = std::move(text);
  u.start_ms = start;
  u.end_ms = end;
  u.speaker_id = std::move(speaker);
  return u;
}

TEST(FileAsrRecords, SegmentsAndParticipantsFromUtterances) {
  auto rows =
      utterances_to_segments("m1", {utt(0, 1000, "1"), utt(2000, 2500, "1"), utt(3000, 4500, std::nullopt)});
  ASSERT_EQ(rows.segments.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rows.segments[i].idx, i);
    EXPECT_EQ(rows.segments[i].meeting_id, "m1");
    EXPECT_FALSE(rows.segments[i].speaker_label);
    EXPECT_FALSE(rows.segments[i].words_json);
    EXPECT_FALSE(rows.segments[i].additions_json);
  }
  ASSERT_EQ(rows.participants.size(), 1u);
  EXPECT_EQ(rows.participants[0].speaker_id, "1");
  EXPECT_EQ(rows.participants[0].label, "发言人 1");
  EXPECT_EQ(rows.participants[0].talk_ms, 1500);
  EXPECT_DOUBLE_EQ(rows.participants[0].talk_ratio, 0.5);

  // Longest talk first; a reversed span is kept on the segment but counts nothing.
  auto sorted = utterances_to_segments("m", {utt(0, 100, "a"), utt(0, 300, "b"), utt(500, 100, "c", "")});
  ASSERT_EQ(sorted.participants.size(), 3u);
  EXPECT_EQ(sorted.participants[0].speaker_id, "b");
  EXPECT_EQ(sorted.participants[1].speaker_id, "a");
  EXPECT_EQ(sorted.participants[2].talk_ms, 0);
  EXPECT_DOUBLE_EQ(sorted.participants[0].talk_ratio, 0.75);
  EXPECT_EQ(sorted.segments[2].start_ms, 500);
  EXPECT_EQ(sorted.segments[2].end_ms, 100);
  EXPECT_EQ(sorted.segments[2].text, "");

  EXPECT_TRUE(utterances_to_segments("m", {}).segments.empty());
  EXPECT_TRUE(utterances_to_segments("m", {}).participants.empty());

  auto silent_only = utterances_to_segments("m", {utt(5, 5, "x")});
  EXPECT_EQ(silent_only.participants[0].talk_ratio, 0.0);
}

TEST(FileAsrRecords, TalkTimesAtTheInt64ExtremesNeitherOverflowNorGoNegative) {
  struct Case {
    std::vector<Utterance> in;
    std::int64_t talk;
    double ratio;
  };
  const Case cases[] = {
      {{utt(kMin, kMax, "s")}, 0, 0.0},                     // the difference does not fit
      {{utt(kMax, kMin, "s")}, 0, 0.0},                     // negative and out of range
      {{utt(0, kMax, "s"), utt(0, kMax, "s")}, kMax, 1.0},  // the total saturates
      {{utt(-10, kMax - 10, "s"), utt(0, 1, std::nullopt)}, kMax, 1.0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto rows = utterances_to_segments("m", cases[i].in);
    ASSERT_EQ(rows.participants.size(), 1u) << i;
    EXPECT_EQ(rows.participants[0].talk_ms, cases[i].talk) << i;
    EXPECT_DOUBLE_EQ(rows.participants[0].talk_ratio, cases[i].ratio) << i;
    EXPECT_GE(rows.participants[0].talk_ratio, 0.0) << i;
    EXPECT_LE(rows.participants[0].talk_ratio, 1.0) << i;
  }
}

TEST(FileAsrRecords, WordsAdditionsAndTheStoredArrayKeepTheirKeyOrder) {
  auto u = parse_utterance(json::parse(
      R"({"text":"hi","start_time":1,"end_time":2,"definite":false,"words":[{"end_time":2,"text":"h","start_time":1}],"additions":{"z":1,"a":2}})"));
  auto rows = utterances_to_segments("m", {u});
  EXPECT_EQ(rows.segments[0].words_json, R"([{"text":"h","start_ms":1,"end_ms":2}])");
  EXPECT_EQ(rows.segments[0].additions_json, R"({"z":1,"a":2})");
  EXPECT_EQ(
      utterances_to_json({u}),
      R"([{"text":"hi","start_ms":1,"end_ms":2,"definite":false,"speaker_id":null,"words":[{"text":"h","start_ms":1,"end_ms":2}],"additions":{"z":1,"a":2}}])");
  EXPECT_EQ(utterances_to_json({}), "[]");
}

// The stored words and answer are written without a tree; they must stay exactly what the
// records encode to, awkward text and numbers included.
TEST(FileAsrRecords, StoredTextIsWhatTheRecordsEncodeTo) {
  Utterance odd = utt(kMin, kMax, "7", "quote \" back \\ tab\t nl\n bell\x07 bad\xff\xfe 中文");
  odd.definite = false;
  odd.words = {Word{.text = "\x01\x1f", .start_ms = -1, .end_ms = kMax},
               Word{.text = "", .start_ms = 0, .end_ms = 0},
               Word{.text = "truncated\xe4\xb8", .start_ms = kMin, .end_ms = 3}};
  odd.additions = json::parse(R"({"z":[1.5,-0.0,1e300,true,null],"a":{"nested":"\u00e9"},"n":-7})");
  const std::vector<std::vector<Utterance>> cases = {
      {},
      {utt(0, 1, std::nullopt, "")},
      {odd},
      {odd, utt(5, 6, "", "plain")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(utterances_to_json(cases[i]), quorix_core::serde::to_json(cases[i])) << i;
    auto rows = utterances_to_segments("m", cases[i]);
    for (std::size_t k = 0; k < cases[i].size(); ++k) {
      if (cases[i][k].words.empty()) {
        EXPECT_FALSE(rows.segments[k].words_json) << i << "/" << k;
      } else {
        EXPECT_EQ(rows.segments[k].words_json, quorix_core::serde::to_json(cases[i][k].words))
            << i << "/" << k;
      }
    }
  }
}

TEST(FileAsrClient, ConstructionChecksItsSettingsAndTrimsTheBase) {
  auto no_base = MeetingFileAsrClient::create({.base_url = "", .jwt = "j"});
  ASSERT_FALSE(no_base);
  EXPECT_EQ(no_base.error(), "meeting file asr: base_url empty");
  auto no_jwt = MeetingFileAsrClient::create({.base_url = "http://127.0.0.1:1", .jwt = ""});
  ASSERT_FALSE(no_jwt);
  EXPECT_EQ(no_jwt.error(), "meeting file asr: jwt empty");
  auto both_empty = MeetingFileAsrClient::create({});
  EXPECT_EQ(both_empty.error(), "meeting file asr: base_url empty");

  auto client = MeetingFileAsrClient::create({.base_url = "http://127.0.0.1:1/api//", .jwt = "j"});
  ASSERT_TRUE(client);
  EXPECT_EQ(client->submit_url(), "http://127.0.0.1:1/api/v1/asr/file");
  EXPECT_EQ(client->query_url("a/b?c#d e%"), "http://127.0.0.1:1/api/v1/asr/file/a%2Fb%3Fc%23d%20e%25");
  EXPECT_EQ(client->query_url("task-1_A.b~"), "http://127.0.0.1:1/api/v1/asr/file/task-1_A.b~");
}

TEST(FileAsrRecords, SubmitRequestWritesEveryKeyInOrder) {
  SubmitRequest r;
  EXPECT_EQ(
      quorix_core::serde::to_json(r),
      R"({"meeting_id":"","audio_url":"","audio_format":"wav","language":null,"hotwords":[],"enable_speaker_info":true,"show_utterances":true})");
}

}  // namespace
}  // namespace quorix_test
