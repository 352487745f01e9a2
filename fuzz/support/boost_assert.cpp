// Boost's assertions in the fuzz build come here (BOOST_ENABLE_ASSERT_HANDLER) and abort as
// Boost's own do, with one exception: the chunked-body parser of the Beast this build uses
// asserts at least five bytes of a chunk header where three or four can arrive (a last chunk
// "0\r\n" fed in small pieces). The code right after answers "need more" correctly, the check
// is gone from later Beast releases, and builds with NDEBUG never had it; a fuzzer stopping
// there would hide every later finding of its target.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace boost {

namespace {
bool is_waived(std::string_view expr, std::string_view file) {
  return expr == "n >= 5" && file.ends_with("boost/beast/http/impl/basic_parser.ipp");
}
}  // namespace

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  if (is_waived(expr, file)) return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file,
                          long line) {
  if (is_waived(expr, file)) return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
  std::abort();
}

}  // namespace boost
