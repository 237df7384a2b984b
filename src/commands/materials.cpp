/*
 * Lists, edits, reveals, removes, previews, imports and reads expert materials. Listing,
 * describing and finding a path go through the shared connection in context.state.db, while
 * removal, preview and maintenance open a connection of their own. An import first saves the files
 * and then reads the new materials, and a removal commits before its maintenance starts.
 * Maintenance runs after each removal and can also be started on its own thread.
 */
#include "commands/materials.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/context.hpp"
#include "commands/blocking_task.hpp"
#include "ipc/args.hpp"
#include "jobs/job_progress.hpp"
#include "jobs/job_request.hpp"
#include "materials/blob_store.hpp"
#include "materials/material_rows.hpp"
#include "materials/model_reading.hpp"
#include "materials/segments.hpp"
#include "platform/opener.hpp"
#include "storage/paths.hpp"
#include "util/coded_error.hpp"
#include "util/utf8.hpp"
#include "workspace/workspace_store.hpp"

namespace qalo::commands {

// The workspace check is passed as a function pointer, so it is the store's user that runs it, not
// this call.
MaterialStore program_material_store() { return MaterialStore{attachments_dir(), &query_validated_workspaces}; }

// The removal itself has committed; the next run (at the latest the next start) retries.
std::int64_t maintenance_left(Connection& connection, const char* why) {
    log_line(std::string("[materials] maintenance after removal failed: ") + why);
    return count_pending_cleanup(connection);
}

std::int64_t maintenance_after_removal() {
    // Opened outside the try so that both handlers can still count on the same connection.
    Connection connection = open_database(database_path());
    try {
        return run_material_maintenance(connection, program_material_store());
    } catch (const DbError& e) {
        return maintenance_left(connection, e.what());
    } catch (const Refusal& e) {
        return maintenance_left(connection, e.what());
    }
}

void start_material_maintenance() {
    // The thread captures nothing and opens its own connection, so it may outlive the caller. An
    // exception leaving a thread function would end the program, hence the catch inside it.
    std::thread([] {
        try {
            Connection connection = open_database(database_path());
            run_material_maintenance(connection, program_material_store());
        } catch (const std::exception& e) {
            log_line(std::string("[materials] start-up maintenance: ") + e.what());
        }
    }).detach();
}

Json list_kol_materials(CommandContext& context, const CommandArgs& args) {
    // Without expertId the query gets an empty optional rather than an error.
    const auto expert_id = args.opt_int64("expertId");
    return run_db(context.state.db, [&](Connection& c) { return Json(query_materials(c, expert_id)); });
}

Json update_kol_material(CommandContext& context, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    const std::int64_t revision = args.int64("expectedRevision");
    const std::string description = args.text("description");
    // Checked before the database is touched: a count of 2000 passes, 2001 is refused.
    if (char_count(description) > 2000) throw CommandError("资料说明最多2000字");
    run_db(context.state.db, [&](Connection& c) { update_material_description(c, id, revision, description); });
    return nullptr;
}

Json reveal_kol_material(CommandContext& context, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    const std::filesystem::path attachments = attachments_dir();
    // Only the path lookup runs inside run_db; the opener is called after it has returned.
    const std::filesystem::path path = run_db(context.state.db, [&](Connection& c) {
        return material_blob_path(c, attachments, get_material(c, id));
    });
    try {
        context.app.opener().reveal(path.string());
    } catch (const std::exception& e) {
        // Rethrown as CommandError with the same text, the error type the commands here use for
        // refusals.
        throw CommandError(e.what());
    }
    return nullptr;
}

Json remove_kol_material(CommandContext&, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    const std::int64_t revision = args.int64("expectedRevision");
    return run_blocking_task("资料移除任务中断", [&] {
        {
            // The inner block closes this connection before maintenance opens another.
            Connection connection = open_database(database_path());
            delete_kol_material(connection, id, revision);
        }
        // A DbError or Refusal during maintenance still gives removed = true, with pending_cleanup
        // as the number still waiting.
        return Json{{"removed", true}, {"pending_cleanup", maintenance_after_removal()}};
    });
}

Json get_kol_material_preview(CommandContext&, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    const auto segment_id = args.opt_int64("segmentId");
    const auto hash = args.opt_text("expectedBlobHash");
    // The captures by reference hold because the task's result is returned from this call.
    return run_blocking_task("资料预览任务中断", [&] {
        Connection connection = open_database(database_path());
        return get_material_preview(connection, id, segment_id, hash);
    });
}

namespace {

Json read_materials(CommandContext& context, std::int64_t expert_id, const std::vector<std::int64_t>& ids, bool force) {
    // The environment keeps a pointer to the credentials, so context.app must outlive the reading.
    const ReadingEnvironment environment{database_path(), attachments_dir(), &context.app.credentials()};
    return run_read_kol_materials_job(environment, expert_id, ids, force);
}

}  // namespace

Json import_kol_materials_job(CommandContext& context, const JobRequest& request) {
    const std::int64_t expert_id = request.int64("expertId");
    const std::vector<std::string> paths = request.texts("paths");
    // Refused before any progress is reported: 1 and 100 paths pass, 0 and 101 do not.
    if (paths.empty() || paths.size() > 100) throw CommandError("请每批选择1–100份资料");
    report_job_progress(Json{{"stage", "saving"}, {"total", paths.size()}});
    Json summary = run_blocking_task("上传任务中断", [&] {
        return run_import_kol_materials(program_material_store(), database_path(), expert_id, paths);
    });
    std::vector<std::int64_t> ids;
    for (const Json& row : summary["saved"]) {
        // Rows without an integer id are skipped: saved rows with ids 7 and null give the list
        // [7].
        if (row.contains("id") && row["id"].is_number_integer()) ids.push_back(row["id"].get<std::int64_t>());
    }
    // With nothing saved there is nothing to read, so the summary goes back as it is.
    if (ids.empty()) return summary;
    try {
        // The reading's own result is dropped, as the job answers with the import summary. Only a
        // CommandError becomes reading_error; other exceptions still fail the job.
        read_materials(context, expert_id, ids, false);
    } catch (const CommandError& e) {
        // The files are saved and their materials marked; the job is no failure for that.
        summary["reading_error"] = e.what();
    }
    return summary;
}

Json read_kol_materials_job(CommandContext& context, const JobRequest& request) {
    // Unlike the import, a failed reading fails this job, and the caller chooses force.
    return read_materials(context, request.int64("expertId"), request.int64s("ids"), request.boolean("force"));
}

}  // namespace qalo::commands
