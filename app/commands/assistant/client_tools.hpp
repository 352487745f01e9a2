#pragma once
// The client tools an assistant session offers the dialog service: functions its model may
// call that run on this computer.
#include <vector>

#include <nlohmann/json.hpp>

namespace quorix_app::commands::assistant {

// The seven tools in their fixed order, built anew on every call.
std::vector<nlohmann::json> build_client_tools();

}  // namespace quorix_app::commands::assistant

#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/framework/app_handle.hpp"
#include "core/dialog/dialog_handle.hpp"

namespace quorix_app::commands::assistant {

// The seven names, as the session loop matches them (exact comparison).
bool is_client_tool(std::string_view name);

// Runs one tool call and queues its one result on `dialog` (a started sub-agent task's result
// follows later), then emits "assistant:tool-completed".
boost::asio::awaitable<void> handle_tool_call(AppHandle app, std::string function_name,
                                              std::string tool_call_id, std::string session_id,
                                              nlohmann::json arguments,
                                              quorix_core::dialog::DialogHandle dialog);

}  // namespace quorix_app::commands::assistant
