#pragma once
// The agent-history message of a sub-agent task that belongs to a conversation: one assistant
// message "sub-<session id>", written again under the same id while the task runs ("streaming")
// and with its outcome at every turn end. None of these fail: errors are logged.
#include <chrono>
#include <string>
#include <string_view>

#include "app/commands/pelion/active_session.hpp"

namespace quorix_app::commands::pelion::runtime {

// Writes the message from the parts list (or the placeholder of `state` when it is empty);
// nothing when `owner` is empty.
void persist_subagent_record(const std::string& owner, const std::string& session_id, const PartsList& parts,
                             std::string_view state);

// The dispatcher's snapshot of the active session: "streaming" while a turn runs, and between
// turns the state the last turn ended with, so a late update cannot turn a finished turn back
// into a running one. Nothing when the session is not the active one or has no owner.
void persist_streaming_snapshot(const std::string& session_id);
// The runtime process exited: "failed". Nothing when the session is not the active one.
void persist_exit_failed(const std::string& session_id);

// The same snapshot written off the caller's thread: requests for a session that is already
// waiting merge into one write, which reads the parts as they are when it runs. The progress
// dispatcher uses this so a slow disk never holds up the updates.
void request_streaming_snapshot(const std::string& session_id);
// True once every requested snapshot has been written; false when `limit` passed first.
bool wait_for_snapshots(std::chrono::steady_clock::duration limit);

// A turn of the session starts: snapshots write "streaming" again.
void begin_turn_record(const std::string& session_id);
// A turn ended with `state`: writes it (when `owner` is non-empty) and keeps it for the
// snapshots that follow until the next turn starts.
void end_turn_record(const std::string& owner, const std::string& session_id, const PartsList& parts,
                     std::string_view state);

// Start-up repair: messages an earlier process left "streaming" become "interrupted".
void recover_stuck_subagents();

}  // namespace quorix_app::commands::pelion::runtime
