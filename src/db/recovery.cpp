/*
 * Closes work that a previous process left unfinished, by rewriting status columns that still say
 * it is running. The plain sequence covers turns, jobs, runs and reports, while materials get a
 * transaction of their own because two tables must agree. The filter built by own_rows is appended
 * to the WHERE clauses of the tables it is used for, so that rows another device is working on
 * stay untouched.
 */
#include "db/recovery.hpp"

#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "util/coded_error.hpp"
#include "util/time.hpp"

namespace qalo {

// A row is left out only when its recorded status writer is known and differs. With no version
// entry, no status device or no local device id, the comparison finds no match and the row counts
// as this device's own. Row 7 is looked up under row_key '7', hence the cast.
std::string own_rows(std::string_view table) {
    return std::string(" AND NOT EXISTS (SELECT 1 FROM sync_row_versions v WHERE v.table_name='") + std::string(table) +
           "' AND v.row_key=CAST(" + std::string(table) +
           ".id AS TEXT) AND json_extract(v.field_versions_json,'$.status.device_id')<>"
           "(SELECT device_id FROM sync_local_state WHERE id=1))";
}

void startup_recovery(Connection& connection) {
    // Each statement runs on its own; a failure stops the sequence.
    connection.execute(
        "UPDATE qa_turns SET status = 'interrupted', "
        "error = '应用已退出，可重试这一轮。问题和范围已保留。', finished_at = ?1 "
        "WHERE status IN ('running', 'pending')" + own_rows("qa_turns"),
        unix_now());
    connection.execute(
        "UPDATE ai_jobs SET status = 'interrupted', "
        "error = '应用已退出，任务中断。可重新发起；已保存的工作不会丢失。', finished_at = ?1 "
        "WHERE status = 'running'",
        unix_now());
    connection.execute(
        "UPDATE analysis_runs SET status = 'failed', error_code = 'interrupted', "
        "error_message = '应用已退出，分析中断，可重新发起', finished_at = ?1 "
        "WHERE status = 'running'" + own_rows("analysis_runs"),
        unix_now());
    connection.execute(
        "UPDATE reports SET status = 'failed', error_code = 'interrupted', "
        "error_message = '应用已退出，报告生成中断，可重新发起' "
        "WHERE status = 'running'" + own_rows("reports"));
}

void recover_interrupted_materials(Connection& connection) {
    const auto note = Refusal("materials.reading_stopped", "上次读取中断，资料已保存，可重新读取");
    WriteTransaction transaction = begin_immediate(connection);
    // Must run before the UPDATE: both statements select on 'reading', and afterwards no row would
    // match here.
    connection.execute("INSERT OR REPLACE INTO material_notes (material_id, code, params, text) SELECT id, ?1, '{}', ?2 "
                       "FROM kol_materials WHERE status = 'reading'" + own_rows("kol_materials"),
                       note.code(), note.message());
    connection.execute(
        "UPDATE kol_materials SET "
        "status = CASE WHEN EXISTS (SELECT 1 FROM material_segments WHERE material_segments.material_id = "
        "kol_materials.id) THEN 'partial' ELSE 'failed' END, "
        "error = ?1 "
        "WHERE status = 'reading'" + own_rows("kol_materials"),
        note.message());
    commit_transaction(transaction);
}

}  // namespace qalo
