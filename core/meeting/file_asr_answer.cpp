#include "core/meeting/file_asr_answer.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <map>
#include <string_view>

#include "core/serde/json_write.hpp"
#include "core/serde/serde.hpp"

namespace quorix_core::meeting {

namespace {

using json = nlohmann::ordered_json;

// The value when it is an integer within the signed 64-bit range, else 0.
std::int64_t integer_or_zero(const json* value) {
  if (!value) return 0;
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  }
  return 0;
}

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

std::string string_or_empty(const json* value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

Word parse_word(const json& value) {
  return Word{.text = string_or_empty(member(value, "text")),
              .start_ms = integer_or_zero(member(value, "start_time")),
              .end_ms = integer_or_zero(member(value, "end_time"))};
}

// The words and utterances are written straight to text, in the form their records take: a
// long meeting holds hundreds of thousands of words, and building a tree of them first cost
// more than the rest of saving the transcript.
void append_integer(std::string& out, std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
  out.append(digits, end);
}

void append_word(std::string& out, const Word& w) {
  using namespace std::string_view_literals;
  out += "{\"text\":"sv;
  serde::append_json_string(out, w.text);
  out += ",\"start_ms\":"sv;
  append_integer(out, w.start_ms);
  out += ",\"end_ms\":"sv;
  append_integer(out, w.end_ms);
  out += '}';
}

void append_words(std::string& out, const std::vector<Word>& words) {
  out += '[';
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ',';
    append_word(out, words[i]);
  }
  out += ']';
}

void append_utterance(std::string& out, const Utterance& u) {
  out += "{\"text\":";
  serde::append_json_string(out, u.text);
  out += ",\"start_ms\":";
  append_integer(out, u.start_ms);
  out += ",\"end_ms\":";
  append_integer(out, u.end_ms);
  out += u.definite ? ",\"definite\":true" : ",\"definite\":false";
  out += ",\"speaker_id\":";
  if (u.speaker_id)
    serde::append_json_string(out, *u.speaker_id);
  else
    out += "null";
  out += ",\"words\":";
  append_words(out, u.words);
  out += ",\"additions\":";
  out += serde::dump_json(u.additions);
  out += '}';
}

}  // namespace

std::optional<std::string> value_to_speaker_id(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::to_string(u);
    return std::nullopt;
  }
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return std::nullopt;
}

Utterance parse_utterance(const nlohmann::ordered_json& value) {
  Utterance u;
  if (!value.is_object()) return u;
  u.text = string_or_empty(member(value, "text"));
  u.start_ms = integer_or_zero(member(value, "start_time"));
  u.end_ms = integer_or_zero(member(value, "end_time"));
  if (const json* d = member(value, "definite"); d && d->is_boolean()) u.definite = d->get<bool>();
  if (const json* s = member(value, "speaker_id")) u.speaker_id = value_to_speaker_id(*s);
  const json* additions = member(value, "additions");
  if (!u.speaker_id && additions) {
    if (const json* s = member(*additions, "speaker_id")) u.speaker_id = value_to_speaker_id(*s);
  }
  if (const json* words = member(value, "words"); words && words->is_array()) {
    u.words.reserve(words->size());
    for (const json& w : *words) u.words.push_back(parse_word(w));
  }
  if (additions) u.additions = *additions;
  return u;
}

TaskStatus decode_query(QueryResp answer) {
  if (answer.status == "pending") return task::Pending{};
  if (answer.status == "silent") return task::Silent{};
  if (answer.status == "success") {
    task::Done done{.text = answer.text.value_or(""), .duration_ms = answer.duration_ms.value_or(0)};
    if (answer.utterances) {
      done.utterances.reserve(answer.utterances->size());
      for (const json& u : *answer.utterances) done.utterances.push_back(parse_utterance(u));
    }
    return done;
  }
  return task::Failed{.code = answer.code ? std::move(*answer.code) : std::move(answer.status),
                      .message = answer.message.value_or("")};
}

TranscriptRows utterances_to_segments(std::string_view meeting_id, const std::vector<Utterance>& utterances) {
  TranscriptRows out;
  out.segments.reserve(utterances.size());
  std::int64_t total = 0;
  std::map<std::string, std::int64_t> per_speaker;
  auto saturating_add = [](std::int64_t& sum, std::int64_t add) {
    if (__builtin_add_overflow(sum, add, &sum)) sum = std::numeric_limits<std::int64_t>::max();
  };
  std::int32_t idx = 0;
  for (const Utterance& u : utterances) {
    std::int64_t talk = 0;
    if (__builtin_sub_overflow(u.end_ms, u.start_ms, &talk) || talk < 0) talk = 0;
    saturating_add(total, talk);
    if (u.speaker_id) saturating_add(per_speaker[*u.speaker_id], talk);

    Segment s;
    s.meeting_id = std::string(meeting_id);
    s.idx = idx++;
    s.start_ms = u.start_ms;
    s.end_ms = u.end_ms;
    s.speaker_id = u.speaker_id;
    s.text = u.text;
    if (!u.words.empty()) {
      std::string words;
      words.reserve(u.words.size() * 48);
      append_words(words, u.words);
      s.words_json = std::move(words);
    }
    if (!u.additions.is_null()) s.additions_json = u.additions.dump();
    out.segments.push_back(std::move(s));
  }
  out.participants.reserve(per_speaker.size());
  for (auto& [speaker, ms] : per_speaker) {
    Participant p;
    p.meeting_id = std::string(meeting_id);
    p.speaker_id = speaker;
    p.label = "发言人 " + speaker;
    p.talk_ms = ms;
    p.talk_ratio = total == 0 ? 0.0 : static_cast<double>(ms) / static_cast<double>(total);
    out.participants.push_back(std::move(p));
  }
  std::stable_sort(out.participants.begin(), out.participants.end(),
                   [](const Participant& a, const Participant& b) { return a.talk_ms > b.talk_ms; });
  return out;
}

std::string utterances_to_json(const std::vector<Utterance>& utterances) {
  std::string out;
  std::size_t estimate = 2;
  for (const Utterance& u : utterances) estimate += 160 + u.text.size() + u.words.size() * 48;
  out.reserve(estimate);
  out += '[';
  for (std::size_t i = 0; i < utterances.size(); ++i) {
    if (i) out += ',';
    append_utterance(out, utterances[i]);
  }
  out += ']';
  return out;
}

}  // namespace quorix_core::meeting
