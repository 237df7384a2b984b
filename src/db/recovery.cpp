#include "db/recovery.hpp"

#include "db/connection.hpp"
#include "util/time.hpp"

namespace qalo {

void startup_recovery(Connection& connection) {
    // Each statement runs on its own; a failure stops the sequence.
    connection.execute(
        "UPDATE qa_turns SET status = 'interrupted', "
        "error = '应用已退出，可重试这一轮。问题和范围已保留。', finished_at = ?1 "
        "WHERE status IN ('running', 'pending')",
        unix_now());
    connection.execute(
        "UPDATE ai_jobs SET status = 'interrupted', "
        "error = '应用已退出，任务中断。可重新发起；已保存的工作不会丢失。', finished_at = ?1 "
        "WHERE status = 'running'",
        unix_now());
    connection.execute(
        "UPDATE analysis_runs SET status = 'failed', error_code = 'interrupted', "
        "error_message = '应用已退出，分析中断，可重新发起', finished_at = ?1 "
        "WHERE status = 'running'",
        unix_now());
    connection.execute(
        "UPDATE reports SET status = 'failed', error_code = 'interrupted', "
        "error_message = '应用已退出，报告生成中断，可重新发起' "
        "WHERE status = 'running'");
}

void recover_interrupted_materials(Connection& connection) {
    connection.execute(
        "UPDATE kol_materials SET "
        "status = CASE WHEN EXISTS (SELECT 1 FROM material_segments WHERE material_segments.material_id = "
        "kol_materials.id) THEN 'partial' ELSE 'failed' END, "
        "error = '上次读取中断，资料已保存，可重新读取' "
        "WHERE status = 'reading'");
}

}  // namespace qalo
