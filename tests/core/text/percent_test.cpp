#include "core/text/percent.hpp"

#include <gtest/gtest.h>

namespace {

using quorix_core::text::percent_decode_bytes;
using quorix_core::text::PlusSign;

TEST(PercentDecode, EscapesPlusSignsAndMalformedSequences) {
  struct Case {
    const char* in;
    PlusSign plus;
    std::string out;
  } cases[] = {
      {"a%20b", PlusSign::Literal, "a b"},
      {"a+b", PlusSign::Literal, "a+b"},
      {"a+b", PlusSign::Space, "a b"},
      {"%e4%BD%A0", PlusSign::Literal, "\xe4\xbd\xa0"},
      {"100%", PlusSign::Literal, "100%"},
      {"%zz%4", PlusSign::Literal, "%zz%4"},
      {"%00", PlusSign::Literal, std::string(1, '\0')},
      {"%2f..%2F", PlusSign::Space, "/../"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode_bytes(c.in, c.plus), c.out) << c.in;
}

}  // namespace
