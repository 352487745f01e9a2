#pragma once
// Each feature registers its commands here; start-up calls register_all_commands once.
#include "app/commands/dispatcher.hpp"

namespace quorix_app::commands {

void register_shell_commands(CommandTable& table);
void register_history_commands(CommandTable& table);
void register_config_commands(CommandTable& table);
void register_auth_commands(CommandTable& table);
void register_llm_commands(CommandTable& table);
void register_input_commands(CommandTable& table);
void register_audio_commands(CommandTable& table);
void register_hotkey_commands(CommandTable& table);
void register_bram_commands(CommandTable& table);
void register_meeting_commands(CommandTable& table);
void register_device_commands(CommandTable& table);
void register_pelion_commands(CommandTable& table);
void register_meeting_recording_commands(CommandTable& table);
void register_meeting_transcription_commands(CommandTable& table);
void register_meeting_overlay_commands(CommandTable& table);
void register_meeting_notes_commands(CommandTable& table);
void register_session_commands(CommandTable& table);
void register_subagent_skills_commands(CommandTable& table);
void register_bram_files_commands(CommandTable& table);
void register_workspace_commands(CommandTable& table);
void register_bram_model_commands(CommandTable& table);
void register_avatar_cache_commands(CommandTable& table);
void register_assistant_profiles_commands(CommandTable& table);
void register_assistant_commands(CommandTable& table);

// Every command of the application.
inline void register_all_commands(CommandTable& table) {
  register_dispatcher_commands(table);
  register_shell_commands(table);
  register_history_commands(table);
  register_config_commands(table);
  register_auth_commands(table);
  register_llm_commands(table);
  register_input_commands(table);
  register_audio_commands(table);
  register_hotkey_commands(table);
  register_bram_commands(table);
  register_meeting_commands(table);
  register_device_commands(table);
  register_pelion_commands(table);
  register_meeting_recording_commands(table);
  register_meeting_transcription_commands(table);
  register_meeting_overlay_commands(table);
  register_meeting_notes_commands(table);
  register_session_commands(table);
  register_subagent_skills_commands(table);
  register_bram_files_commands(table);
  register_workspace_commands(table);
  register_bram_model_commands(table);
  register_avatar_cache_commands(table);
  register_assistant_profiles_commands(table);
  register_assistant_commands(table);
}

}  // namespace quorix_app::commands
