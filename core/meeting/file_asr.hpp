#pragma once
// The cloud file-transcription service: submit an uploaded recording, poll the task, and turn
// the recognised utterances into a meeting's segments and participants.
//
//   auto client = MeetingFileAsrClient::create({.base_url = url, .jwt = token});
//   auto task = co_await client->submit(request);          // task id
//   auto status = co_await client->poll_until_done(*task, 10s, 5s, 900s);
//   auto [segments, participants] = utterances_to_segments(id, done.utterances);
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/errors/errors.hpp"
#include "core/meeting/file_asr_answer.hpp"
#include "core/meeting/types.hpp"
#include "core/net/http_client.hpp"
#include "core/serde/record.hpp"

namespace quorix_core::meeting {

struct MeetingFileAsrConfig {
  std::string base_url{};
  std::string jwt{};  // secret: never logged
};

// The body of a submission; every key is always written (language as null when absent).
struct SubmitRequest {
  std::string meeting_id{};
  std::string audio_url{};
  std::string audio_format = "wav";
  std::optional<std::string> language{};
  std::vector<std::string> hotwords{};
  bool enable_speaker_info = true;
  bool show_utterances = true;
};
QUORIX_RECORD(SubmitRequest, meeting_id, audio_url, audio_format, language, hotwords, enable_speaker_info,
              show_utterances)

struct SubmitResp {
  std::string task_id{};
};
QUORIX_RECORD(SubmitResp, task_id)

class MeetingFileAsrClient {
 public:
  // Fails with "meeting file asr: base_url empty" / "... jwt empty". Contacts nobody.
  static std::expected<MeetingFileAsrClient, std::string> create(MeetingFileAsrConfig config);

  // The task id of the accepted submission.
  boost::asio::awaitable<std::expected<std::string, errors::QuorixError>> submit(SubmitRequest request);
  // One query of the task.
  boost::asio::awaitable<std::expected<TaskStatus, errors::QuorixError>> query(std::string task_id);
  // Sleeps `first_wait`, then queries every `interval` until the task is no longer pending;
  // AsrTimeout once a pending answer comes more than `longest_wait` after the first query.
  boost::asio::awaitable<std::expected<TaskStatus, errors::QuorixError>> poll_until_done(
      std::string task_id, std::chrono::steady_clock::duration first_wait,
      std::chrono::steady_clock::duration interval, std::chrono::steady_clock::duration longest_wait);

  // The base address without trailing "/" characters.
  const std::string& base_url() const { return base_url_; }
  std::string submit_url() const;
  // The task id goes in as one percent-encoded path segment.
  std::string query_url(std::string_view task_id) const;

 private:
  MeetingFileAsrClient(std::string base_url, std::string jwt, net::HttpClient http)
      : base_url_(std::move(base_url)), jwt_(std::move(jwt)), http_(std::move(http)) {}

  net::Headers auth_headers() const;

  std::string base_url_;
  std::string jwt_;
  net::HttpClient http_;
};

// "a/b?c" → "a%2Fb%3Fc": every byte but the unreserved ones escaped.
std::string percent_encode_segment(std::string_view text);

}  // namespace quorix_core::meeting
