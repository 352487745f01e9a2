#include "core/bram_tasks/cron.hpp"

#include <time.h>

#include <array>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "core/text/unicode.hpp"
#include "core/text/utf8.hpp"

namespace quorix_core::bram_tasks {

namespace {

constexpr int kFirstYear = 1970;
constexpr int kLastYear = 2099;

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

struct FieldSpec {
  const char* name;
  int min;
  int max;
  const std::string_view* names = nullptr;  // names[i] is the value min + i
  std::size_t name_count = 0;
  bool names_only = false;
};

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::expected<int, std::string> value_of(std::string_view token, const FieldSpec& f) {
  if (f.names != nullptr) {
    for (std::size_t i = 0; i < f.name_count; ++i) {
      if (token.size() == 3 && text::to_lower(token) == f.names[i]) return f.min + static_cast<int>(i);
    }
  }
  if (f.names_only)
    return std::unexpected(
        fmt::format("{} takes day names (Mon..Sun), not {}", f.name, text::debug_quoted(token)));
  int value = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (token.empty() || ec != std::errc() || end != token.data() + token.size())
    return std::unexpected(fmt::format("invalid {} value {}", f.name, text::debug_quoted(token)));
  if (value < f.min || value > f.max)
    return std::unexpected(fmt::format("{} value {} out of range {}..={}", f.name, value, f.min, f.max));
  return value;
}

// Sets the bits (value - min) of every value the field allows.
template <std::size_t N>
std::expected<std::bitset<N>, std::string> parse_field(std::string_view text, const FieldSpec& f) {
  std::bitset<N> bits;
  for (std::string_view part : split(text, ',')) {
    if (part.empty()) return std::unexpected(fmt::format("empty list item in {}", f.name));
    int step = 1;
    if (auto slash = part.find('/'); slash != std::string_view::npos) {
      auto step_text = part.substr(slash + 1);
      auto [end, ec] = std::from_chars(step_text.data(), step_text.data() + step_text.size(), step);
      const int span = f.max - f.min + 1;
      if (step_text.empty() || ec != std::errc() || end != step_text.data() + step_text.size() || step < 1 ||
          step > span)
        return std::unexpected(
            fmt::format("invalid {} step {} (1..={})", f.name, text::debug_quoted(step_text), span));
      part = part.substr(0, slash);
    }
    int low = f.min, high = f.max;
    if (part != "*") {
      auto dash = part.find('-');
      auto first = value_of(part.substr(0, dash), f);
      if (!first) return std::unexpected(first.error());
      low = high = *first;
      if (dash != std::string_view::npos) {
        auto last = value_of(part.substr(dash + 1), f);
        if (!last) return std::unexpected(last.error());
        high = *last;
        if (high < low)
          return std::unexpected(fmt::format("{} range {}-{} runs backwards", f.name, low, high));
      } else if (step != 1) {
        high = f.max;  // "a/n": from a to the end
      }
    }
    for (int v = low; v <= high; v += step) bits.set(static_cast<std::size_t>(v - f.min));
  }
  return bits;
}

bool same_civil(const tm& a, const tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
         a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// The earliest instant whose local reading is exactly this wall-clock time, if any.
std::optional<std::int64_t> resolve_local(int y, int mo, int d, int h, int mi, int s) {
  std::optional<std::int64_t> best;
  for (int dst : {0, 1}) {
    tm want{};
    want.tm_year = y - 1900;
    want.tm_mon = mo - 1;
    want.tm_mday = d;
    want.tm_hour = h;
    want.tm_min = mi;
    want.tm_sec = s;
    tm probe = want;
    probe.tm_isdst = dst;
    const time_t t = mktime(&probe);
    tm back{};
    if (t == static_cast<time_t>(-1) || localtime_r(&t, &back) == nullptr || !same_civil(back, want))
      continue;
    if (!best || t < *best) best = t;
  }
  return best;
}

}  // namespace

std::expected<CronSchedule, std::string> CronSchedule::parse(std::string_view expression) {
  std::vector<std::string_view> fields;
  for (auto token : split(text::trim(expression), ' '))
    if (!token.empty()) fields.push_back(token);
  if (fields.size() != 6 && fields.size() != 7)
    return std::unexpected(fmt::format("expected 6 or 7 fields, found {}", fields.size()));
  static const FieldSpec kSpecs[] = {
      {"seconds", 0, 59},
      {"minutes", 0, 59},
      {"hours", 0, 23},
      {"day of month", 1, 31},
      {"month", 1, 12, kMonths.data(), kMonths.size()},
      {"day of week", 0, 6, kDays.data(), kDays.size(), /*names_only=*/true},
      {"year", kFirstYear, kLastYear},
  };
  CronSchedule c;
  auto fail = [](const std::string& e) { return std::unexpected(e); };
  auto sec = parse_field<60>(fields[0], kSpecs[0]);
  if (!sec) return fail(sec.error());
  auto min = parse_field<60>(fields[1], kSpecs[1]);
  if (!min) return fail(min.error());
  auto hour = parse_field<24>(fields[2], kSpecs[2]);
  if (!hour) return fail(hour.error());
  auto dom = parse_field<31>(fields[3], kSpecs[3]);
  if (!dom) return fail(dom.error());
  auto month = parse_field<12>(fields[4], kSpecs[4]);
  if (!month) return fail(month.error());
  auto dow = parse_field<7>(fields[5], kSpecs[5]);
  if (!dow) return fail(dow.error());
  auto year = fields.size() == 7 ? parse_field<130>(fields[6], kSpecs[6])
                                 : std::expected<std::bitset<130>, std::string>(std::bitset<130>().set());
  if (!year) return fail(year.error());
  c.seconds_ = *sec;
  c.minutes_ = *min;
  c.hours_ = *hour;
  for (int d = 1; d <= 31; ++d) c.days_[d] = (*dom)[d - 1];
  for (int m = 1; m <= 12; ++m) c.months_[m] = (*month)[m - 1];
  c.weekdays_ = *dow;
  c.years_ = *year;
  return c;
}

std::optional<UtcTime> CronSchedule::next_after(UtcTime after) const {
  using namespace std::chrono;
  const std::int64_t base = floor<seconds>(after).time_since_epoch().count();
  const time_t start_t = static_cast<time_t>(base + 1);
  tm start{};
  if (localtime_r(&start_t, &start) == nullptr) return std::nullopt;
  const int sy = start.tm_year + 1900, smo = start.tm_mon + 1, sd = start.tm_mday;
  for (int y = std::max(sy, kFirstYear); y <= kLastYear; ++y) {
    if (!years_[y - kFirstYear]) continue;
    const bool y0 = y == sy;
    for (int mo = y0 ? smo : 1; mo <= 12; ++mo) {
      if (!months_[mo]) continue;
      const bool m0 = y0 && mo == smo;
      const unsigned last = static_cast<unsigned>(
          year_month_day_last(year(y), month_day_last(month(static_cast<unsigned>(mo)))).day());
      for (int d = m0 ? sd : 1; d <= static_cast<int>(last); ++d) {
        const auto wd = weekday(sys_days(year_month_day(year(y), month(mo), day(d)))).c_encoding();
        if (!days_[d] || !weekdays_[wd]) continue;
        const bool d0 = m0 && d == sd;
        for (int h = d0 ? start.tm_hour : 0; h < 24; ++h) {
          if (!hours_[h]) continue;
          const bool h0 = d0 && h == start.tm_hour;
          for (int mi = h0 ? start.tm_min : 0; mi < 60; ++mi) {
            if (!minutes_[mi]) continue;
            const bool mi0 = h0 && mi == start.tm_min;
            for (int s = mi0 ? start.tm_sec : 0; s < 60; ++s) {
              if (!seconds_[s]) continue;
              auto t = resolve_local(y, mo, d, h, mi, s);
              if (t && *t > base) return UtcTime(seconds(*t));
            }
          }
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace quorix_core::bram_tasks
