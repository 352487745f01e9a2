#pragma once
// The front-end call record, under the names the commands use for it.
#include "app/framework/call.hpp"

namespace quorix_app::commands {

using ipc::Answer;
using ipc::Bytes;
using ipc::Call;
using ipc::command_not_found;
using ipc::Headers;
using ipc::json_answer;
using ipc::Outcome;
using ipc::Payload;
using ipc::Responder;

}  // namespace quorix_app::commands
