#include "core/acp/schema.hpp"

namespace quorix_core::acp {

namespace {

template <class E, std::size_t N>
std::string_view name_in(const std::string_view (&names)[N], E v) {
  const auto i = static_cast<std::size_t>(v);
  return i < N ? names[i] : std::string_view{};
}

}  // namespace

std::string_view display_name(ToolCallStatus v) {
  static constexpr std::string_view kNames[] = {"Pending", "InProgress", "Completed", "Failed"};
  return name_in(kNames, v);
}

std::string_view display_name(ToolKind v) {
  static constexpr std::string_view kNames[] = {"Read",    "Edit",  "Delete", "Move",       "Search",
                                                "Execute", "Think", "Fetch",  "SwitchMode", "Other"};
  return name_in(kNames, v);
}

std::string_view display_name(PlanEntryPriority v) {
  static constexpr std::string_view kNames[] = {"High", "Medium", "Low"};
  return name_in(kNames, v);
}

std::string_view display_name(PlanEntryStatus v) {
  static constexpr std::string_view kNames[] = {"Pending", "InProgress", "Completed"};
  return name_in(kNames, v);
}

std::string_view display_name(StopReason v) {
  static constexpr std::string_view kNames[] = {"EndTurn", "MaxTokens", "MaxTurnRequests", "Refusal",
                                                "Cancelled"};
  return name_in(kNames, v);
}

std::string_view display_name(PermissionOptionKind v) {
  static constexpr std::string_view kNames[] = {"AllowOnce", "AllowAlways", "RejectOnce", "RejectAlways"};
  return name_in(kNames, v);
}

std::string encode_frame(const JsonRpcRequest& r) { return serde::to_json(r); }
std::string encode_frame(const JsonRpcNotification& n) { return serde::to_json(n); }
std::string encode_frame(const JsonRpcResponse& r) { return serde::to_json(r); }

}  // namespace quorix_core::acp
