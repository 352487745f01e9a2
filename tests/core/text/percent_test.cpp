#include "core/text/percent.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace {

using quorix_core::text::decode_form_query;
using quorix_core::text::percent_decode_bytes;
using quorix_core::text::percent_decode_lossy;
using quorix_core::text::PlusSign;

const std::string kReplacementChar = "\xEF\xBF\xBD";

TEST(PercentDecode, EscapesPlusSignsAndMalformedSequences) {
  struct Case {
    const char* in;
    PlusSign plus;
    std::string out;
  } cases[] = {
      {"a%20b", PlusSign::Literal, "a b"},
      {"a+b", PlusSign::Literal, "a+b"},
      {"a+b", PlusSign::Space, "a b"},
      {"%2B", PlusSign::Space, "+"},
      {"%e4%BD%A0", PlusSign::Literal, "\xe4\xbd\xa0"},
      {"100%", PlusSign::Literal, "100%"},
      {"%zz%4", PlusSign::Literal, "%zz%4"},
      {"%%41", PlusSign::Literal, "%A"},
      {"%00", PlusSign::Literal, std::string(1, '\0')},
      {"%2f..%2F", PlusSign::Space, "/../"},
      // Characters a URL may not hold still come through as written.
      {"a b\"<>[]#\\^`{|}", PlusSign::Literal, "a b\"<>[]#\\^`{|}"},
      {"中%E6%96%87", PlusSign::Literal, "中文"},
      {"\xFF%41", PlusSign::Literal,
       "\xFF"
       "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode_bytes(c.in, c.plus), c.out) << c.in;
}

TEST(PercentDecode, LossyTextReplacesEachIllFormedSubpartOnce) {
  struct Case {
    const char* name;
    const char* in;
    std::string out;
  } cases[] = {
      {"escaped blank", "a%20b", "a b"},
      {"escaped euro sign", "%e2%82%ac", "\xE2\x82\xAC"},
      {"lone percent", "%", "%"},
      {"one hex digit", "%4", "%4"},
      {"not hex", "%4g", "%4g"},
      {"byte that never starts a character", "%ff", kReplacementChar},
      {"truncated two-byte character", "%C3", kReplacementChar},
      {"truncated three-byte character", "%E2%82x", kReplacementChar + "x"},
      {"surrogate", "%ED%A0%80", kReplacementChar + kReplacementChar + kReplacementChar},
      {"overlong slash", "%C0%AF", kReplacementChar + kReplacementChar},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(percent_decode_lossy(c.in, PlusSign::Literal), c.out);
  }
}

TEST(FormQuery, PairsDecodeAndTheLastNameWins) {
  using Pairs = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    const char* query;
    Pairs pairs;
  } cases[] = {
      {"empty", "", {}},
      {"plus and escaped plus, bare name, repeated name, malformed escape",
       "a=1+2%2B&b&a=%zz",
       {{"a", "%zz"}, {"b", ""}}},
      {"empty pairs are skipped", "&&x=1&&", {{"x", "1"}}},
      {"empty name with a value", "=v", {{"", "v"}}},
      {"names are decoded too", "user+name=J%C3%B6rg&%6B=%3D%26", {{"user name", "Jörg"}, {"k", "=&"}}},
      {"only the first = splits", "a=b=c", {{"a", "b=c"}}},
      {"characters a URL may not hold", "q=a b#c\"", {{"q", "a b#c\""}}},
      {"invalid UTF-8 becomes U+FFFD", "t=%E2%82&u=%FF", {{"t", kReplacementChar}, {"u", kReplacementChar}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_form_query(c.query), c.pairs);
  }
}

}  // namespace
