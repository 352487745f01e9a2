// Usage statistics: eight aggregations over the `history` table, local days and hours.
#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <string>

#include <fmt/format.h>

#include "core/history/db_error.hpp"
#include "core/history/history_db.hpp"
#include "core/history/rows.hpp"
#include "core/history/where_clause.hpp"
#include "core/sqlite/transaction.hpp"

namespace quorix_core::history {

namespace {

using sqlite::Statement;

// One grouped statistic: "<head> FROM history<date filter><tail>" with the range bound, each
// row read by `read`. Failures name the step ("stats_by_app: …" preparing, "stats_by_app
// query: …" binding, "read row: …" reading).
template <typename T, typename Read>
Result<void> grouped(sqlite::Connection& conn, std::string_view step, std::string_view head,
                     std::string_view tail, const WhereClause& where, Read read, std::vector<T>& into) {
  auto stmt = conn.prepare(fmt::format("{} FROM history{}{}", head, where.text, tail));
  if (!stmt) return std::unexpected(db_error(step, stmt.error()));
  if (auto r = stmt->bind_all(where.values); !r)
    return std::unexpected(db_error(fmt::format("{} query", step), r.error()));
  auto rows = collect<T>(*stmt, read);
  if (!rows) return std::unexpected(rows.error());
  into = std::move(*rows);
  return {};
}

std::expected<HourlyUsageStat, sqlite::Error> read_hour(const Statement& s) {
  std::int64_t hour = 0;
  HourlyUsageStat v;
  auto read = RowReader(s)(hour)(v.count).status();
  if (!read) return std::unexpected(read.error());
  if (hour < 0 || hour > 23) return std::unexpected(sqlite::Error{0, "hour out of range"});
  v.hour = static_cast<std::uint32_t>(hour);
  return v;
}

std::optional<std::chrono::sys_days> parse_date(std::string_view text) {
  // "%Y-%m-%d" exactly: four-digit year, two-digit month and day.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int y = 0;
  unsigned m = 0, d = 0;
  auto num = [](std::string_view part, auto& out) {
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
    return ec == std::errc() && p == part.data() + part.size();
  };
  if (!num(text.substr(0, 4), y) || !num(text.substr(5, 2), m) || !num(text.substr(8, 2), d))
    return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd};
}

// Today's date on the local clock, read the same way SQLite's 'localtime' reads it.
std::chrono::sys_days local_today() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  return std::chrono::sys_days{std::chrono::year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday};
}

// Local days and hours of the rows, each row converted once. SQLite's 'localtime' asks the C
// library about the instant itself only from 1971 to 2037 and shifts other years to 2000; in
// that span, and for whole integers in every read column, the groups below equal the ones the
// per-row SQL conversions give, so anything else is left to those statements.
constexpr std::int64_t kFirstDirectLocaltime = 31'536'000;   // 1971-01-01T00:00:00Z
constexpr std::int64_t kEndDirectLocaltime = 2'145'916'800;  // 2038-01-01T00:00:00Z

// What one application's rows add up to; its name is looked up at its newest time once the
// application is among those shown.
struct AppTally {
  std::uint64_t count = 0, chars = 0, words = 0, duration_ms = 0;
  std::int64_t newest = std::numeric_limits<std::int64_t>::min();
};

struct LanguageTally {
  std::uint64_t count = 0, chars = 0, words = 0;
};

// Hash lookups by a view of the current row's text, without copying it.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
template <typename T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

template <typename T>
T& entry_for(TextMap<T>& map, std::string_view key) {
  if (auto it = map.find(key); it != map.end()) return it->second;
  return map.emplace(std::string(key), T{}).first->second;
}

struct LocalTally {
  // The rows in the range: the totals from the pass, the edit counts from their own indexes.
  std::uint64_t count = 0, duration_ms = 0, chars = 0, words = 0, edited = 0, reverted = 0;
  std::vector<DailyUsageStat> by_day;
  std::vector<HourlyUsageStat> by_hour;
  std::vector<AppUsageStat> by_app;
  std::vector<ModeUsageStat> by_mode;
  std::vector<LanguageUsageStat> by_language;
  std::vector<std::chrono::sys_days> days;  // the days of all rows, for the streaks (repeats allowed)
};

bool add_to(std::uint64_t& sum, std::int64_t value) {
  if (value < 0) return false;  // the statements' sums report these
  return !__builtin_add_overflow(sum, static_cast<std::uint64_t>(value), &sum) &&
         sum <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// The name an application shows: the one its rows at its newest time carry, ties settled as
// the grouping statement's index order settles them (no name, then the byte-wise smallest).
// nullopt when that value is neither text nor nothing, or on a failure: the statements decide.
class AppNames {
 public:
  static std::optional<AppNames> prepare(sqlite::Connection& conn) {
    auto stmt = conn.prepare(
        "SELECT focused_app_name FROM history WHERE focused_app_bundle_id IS ?1 AND timestamp = ?2 "
        "ORDER BY focused_app_name LIMIT 1");
    if (!stmt) return std::nullopt;
    return AppNames(std::move(*stmt));
  }

  std::optional<std::string> name_of(std::optional<std::string_view> bundle, std::int64_t newest) {
    stmt_.reset();
    if (!(bundle ? stmt_.bind_text(1, *bundle) : stmt_.bind_null(1)) || !stmt_.bind_int64(2, newest))
      return std::nullopt;
    auto row = stmt_.step();
    if (!row || !*row) return std::nullopt;
    const auto cell = stmt_.cell(0);
    if (cell.type == sqlite::ColumnType::Null) return std::string("Unknown");
    if (cell.type != sqlite::ColumnType::Text) return std::nullopt;
    return std::string(cell.text);
  }

 private:
  explicit AppNames(Statement stmt) : stmt_(std::move(stmt)) {}
  Statement stmt_;
};

// The at most twenty applications shown, in the statement's order: most rows first, then by
// the shown bundle id (byte order), rows without one before an empty one.
bool finish_apps(LocalTally& out, AppNames& names, TextMap<AppTally>& apps, std::optional<AppTally>& no_app) {
  constexpr std::size_t kMaxApps = 20;
  struct Group {
    std::optional<std::string_view> bundle;
    const AppTally* tally;
  };
  std::vector<Group> groups;
  groups.reserve(apps.size() + 1);
  if (no_app) groups.push_back({std::nullopt, &*no_app});
  for (const auto& [bundle, app] : apps) groups.push_back({std::string_view(bundle), &app});
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (a.tally->count != b.tally->count) return a.tally->count > b.tally->count;
    return a.bundle.value_or(std::string_view()) < b.bundle.value_or(std::string_view());
  });
  if (groups.size() > kMaxApps) groups.resize(kMaxApps);
  for (const auto& [bundle, app] : groups) {
    auto name = names.name_of(bundle, app->newest);
    if (!name) return false;
    out.by_app.push_back({std::move(*name), std::string(bundle.value_or(std::string_view())), app->count,
                          app->chars, app->words, app->duration_ms});
  }
  return true;
}

// Modes and languages in the statements' order: most rows first, then by the shown key.
void finish_groups(LocalTally& out, TextMap<std::uint64_t>& modes, TextMap<LanguageTally>& languages,
                   std::optional<LanguageTally>& no_language) {
  for (auto& [mode, count] : modes) out.by_mode.push_back({mode, count});
  std::sort(out.by_mode.begin(), out.by_mode.end(), [](const auto& a, const auto& b) {
    return a.count != b.count ? a.count > b.count : a.mode < b.mode;
  });

  if (no_language)
    out.by_language.push_back({"Unknown", no_language->count, no_language->chars, no_language->words});
  for (auto& [language, t] : languages) out.by_language.push_back({language, t.count, t.chars, t.words});
  std::stable_sort(out.by_language.begin(), out.by_language.end(), [](const auto& a, const auto& b) {
    return a.count != b.count ? a.count > b.count : a.language < b.language;
  });
}

struct EditCounts {
  std::uint64_t edited = 0, reverted = 0;
};

// The edited and the reverted rows in the range, each counted from its partial index.
std::expected<EditCounts, sqlite::Error> count_edits(sqlite::Connection& conn, const WhereClause& where) {
  auto edited = sqlite::query_int64_row(
      conn, "SELECT COUNT(*) FROM history" + where.text + " AND edited_text IS NOT NULL", where.values, 1);
  if (!edited) return std::unexpected(edited.error());
  auto reverted = sqlite::query_int64_row(
      conn, "SELECT COUNT(*) FROM history" + where.text + " AND has_reverted_ai = 1", where.values, 1);
  if (!reverted) return std::unexpected(reverted.error());
  return EditCounts{static_cast<std::uint64_t>((*edited)[0]), static_cast<std::uint64_t>((*reverted)[0])};
}

// nullopt: a row this pass cannot vouch for (or a failure), the statements decide.
std::optional<LocalTally> tally_in_one_pass(sqlite::Connection& conn, const WhereClause& where,
                                            std::optional<std::int64_t> date_from,
                                            std::optional<std::int64_t> date_to) {
  // The pass, the edit counts and the name lookups read one snapshot of the file.
  auto snapshot = sqlite::Transaction::begin(conn, sqlite::Transaction::Mode::Deferred);
  if (!snapshot) return std::nullopt;
  // In time order a day's rows come together, so the local-day cache below asks the C library
  // about each day once instead of about nearly every row (rows are not always stored in time
  // order: imports, clock changes); the covering statistics index serves this order without a
  // sort.
  auto stmt = conn.prepare(
      "SELECT timestamp, char_count, word_count, duration_ms, mode, detected_language, focused_app_bundle_id "
      "FROM history ORDER BY timestamp");
  if (!stmt) return std::nullopt;
  struct Cached {
    std::int64_t day_start = 1, day_end = 0;  // UTC seconds of the cached local day, [start, end)
    std::int64_t offset = 0;
    std::chrono::sys_days day{};
  } cached;
  std::map<std::chrono::sys_days, DailyUsageStat> by_day;
  std::array<std::uint64_t, 24> hours{};
  DailyUsageStat* day_stat = nullptr;
  std::chrono::sys_days day_stat_day{};
  TextMap<AppTally> apps;
  std::optional<AppTally> no_app;
  TextMap<std::uint64_t> modes;
  TextMap<LanguageTally> languages;
  std::optional<LanguageTally> no_language;
  LocalTally out;
  // Each column is read once as stored; the integer and text checks below take the place of
  // the typed reads' own.
  using sqlite::ColumnType;
  auto integer = [&](int col, std::int64_t& into) {
    const auto cell = stmt->cell(col);
    into = cell.integer;
    return cell.type == ColumnType::Integer;
  };
  // Text or nothing; false for any other stored type.
  auto text = [&](int col, std::optional<std::string_view>& into) {
    const auto cell = stmt->cell(col);
    if (cell.type == ColumnType::Null) {
      into.reset();
      return true;
    }
    into = cell.text;
    return cell.type == ColumnType::Text;
  };
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    std::int64_t t = 0, chars = 0, words = 0, duration = 0;
    if (!integer(0, t) || !integer(1, chars) || !integer(2, words) || !integer(3, duration))
      return std::nullopt;
    if (t < kFirstDirectLocaltime || t >= kEndDirectLocaltime) return std::nullopt;
    // A local day keeps one offset unless it holds a change of offset; the cache is checked
    // against the C library at both ends of the day before it serves a row.
    if (t < cached.day_start || t >= cached.day_end) {
      const time_t at = static_cast<time_t>(t);
      struct tm local {};
      if (!::localtime_r(&at, &local)) return std::nullopt;
      const std::int64_t offset = local.tm_gmtoff;
      const auto day =
          std::chrono::sys_days{std::chrono::year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday};
      const std::int64_t start = day.time_since_epoch().count() * 86400 - offset;
      cached = {t, t + 1, offset, day};
      // Widen to the whole local day when the offset holds at its first and last second.
      auto offset_at = [](std::int64_t when) -> std::optional<std::int64_t> {
        const time_t w = static_cast<time_t>(when);
        struct tm probe {};
        if (!::localtime_r(&w, &probe)) return std::nullopt;
        return probe.tm_gmtoff;
      };
      if (offset_at(start) == offset && offset_at(start + 86399) == offset) {
        cached.day_start = start;
        cached.day_end = start + 86400;
      }
    }
    const auto local_seconds = t + cached.offset;
    const auto hour = static_cast<std::size_t>((local_seconds % 86400 + 86400) % 86400 / 3600);
    // The streaks count distinct days: in time order a day is listed once per run of its rows.
    if (out.days.empty() || out.days.back() != cached.day) out.days.push_back(cached.day);
    if ((date_from && t < *date_from) || (date_to && t > *date_to)) continue;
    if (!day_stat || day_stat_day != cached.day) {  // map nodes stay put: keep the day's entry
      day_stat = &by_day[cached.day];
      day_stat_day = cached.day;
    }
    ++day_stat->count;
    if (!add_to(day_stat->total_chars, chars) || !add_to(day_stat->total_words, words) ||
        !add_to(day_stat->total_duration_ms, duration))
      return std::nullopt;
    ++hours[hour];
    ++out.count;
    if (!add_to(out.chars, chars) || !add_to(out.words, words) || !add_to(out.duration_ms, duration))
      return std::nullopt;

    // The text columns group as the statements group them only when they hold text or nothing.
    std::optional<std::string_view> mode, language, bundle;
    if (!text(4, mode) || !mode || !text(5, language) || !text(6, bundle)) return std::nullopt;
    ++entry_for(modes, *mode);
    LanguageTally& lang = language      ? entry_for(languages, *language)
                          : no_language ? *no_language
                                        : no_language.emplace();
    ++lang.count;
    if (!add_to(lang.chars, chars) || !add_to(lang.words, words)) return std::nullopt;
    AppTally& app = bundle ? entry_for(apps, *bundle) : no_app ? *no_app : no_app.emplace();
    ++app.count;
    if (!add_to(app.chars, chars) || !add_to(app.words, words) || !add_to(app.duration_ms, duration))
      return std::nullopt;
    app.newest = std::max(app.newest, t);
  }
  out.by_day.reserve(by_day.size());
  for (auto& [day, stat] : by_day) {
    const std::chrono::year_month_day ymd{day};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    stat.date = text;
    out.by_day.push_back(std::move(stat));
  }
  for (std::uint32_t h = 0; h < 24; ++h)
    if (hours[h] > 0) out.by_hour.push_back({h, hours[h]});
  finish_groups(out, modes, languages, no_language);
  auto names = AppNames::prepare(conn);
  if (!names || !finish_apps(out, *names, apps, no_app)) return std::nullopt;
  auto edits = count_edits(conn, where);
  if (!edits) return std::nullopt;
  out.edited = edits->edited;
  out.reverted = edits->reverted;
  return out;
}

EditStats edit_stats_of(std::uint64_t total, std::uint64_t edited, std::uint64_t reverted) {
  EditStats out;
  out.total_edited_count = edited;
  out.total_reverted_count = reverted;
  out.ai_acceptance_rate =
      total == 0 ? 1.0 : static_cast<double>(total - edited) / static_cast<double>(total);
  return out;
}

// The five grouped figures, each from its own statement over the range.
Result<void> grouped_statistics(sqlite::Connection& conn, const WhereClause& where, HistoryStats& out) {
  if (auto r = grouped(
          conn, "stats_by_app",
          "SELECT COALESCE(focused_app_name,'Unknown'), COALESCE(focused_app_bundle_id,''), COUNT(*), "
          "COALESCE(SUM(char_count),0), COALESCE(SUM(word_count),0), COALESCE(SUM(duration_ms),0), "
          // The only min/max aggregate: SQLite then takes the bare name column from the newest row,
          // so an application renamed over time shows its current name whatever plan is chosen.
          "MAX(timestamp)",
          // Ties keep one order (by bundle id) instead of whatever order the plan yields.
          " GROUP BY focused_app_bundle_id ORDER BY COUNT(*) DESC, 2 ASC LIMIT 20", where,
          read_row<AppUsageStat>, out.by_app);
      !r)
    return r;
  if (auto r =
          grouped(conn, "stats_by_day",
                  "SELECT DATE(timestamp, 'unixepoch', 'localtime'), COUNT(*), COALESCE(SUM(char_count),0), "
                  "COALESCE(SUM(word_count),0), COALESCE(SUM(duration_ms),0)",
                  " GROUP BY DATE(timestamp, 'unixepoch', 'localtime') "
                  "ORDER BY DATE(timestamp, 'unixepoch', 'localtime') ASC",
                  where, read_row<DailyUsageStat>, out.by_day);
      !r)
    return r;
  if (auto r = grouped(conn, "stats_by_mode", "SELECT mode, COUNT(*)",
                       " GROUP BY mode ORDER BY COUNT(*) DESC, 1 ASC", where, read_row<ModeUsageStat>,
                       out.by_mode);
      !r)
    return r;
  if (auto r = grouped(conn, "stats_by_language",
                       "SELECT COALESCE(detected_language,'Unknown'), COUNT(*), COALESCE(SUM(char_count),0), "
                       "COALESCE(SUM(word_count),0)",
                       " GROUP BY detected_language ORDER BY COUNT(*) DESC, 1 ASC", where,
                       read_row<LanguageUsageStat>, out.by_language);
      !r)
    return r;
  return grouped(conn, "stats_by_hour",
                 "SELECT CAST(strftime('%H', timestamp, 'unixepoch', 'localtime') AS INTEGER), COUNT(*)",
                 " GROUP BY strftime('%H', timestamp, 'unixepoch', 'localtime') ORDER BY 1", where, read_hour,
                 out.by_hour);
}

}  // namespace

std::uint64_t time_saved_ms(std::uint64_t words) {
  const double w = static_cast<double>(words);
  const double typing = w / 40.0 * 60000.0;
  const double speaking = w / 200.0 * 60000.0;
  const double saved = std::trunc(typing - speaking);
  if (!(saved > 0.0)) return 0;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (saved >= static_cast<double>(kMax)) return static_cast<std::uint64_t>(kMax);
  return static_cast<std::uint64_t>(saved);
}

StreakStats compute_streaks(std::vector<std::chrono::sys_days> dates, std::chrono::sys_days today) {
  using std::chrono::days;
  StreakStats out;
  if (dates.empty()) return out;
  std::sort(dates.begin(), dates.end());
  dates.erase(std::unique(dates.begin(), dates.end()), dates.end());

  const auto newest = dates.back();
  if (newest == today || newest == today - days{1}) {
    auto expected = newest;
    for (auto it = dates.rbegin(); it != dates.rend() && *it == expected; ++it) {
      ++out.current_streak_days;
      expected -= days{1};
    }
  }

  std::uint64_t best = 1, run = 1;
  for (std::size_t i = 1; i < dates.size(); ++i) {
    if (dates[i] - dates[i - 1] == days{1}) {
      best = std::max(best, ++run);
    } else {
      run = 1;
    }
  }
  out.longest_streak_days = best;
  return out;
}

Result<EditStats> HistoryDb::stats_edit(std::optional<std::int64_t> date_from,
                                        std::optional<std::int64_t> date_to) {
  const auto where = build_date_where(date_from, date_to);
  // The total and the edits from one snapshot of the file.
  auto snapshot = sqlite::Transaction::begin(conn_, sqlite::Transaction::Mode::Deferred);
  if (!snapshot) return std::unexpected(db_error("stats_edit", snapshot.error()));
  auto total = sqlite::query_int64_row(conn_, "SELECT COUNT(*) FROM history" + where.text, where.values, 1);
  if (!total) return std::unexpected(db_error("stats_edit", total.error()));
  auto edits = count_edits(conn_, where);
  if (!edits) return std::unexpected(db_error("stats_edit", edits.error()));
  return edit_stats_of(static_cast<std::uint64_t>((*total)[0]), edits->edited, edits->reverted);
}

Result<StreakStats> HistoryDb::stats_streak() {
  ::tzset();  // pick up a changed TZ before SQLite and we read the local clock
  auto stmt =
      conn_.prepare("SELECT DISTINCT DATE(timestamp, 'unixepoch', 'localtime') FROM history ORDER BY 1 DESC");
  if (!stmt) return std::unexpected(db_error("stats_streak", stmt.error()));
  auto dates =
      collect<std::optional<std::string>>(*stmt, [](const Statement& s) { return s.optional_text(0); });
  if (!dates) return std::unexpected(dates.error());
  std::vector<std::chrono::sys_days> days;
  for (const auto& text : *dates) {
    if (!text) continue;  // a timestamp SQLite cannot turn into a date
    if (auto day = parse_date(*text)) days.push_back(*day);
  }
  return compute_streaks(std::move(days), local_today());
}

Result<HistoryStats> HistoryDb::aggregate_stats(std::optional<std::int64_t> date_from,
                                                std::optional<std::int64_t> date_to) {
  ::tzset();
  const auto where = build_date_where(date_from, date_to);
  HistoryStats out;

  // One ordered pass gives every figure when every row is plain; otherwise each figure comes
  // from its own statement.
  auto local = tally_in_one_pass(conn_, where, date_from, date_to);
  if (local) {
    out.session_count = local->count;
    out.total_duration_ms = local->duration_ms;
    out.total_char_count = local->chars;
    out.total_word_count = local->words;
  } else {
    auto totals = sqlite::query_int64_row(conn_,
                                          "SELECT COUNT(*), COALESCE(SUM(duration_ms),0), "
                                          "COALESCE(SUM(char_count),0), COALESCE(SUM(word_count),0) "
                                          "FROM history" +
                                              where.text,
                                          where.values, 4);
    if (!totals) return std::unexpected(db_error("aggregate stats", totals.error()));
    for (auto v : *totals) {
      if (v < 0) return std::unexpected(db_error("aggregate stats", sqlite::Error{0, "negative total"}));
    }
    out.session_count = static_cast<std::uint64_t>((*totals)[0]);
    out.total_duration_ms = static_cast<std::uint64_t>((*totals)[1]);
    out.total_char_count = static_cast<std::uint64_t>((*totals)[2]);
    out.total_word_count = static_cast<std::uint64_t>((*totals)[3]);
  }

  const double n = static_cast<double>(out.session_count);
  const double d = static_cast<double>(out.total_duration_ms);
  const double c = static_cast<double>(out.total_char_count);
  const double w = static_cast<double>(out.total_word_count);
  out.avg_words_per_minute = d > 0 ? w / (d / 60000.0) : 0.0;
  if (out.session_count > 0) {
    out.avg_session_duration_ms = d / n;
    out.avg_words_per_session = w / n;
    out.avg_chars_per_session = c / n;
  }
  out.time_saved_ms = time_saved_ms(out.total_word_count);

  if (local) {
    out.by_app = std::move(local->by_app);
    out.by_day = std::move(local->by_day);
    out.by_mode = std::move(local->by_mode);
    out.by_language = std::move(local->by_language);
    out.by_hour = std::move(local->by_hour);
  } else if (auto r = grouped_statistics(conn_, where, out); !r) {
    return std::unexpected(r.error());
  }

  if (local) {
    out.edit_stats = edit_stats_of(local->count, local->edited, local->reverted);
  } else {
    auto edits = stats_edit(date_from, date_to);
    if (!edits) return std::unexpected(edits.error());
    out.edit_stats = *edits;
  }
  if (local) {
    out.streak_stats = compute_streaks(std::move(local->days), local_today());
  } else {
    auto streaks = stats_streak();
    if (!streaks) return std::unexpected(streaks.error());
    out.streak_stats = *streaks;
  }
  return out;
}

}  // namespace quorix_core::history
