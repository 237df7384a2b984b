# The connection, the schema and recovery. Migration scripts apply in the order of their numbers.
set(QALO_MIGRATIONS
  0001_init.sql
  0002_workbench_reliability.sql
  0003_ai_provider_catalog.sql
  0004_document_intelligence.sql
  0005_ai_secretary.sql
  0006_storage_governance.sql
  0007_decisions_reports.sql
  0008_classification_memory.sql
  0009_background_jobs.sql
  0010_cognition_flow.sql
  0011_capture_context.sql
  0012_ai_efficiency.sql
  0013_workspace_lifecycle.sql
  0014_knowledge_kol.sql
  0015_expert_department.sql
  0016_safe_deletion.sql
  0017_expert_materials.sql
  0018_sync_foundation.sql
  0019_sync_lifecycle.sql
  0020_ai_readable_documents.sql
  0021_sync_edit_capture.sql
  0022_secretary_rounds.sql
  0023_proposal_outcomes.sql
  0024_recovery_evidence.sql
  0025_project_categories.sql
  0026_analysis_run_requests.sql
  0027_weixin_bridge.sql
  0028_analysis_outputs.sql
  0029_weixin_menu.sql
  0030_weixin_capture_default.sql
  0031_due_and_activity_search.sql
  0032_fingerprint_indexes.sql
  0033_sync_tombstone_index.sql
  0034_sync_conflict_sides.sql
  0035_search_indexes.sql
  0036_recapture_late_columns.sql
  0037_sync_recapture_late_rows.sql
  0038_works_search_order.sql
  0039_analysis_run_retries.sql
  0040_search_leg_indexes.sql
  0041_job_failure_codes.sql
  0042_material_notes.sql
)
qalo_embed(${CMAKE_CURRENT_BINARY_DIR}/embedded_migrations.cpp embedded_migration_scripts
  ${CMAKE_CURRENT_LIST_DIR}/migrations ${QALO_MIGRATIONS})
qalo_module(db
  CORE background_checkpoints.cpp capture_triggers.cpp connection.cpp connection_pool.cpp error.cpp json_rows.cpp migrations.cpp recovery.cpp settings.cpp
  shared_connection.cpp)
target_sources(qalo_core PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/embedded_migrations.cpp)

# A new file gets the schema the migrations end in at once, written here at build time.
add_executable(qalo_schema_snapshot ${CMAKE_CURRENT_LIST_DIR}/schema_snapshot_tool.cpp)
target_link_libraries(qalo_schema_snapshot PRIVATE SQLite::SQLite3)
list(TRANSFORM QALO_MIGRATIONS PREPEND ${CMAKE_CURRENT_LIST_DIR}/migrations/ OUTPUT_VARIABLE qalo_migration_paths)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/schema/current_schema.sql
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/schema
  COMMAND qalo_schema_snapshot ${CMAKE_CURRENT_BINARY_DIR}/schema/current_schema.sql ${qalo_migration_paths}
  DEPENDS qalo_schema_snapshot ${qalo_migration_paths}
  COMMENT "Writing the current schema"
  VERBATIM)
qalo_embed(${CMAKE_CURRENT_BINARY_DIR}/embedded_current_schema.cpp embedded_current_schema
  ${CMAKE_CURRENT_BINARY_DIR}/schema current_schema.sql)
target_sources(qalo_core PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/embedded_current_schema.cpp)
