#pragma once
// The JSON forms in which records and statistics reach the front-end: keys in the records'
// declared order, absent optional values as null.
#include <nlohmann/json.hpp>

#include "core/history/record.hpp"
#include "core/history/stats.hpp"

namespace quorix_core::history {

void to_json(nlohmann::ordered_json& j, const HistoryRecord& r);
void to_json(nlohmann::ordered_json& j, const AppInfo& a);
void to_json(nlohmann::ordered_json& j, const AppUsageStat& s);
void to_json(nlohmann::ordered_json& j, const DailyUsageStat& s);
void to_json(nlohmann::ordered_json& j, const ModeUsageStat& s);
void to_json(nlohmann::ordered_json& j, const LanguageUsageStat& s);
void to_json(nlohmann::ordered_json& j, const HourlyUsageStat& s);
void to_json(nlohmann::ordered_json& j, const EditStats& s);
void to_json(nlohmann::ordered_json& j, const StreakStats& s);
void to_json(nlohmann::ordered_json& j, const HistoryStats& s);

}  // namespace quorix_core::history
