// The command table as a whole: exactly the front-end's commands, each run the way the
// front-end expects.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/dispatcher.hpp"
#include "app/commands/registry.hpp"

namespace quorix_app::commands {
namespace {

struct ExpectedCommand {
  std::string_view name;
  RunKind kind;
};

constexpr RunKind Sync = RunKind::Sync;
constexpr RunKind Async = RunKind::Async;

// Sorted by name. `meeting_save_audio` runs as a task: it writes a whole recording to disk,
// which must not hold up the commands behind it; its caller awaits the same null answer.
constexpr ExpectedCommand kCommands[] = {
    {"add_dictionary_entry", Sync},
    {"assistant_begin", Async},
    {"assistant_begin_if_idle", Async},
    {"assistant_connected_session", Sync},
    {"assistant_end", Async},
    {"assistant_get_mute_state", Sync},
    {"assistant_is_active", Sync},
    {"assistant_reconnect", Async},
    {"assistant_send_text", Async},
    {"assistant_set_current_session", Sync},
    {"assistant_set_mic_muted", Sync},
    {"assistant_set_speaker_muted", Sync},
    {"attachment_stat", Sync},
    {"auth_clear_session", Sync},
    {"auth_refresh_token", Async},
    {"auth_restore_session", Sync},
    {"auth_store_session", Sync},
    {"bram_active_task", Sync},
    {"bram_files_delete", Sync},
    {"bram_files_import", Sync},
    {"bram_files_list", Sync},
    {"bram_files_read_text", Sync},
    {"bram_files_reveal", Sync},
    {"bram_history_append", Sync},
    {"bram_history_clear", Sync},
    {"bram_history_load", Sync},
    {"bram_model_delete", Async},
    {"bram_model_list", Sync},
    {"bram_model_save", Sync},
    {"bram_model_set_active", Async},
    {"bram_model_test", Async},
    {"bram_path_stat", Sync},
    {"bram_pick_files", Async},
    {"bram_session_create", Sync},
    {"bram_session_delete", Sync},
    {"bram_session_list", Sync},
    {"bram_session_rename", Sync},
    {"bram_session_search", Sync},
    {"bram_tasks_cancel", Async},
    {"bram_tasks_create", Sync},
    {"bram_tasks_delete", Sync},
    {"bram_tasks_list", Sync},
    {"bram_tasks_run", Async},
    {"bram_tasks_set_enabled", Sync},
    {"bram_tasks_update", Sync},
    {"capture_dock_items", Sync},
    {"capture_menubar_items", Sync},
    {"check_permissions", Sync},
    {"clear_history", Sync},
    {"companion_device_get_state", Sync},
    {"companion_device_get_status_snapshot", Sync},
    {"companion_device_list_supported", Sync},
    {"companion_device_start_watcher", Sync},
    {"companion_device_stop_watcher", Sync},
    {"copy_to_clipboard", Sync},
    {"correct_history", Sync},
    {"count_history", Sync},
    {"delete_history", Sync},
    {"dev_burst_repro", Async},
    {"dev_diag_snapshot", Sync},
    {"diagnose_hotkey", Sync},
    {"fetch_avatar_config", Async},
    {"fetch_remote_service_config", Async},
    {"fsm_force_reset", Async},
    {"get_active_assistant", Sync},
    {"get_api_base_url", Sync},
    {"get_audio_devices", Sync},
    {"get_autostart_enabled", Sync},
    {"get_avatar_config", Async},
    {"get_config", Sync},
    {"get_current_context", Sync},
    {"get_dictionary", Sync},
    {"get_distinct_apps", Sync},
    {"get_distinct_modes", Sync},
    {"get_dock_visible", Sync},
    {"get_logs", Sync},
    {"get_pending_oauth_callback", Sync},
    {"get_platform", Sync},
    {"get_stats", Sync},
    {"hub_is_visible", Sync},
    {"import_dictionary", Sync},
    {"list_assistants", Async},
    {"log_from_frontend", Sync},
    {"meeting_add_highlight", Sync},
    {"meeting_ask_ai", Async},
    {"meeting_capture_screenshot", Sync},
    {"meeting_clear_pending_upload", Sync},
    {"meeting_create", Sync},
    {"meeting_delete", Sync},
    {"meeting_delete_highlight", Sync},
    {"meeting_detect_check_frontmost", Sync},
    {"meeting_detect_follow", Sync},
    {"meeting_detect_tip_dismiss", Sync},
    {"meeting_detect_tip_show", Sync},
    {"meeting_export_markdown", Sync},
    {"meeting_get", Sync},
    {"meeting_get_mindmap", Sync},
    {"meeting_get_settings", Sync},
    {"meeting_highlight_hide", Sync},
    {"meeting_highlight_show", Sync},
    {"meeting_hub_focus", Sync},
    {"meeting_list", Sync},
    {"meeting_list_action_items", Sync},
    {"meeting_list_chapters", Sync},
    {"meeting_list_chats", Sync},
    {"meeting_list_decisions", Sync},
    {"meeting_list_highlights", Sync},
    {"meeting_list_orphaned_uploads", Sync},
    {"meeting_list_participants", Sync},
    {"meeting_list_segments", Sync},
    {"meeting_list_templates", Sync},
    {"meeting_live_caption_hide", Sync},
    {"meeting_live_caption_push", Sync},
    {"meeting_live_caption_show", Sync},
    {"meeting_mark_failed", Sync},
    {"meeting_mark_uploading", Sync},
    {"meeting_mini_hide", Sync},
    {"meeting_mini_show", Sync},
    {"meeting_read_audio", Sync},
    {"meeting_read_local_audio", Sync},
    {"meeting_recorder_cmd", Sync},
    {"meeting_recorder_take_pending_cmds", Sync},
    {"meeting_rename", Sync},
    {"meeting_rename_speaker", Sync},
    {"meeting_run_asr", Async},
    {"meeting_run_summary", Async},
    {"meeting_save_audio", Async},
    {"meeting_save_settings", Sync},
    {"meeting_save_template", Sync},
    {"meeting_set_audio_url", Sync},
    {"meeting_set_template", Sync},
    {"meeting_toggle_action_item", Sync},
    {"meeting_upsert_from_cloud", Sync},
    {"open_bram_with_active_task", Sync},
    {"paste_text", Sync},
    {"pelion_install_activate", Async},
    {"pelion_install_background", Async},
    {"pelion_install_cancel", Sync},
    {"pelion_install_ensure", Async},
    {"pelion_install_status", Sync},
    {"query_history", Sync},
    {"quit_app", Sync},
    {"read_avatar_file", Sync},
    {"remove_dictionary_entry", Sync},
    {"request_accessibility_permission", Sync},
    {"request_automation_permission", Sync},
    {"request_location_permission", Sync},
    {"resize_floating_bar", Sync},
    {"restart_clean", Sync},
    {"restart_hotkey_monitoring", Sync},
    {"save_config", Async},
    {"session_begin", Async},
    {"session_cancel", Async},
    {"session_end", Async},
    {"session_switch_mode", Sync},
    {"set_autostart_enabled", Sync},
    {"set_dock_visible", Sync},
    {"set_hotkey_suppressed", Sync},
    {"start_oauth", Async},
    {"start_shortcut_recording", Sync},
    {"stop_shortcut_recording", Sync},
    {"subagent_answer_question", Sync},
    {"subagent_cancel_task", Async},
    {"subagent_delete_skill", Sync},
    {"subagent_import_skill_from_content", Sync},
    {"subagent_import_skill_from_path", Sync},
    {"subagent_import_skill_from_zip", Sync},
    {"subagent_install_skill_by_slug", Async},
    {"subagent_list_skills", Sync},
    {"subagent_open_skills_dir", Sync},
    {"subagent_seed_demo_skills", Sync},
    {"subagent_start_task", Async},
    {"subagent_view_skill", Sync},
    {"switch_assistant", Async},
    {"take_pending_skill_install", Sync},
    {"test_llm", Async},
    {"workspace_delete", Sync},
    {"workspace_import", Sync},
    {"workspace_list", Sync},
    {"workspace_open_in_finder", Async},
    {"workspace_path", Sync},
    {"workspace_register_ai_file", Sync},
    {"workspace_resolve_path", Sync},
};

TEST(CommandTable, HoldsExactlyTheFrontEndsCommandsEachWithItsRunKind) {
  CommandTable table;
  register_all_commands(table);
  std::vector<std::string_view> expected;
  for (const auto& c : kCommands) expected.push_back(c.name);
  ASSERT_EQ(expected.size(), 183u);  // with the hub's quit key and the meeting-application follow
  ASSERT_TRUE(std::ranges::is_sorted(expected));
  std::vector<std::string_view> registered = table.names();
  std::ranges::sort(registered);
  EXPECT_EQ(registered, expected);

  std::size_t async = 0;
  for (const auto& c : kCommands) {
    const CommandEntry* entry = table.find(c.name);
    ASSERT_NE(entry, nullptr) << c.name;
    EXPECT_EQ(entry->kind, c.kind) << c.name;
    async += c.kind == RunKind::Async;
  }
  EXPECT_EQ(async, 36u);  // 35 and the recording's save
}

}  // namespace
}  // namespace quorix_app::commands
