#include "core/bram_tasks/utc_time.hpp"

#include <fmt/format.h>

#include "core/runtime/clock.hpp"

namespace quorix_core::bram_tasks {

namespace {

using namespace std::chrono;

// Reads exactly `count` ASCII digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t count) {
  if (pos + count > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

}  // namespace

UtcTime utc_now() { return time_point_cast<nanoseconds>(runtime::clock().wall_now()); }

std::string format_rfc3339(UtcTime t) {
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<nanoseconds> hms(t - day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  const auto frac = hms.subseconds().count();
  if (frac % 1'000'000 == 0 && frac != 0)
    out += fmt::format(".{:03}", frac / 1'000'000);
  else if (frac % 1'000 == 0 && frac != 0)
    out += fmt::format(".{:06}", frac / 1'000);
  else if (frac != 0)
    out += fmt::format(".{:09}", frac);
  out += 'Z';
  return out;
}

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.f+](Z|+HH:MM|-HH:MM)
  auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  auto h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !sec || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  const year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac_ns += (s[pos] - '0') * scale;  // digits past the ninth are dropped
      scale /= 10;
      ++pos;
      ++count;
    }
    if (count == 0) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  minutes offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = hours(*oh) + minutes(*om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // A leap second reads as the last instant of its minute's 59th second.
  const int whole = std::min(*sec, 59);
  // Nanoseconds since 1970 reach only the years 1677 to 2262: an instant outside them (year
  // 9999 is valid text) is refused instead of overflowing.
  const auto in_seconds = sys_seconds(sys_days(ymd)) + hours(*h) + minutes(*mi) + seconds(whole) - offset;
  constexpr auto kFirst = std::chrono::floor<seconds>(UtcTime::min()) + seconds(2);
  constexpr auto kLast = std::chrono::floor<seconds>(UtcTime::max()) - seconds(2);
  if (in_seconds < kFirst || in_seconds > kLast) return std::nullopt;
  UtcTime t = UtcTime(in_seconds) + nanoseconds(frac_ns);
  if (*sec == 60) t += seconds(1) - nanoseconds(1);
  return t;
}

}  // namespace quorix_core::bram_tasks
