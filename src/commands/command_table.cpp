/*
 * Binds the name of each IPC command to the function that answers it and to the mode the
 * dispatcher runs it in. The domain headers supply the handlers, the constant table lists them,
 * and command_table hands out a view of that table. Nothing is registered at run time, so a
 * handler that is declared and defined but has no row here cannot be reached through this table.
 * Job bodies are kept in a table of their own and are started through the start_ai_job command.
 */
#include "commands/command_table.hpp"

#include "commands/ai.hpp"
#include "commands/analysis.hpp"
#include "commands/backup.hpp"
#include "commands/briefs.hpp"
#include "commands/weixin.hpp"
#include "commands/cognition.hpp"
#include "commands/confirmation.hpp"
#include "commands/contracts.hpp"
#include "commands/jobs.hpp"
#include "commands/knowledge.hpp"
#include "commands/kol.hpp"
#include "commands/materials.hpp"
#include "commands/matters.hpp"
#include "commands/notifications.hpp"
#include "commands/search.hpp"
#include "commands/qa.hpp"
#include "commands/reports.hpp"
#include "commands/secretary.hpp"
#include "commands/sync.hpp"
#include "commands/system.hpp"
#include "commands/works.hpp"
#include "commands/workspace.hpp"

namespace qalo::commands {
namespace {

// Sync commands share the one command thread: they write through the shared connection
// (one writer, as the window's event loop had it), or drive the shell and its windows.
// Read commands only read the database; they run on readers of their own beside the
// command thread and beside each other, in their window's order around its writes
// (ipc/dispatcher.hpp). A Lookup reads one
// small row by its key and is answered without leaving the IPC thread.
constexpr auto Sync = CommandMode::Sync;
// Marking a command Read is a promise about its handler's whole call path, and nothing in this
// table checks it. The handler's name is no guide: get_project_cognition sounds like a read but
// calls persist_project_cognition, so it is Sync, while list_briefs runs a single query and can be
// Read. When a Read handler gains a write, its mode here has to change with it, or the write would
// run beside the command thread and break the one-writer rule. The reverse does not hold:
// get_brief merely queries and is still listed as Sync.
constexpr auto Read = CommandMode::Read;
// Work done here holds up the IPC thread itself, so a handler that scans, joins many rows or waits
// on something does not belong in this mode. app_settings_get uses it, while its counterpart
// app_settings_set writes and is Sync.
constexpr auto Lookup = CommandMode::Lookup;

// Each row holds the name the window calls, the mode and the handler's address. The compiler
// checks the handler, which must take a CommandContext and CommandArgs and return Json, but it
// cannot check the string: a misspelled name builds and then simply never matches the window's
// call. Async is spelled out in full because it has no short alias above. It marks handlers such
// as generate_brief, which runs a whole brief generation, and delete_kol_expert, which opens a
// database connection of its own. Some work has two routes: generate_brief answers its caller with
// the result, while start_ai_job starts the same generation as a job.
constexpr CommandSpec commands[] = {
    // system
    {"app_settings_get", Lookup, &app_settings_get},
    {"app_settings_set", Sync, &app_settings_set},
    {"autostart_status", Sync, &autostart_status},
    {"set_autostart", Sync, &set_autostart},
    {"clear_webview_data", Sync, &clear_webview_data},
    {"list_dir", Sync, &list_dir},
    {"open_file", Sync, &open_file},
    {"watcher_status", Sync, &watcher_status},
    {"set_watcher_paused", Sync, &set_watcher_paused},
    // weixin
    {"get_weixin_status", Sync, &get_weixin_status},
    {"begin_weixin_login", CommandMode::Async, &begin_weixin_login},
    {"poll_weixin_login", CommandMode::Async, &poll_weixin_login},
    {"submit_weixin_verifycode", Sync, &submit_weixin_verifycode},
    {"set_weixin_enabled", Sync, &set_weixin_enabled},
    {"unlink_weixin", Sync, &unlink_weixin},
    // backup
    {"backup_status", Sync, &backup_status},
    {"save_backup_settings", Sync, &save_backup_settings},
    {"create_backup", CommandMode::Async, &create_backup},
    {"prepare_private_cloud_folder", CommandMode::Async, &prepare_private_cloud_folder},
    {"preview_backup_restore", CommandMode::Async, &preview_backup_restore},
    {"confirm_backup_restore", CommandMode::Async, &confirm_backup_restore},
    {"discard_backup_preview", Sync, &discard_backup_preview},
    {"cancel_pending_restore", Sync, &cancel_pending_restore},
    {"restart_after_restore", Sync, &restart_after_restore},
    {"get_storage_usage", Sync, &get_storage_usage},
    {"preview_storage_cleanup", Sync, &preview_storage_cleanup},
    {"execute_storage_cleanup", Sync, &execute_storage_cleanup},
    {"compact_storage_history", Sync, &compact_storage_history},
    // sync
    {"sync_status", Sync, &sync_status},
    {"probe_sync_folder", Sync, &probe_sync_folder},
    {"connect_sync_folder", CommandMode::Async, &connect_sync_folder},
    {"run_sync_now", CommandMode::Async, &run_sync_now},
    {"save_sync_schedule", Sync, &save_sync_schedule},
    {"make_sync_ai_primary", Sync, &make_sync_ai_primary},
    {"list_sync_conflicts", Sync, &list_sync_conflicts},
    {"resolve_sync_conflict", Sync, &resolve_sync_conflict},
    // works
    {"list_works", Read, &list_works},
    {"create_work", Sync, &create_work},
    {"update_work", Sync, &update_work},
    {"archive_work", Sync, &archive_work},
    {"delete_work", Sync, &delete_work},
    {"get_work_detail", Read, &get_work_detail},
    {"add_work_file_ref", Sync, &add_work_file_ref},
    {"update_work_file_ref", Sync, &update_work_file_ref},
    {"remove_work_file_ref", Sync, &remove_work_file_ref},
    {"set_project_category", Sync, &set_project_category},
    {"get_clinical_link", Sync, &get_clinical_link},
    {"set_clinical_link", Sync, &set_clinical_link},
    // workspaces
    {"bind_workspace", Sync, &bind_workspace},
    {"get_workspaces", Read, &get_workspaces},
    {"get_project_directories", Sync, &get_project_directories},
    {"list_workspace_works", Read, &list_workspace_works},
    {"list_work_workspaces", Read, &list_work_workspaces},
    {"link_work_workspace", Sync, &link_work_workspace},
    {"unlink_work_workspace", Sync, &unlink_work_workspace},
    {"attach_work_folder", Sync, &attach_work_folder},
    {"remove_workspace", Sync, &remove_workspace},
    {"reveal_in_explorer", Sync, &reveal_in_explorer},
    {"workspace_sync_status", Sync, &workspace_sync_status},
    {"list_workspace_documents", Read, &list_workspace_documents},
    {"workspace_rescan", CommandMode::Async, &workspace_rescan},
    {"reindex_workspace_documents", CommandMode::Async, &reindex_workspace_documents},
    {"workspace_document_status", Read, &workspace_document_status},
    {"list_workspace_indexing", Read, &list_workspace_indexing},
    {"recent_files", Read, &recent_files},
    // digests and search
    {"get_project_cognition", Sync, &get_project_cognition},
    {"search", Read, &search},
    // matters
    {"list_tasks", Read, &list_tasks},
    {"create_task", Sync, &create_task},
    {"update_task", Sync, &update_task},
    {"delete_task", Sync, &delete_task},
    {"complete_task", Sync, &complete_task},
    {"list_waiting", Read, &list_waiting},
    {"create_waiting", Sync, &create_waiting},
    {"update_waiting", Sync, &update_waiting},
    {"delete_waiting", Sync, &delete_waiting},
    {"resolve_waiting", Sync, &resolve_waiting},
    {"list_manual_completions", Read, &list_manual_completions},
    {"undo_manual_completion", Sync, &undo_manual_completion},
    {"create_inbox_item", Sync, &create_inbox_item},
    {"delete_inbox_item", Sync, &delete_inbox_item},
    {"list_inbox", Read, &list_inbox},
    {"convert_inbox_to_task", Sync, &convert_inbox_to_task},
    {"convert_inbox_to_waiting", Sync, &convert_inbox_to_waiting},
    {"convert_inbox_to_calendar", Sync, &convert_inbox_to_calendar},
    {"convert_inbox_to_resume_point", Sync, &convert_inbox_to_resume_point},
    {"create_resume_point", Sync, &create_resume_point},
    {"delete_resume_point", Sync, &delete_resume_point},
    {"list_resume_points", Read, &list_resume_points},
    {"create_calendar_event", Sync, &create_calendar_event},
    {"update_calendar_event", Sync, &update_calendar_event},
    {"delete_calendar_event", Sync, &delete_calendar_event},
    {"list_calendar_events", Read, &list_calendar_events},
    // matters in use
    {"capture_work_note", Sync, &capture_work_note},
    {"get_entity_location", Read, &get_entity_location},
    {"list_inbox_continuity", Read, &list_inbox_continuity},
    {"get_today", Read, &get_today},
    {"schedule_work_task", Sync, &schedule_work_task},
    // ai providers
    {"list_provider_templates", Sync, &list_provider_templates},
    {"list_ai_task_routes", Sync, &list_ai_task_routes},
    {"save_ai_task_route", Sync, &save_ai_task_route},
    {"provider_has_key", Sync, &provider_has_key},
    {"list_providers", Read, &list_providers},
    {"save_provider", Sync, &save_provider},
    {"list_provider_connections", Sync, &list_provider_connections},
    {"save_provider_connection", Sync, &save_provider_connection},
    {"create_provider_template", Sync, &create_provider_template},
    {"delete_provider", Sync, &delete_provider},
    {"list_provider_models", Sync, &list_provider_models},
    {"save_provider_model", Sync, &save_provider_model},
    {"set_provider_model_enabled", Sync, &set_provider_model_enabled},
    {"refresh_provider_models", CommandMode::Async, &refresh_provider_models},
    {"test_provider_connection", CommandMode::Async, &test_provider_connection},
    {"test_provider_model", CommandMode::Async, &test_provider_model},
    // daily briefs
    {"generate_brief", CommandMode::Async, &generate_brief},
    {"generate_morning_brief", CommandMode::Async, &generate_morning_brief},
    {"get_brief", Sync, &get_brief},
    {"get_morning_brief", Sync, &get_morning_brief},
    {"list_briefs", Read, &list_briefs},
    {"keep_daily_brief", Sync, &keep_daily_brief},
    {"preview_brief_snapshot", Sync, &preview_brief_snapshot},
    // output contracts
    {"translate_text", CommandMode::Async, &translate_text},
    // jobs
    {"start_ai_job", Sync, &start_ai_job},
    {"get_ai_job", Read, &get_ai_job},
    {"list_ai_jobs", Read, &list_ai_jobs},
    // classification memory
    {"list_classification_memories", Sync, &list_classification_memories},
    {"get_classification_memory_stats", Sync, &get_classification_memory_stats},
    {"edit_classification_memory", Sync, &edit_classification_memory},
    // experts and their materials
    {"save_kol_expert", Sync, &save_kol_expert},
    {"list_kol_experts", Read, &list_kol_experts},
    {"capture_kol_note", Sync, &capture_kol_note},
    {"list_kol_notes", Read, &list_kol_notes},
    {"list_kol_insights", Sync, &list_kol_insights},
    {"review_kol_insight", Sync, &review_kol_insight},
    {"delete_kol_expert", CommandMode::Async, &delete_kol_expert},
    {"list_kol_drafts", Sync, &list_kol_drafts},
    {"list_kol_followups", Sync, &list_kol_followups},
    {"review_kol_draft", Sync, &review_kol_draft},
    {"list_kol_materials", Sync, &list_kol_materials},
    {"update_kol_material", Sync, &update_kol_material},
    {"reveal_kol_material", Sync, &reveal_kol_material},
    {"remove_kol_material", CommandMode::Async, &remove_kol_material},
    {"get_kol_material_preview", CommandMode::Async, &get_kol_material_preview},
    // workbench questions and answers
    {"create_qa_session", Sync, &create_qa_session},
    {"list_qa_sessions", Read, &list_qa_sessions},
    {"queue_qa_question", Sync, &queue_qa_question},
    {"list_qa_turns", Read, &list_qa_turns},
    {"delete_qa_session", Sync, &delete_qa_session},
    // notifications
    {"set_notifications_enabled", Sync, &set_notifications_enabled},
    {"set_reminder_lead_minutes", Sync, &set_reminder_lead_minutes},
    {"check_reminders_now", Sync, &check_reminders_now},
    // secretary rounds and the proposal queue
    {"secretary_round_status", Sync, &secretary_round_status},
    {"complete_secretary_round", Sync, &complete_secretary_round},
    {"list_ai_proposals", Read, &list_ai_proposals},
    {"list_recent_ai_proposals", Sync, &list_recent_ai_proposals},
    {"list_latest_analysis_proposals", Sync, &list_latest_analysis_proposals},
    {"get_proposal_current_record", Sync, &get_proposal_current_record},
    {"update_ai_proposal_draft", Sync, &update_ai_proposal_draft},
    {"update_ai_proposal_classification", Sync, &update_ai_proposal_classification},
    {"defer_ai_proposal", Sync, &defer_ai_proposal},
    {"restore_deferred_proposal", Sync, &restore_deferred_proposal},
    {"reject_ai_proposal", Sync, &reject_ai_proposal},
    {"delete_ai_proposal", Sync, &delete_ai_proposal},
    {"resolve_ai_proposal", Sync, &resolve_ai_proposal},
    // analysis runs and their schedule
    {"list_analysis_runs", Sync, &list_analysis_runs},
    {"get_analysis_output", Sync, &get_analysis_output},
    {"get_analysis_schedule", Sync, &get_analysis_schedule},
    {"save_analysis_schedule", Sync, &save_analysis_schedule},
    {"get_ai_efficiency_stats", Sync, &get_ai_efficiency_stats},
    {"run_analysis_now", CommandMode::Async, &run_analysis_now},
    {"retry_analysis_run", CommandMode::Async, &retry_analysis_run},
    {"start_workspace_work_draft", CommandMode::Async, &start_workspace_work_draft},
    // confirmations and their receipts
    {"confirm_ai_proposal", Sync, &confirm_ai_proposal},
    {"confirm_ai_proposal_group", Sync, &confirm_ai_proposal_group},
    {"list_confirmation_receipts", Read, &list_confirmation_receipts},
    {"undo_ai_confirmation", Sync, &undo_ai_confirmation},
    // weekly and monthly reports
    {"list_reports", Read, &list_reports},
    {"keep_report", Sync, &keep_report},
    {"preview_clear_report_history", Sync, &preview_clear_report_history},
    {"clear_report_history", Sync, &clear_report_history},
    {"get_report_schedule", Sync, &get_report_schedule},
    {"save_report_schedule", Sync, &save_report_schedule},
    {"generate_report", CommandMode::Async, &generate_report},
    {"retry_report", CommandMode::Async, &retry_report},
};

}  // namespace

// The array has static storage, so the span stays valid for the whole run and callers need not
// copy it. Inside this function the name `commands` means the array and not the enclosing
// namespace, because lookup finds the array in the inner scope first.
std::span<const CommandSpec> command_table() { return commands; }

}  // namespace qalo::commands
