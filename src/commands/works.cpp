/*
 * Handlers for works, their file references, their category and their clinical links. Input is
 * read and checked first, then one store call runs through run_db, and the reply is the stored
 * record, null or ready-made JSON text. Creating and deleting a work also record an activity
 * entry, written in a separate call after the main change has succeeded. Several handlers share a
 * name with the store function they call; the Connection argument selects the store version.
 */
#include "commands/works.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "activity/events.hpp"
#include "app/app_state.hpp"
#include "app/context.hpp"
#include "ipc/args.hpp"
#include "util/text_checks.hpp"
#include "works/project_relations.hpp"
#include "works/work_deletion.hpp"
#include "works/work_detail.hpp"
#include "works/work_file_refs.hpp"
#include "works/works.hpp"
#include "workspace/main_watcher.hpp"

namespace qalo::commands {
namespace {

// Throws for a status that is_work_status does not accept. For the input foo the message reads
// "Work 状态 非法：foo", because the label and the value fill the two placeholders in turn.
void require_status(std::string_view status) {
    if (!is_work_status(status)) throw CommandError(fmt::format("{} 非法：{}", "Work 状态", status));
}

}  // namespace

JsonText list_works(CommandContext& context, const CommandArgs& args) {
    const auto status = args.opt_text("status");
    // The query already produces JSON text, which is passed through without building a Json tree.
    return run_db(context.state.db, [&](Connection& c) { return query_works_json(c, status); });
}

Json create_work(CommandContext& context, const CommandArgs& args) {
    const std::string title_arg = args.text("title");
    const auto status_arg = args.opt_text("status");
    const auto category = args.opt_text("category");
    // The title returned by the check is the one stored, not the raw argument.
    const std::string title = require_text(title_arg, "Work 标题");
    // Only an absent status becomes active; an empty string is kept and goes to the check below
    // like any other value.
    const std::string status = status_arg.value_or("active");
    require_status(status);
    const Work work =
        run_db(context.state.db, [&](Connection& c) { return create_work_with_category(c, title, status, category); });
    // Runs only when creation returned normally, so a failed insert leaves no activity entry. The
    // new id is known only now, which is why this cannot come earlier.
    record_activity(context.state.db, "work.created", work.id, "work", work.id, "创建 Work " + work.title);
    return to_json(work);
}

Json update_work(CommandContext& context, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    const std::string title_arg = args.text("title");
    const std::string status = args.text("status");
    const auto summary_arg = args.opt_text("summary");
    const std::string title = require_text(title_arg, "Work 标题");
    require_status(status);
    // An absent summary stays optional all the way to the store. Normalising happens outside the
    // database call, after the title and status have been accepted.
    const auto summary = normalize_optional_text(summary_arg);
    run_db(context.state.db, [&](Connection& c) { update_work(c, id, title, status, summary); });
    return nullptr;
}

Json archive_work(CommandContext& context, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    run_db(context.state.db, [&](Connection& c) { archive_work(c, id); });
    return nullptr;
}

Json delete_work(CommandContext& context, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    const std::string confirmation = args.text("confirmationName");
    const std::int64_t expected_revision = args.int64("expectedRevision");
    // The deletion returns the title because the activity text below needs it after the work has
    // been deleted. The typed confirmation and the expected revision go into the same call, so any
    // refusal comes as an exception before the steps that follow.
    const std::string title = run_db(context.state.db, [&](Connection& c) {
        return delete_work(c, id, confirmation, expected_revision);
    });
    // Comes after the deletion, so the decision about the watcher is made on the database as it
    // stands without this work.
    stop_watcher_unless_enabled(context.state.watcher, context.state.db);
    // The argument that creation fills with the work's id is empty here, since that work no longer
    // exists; the id is kept only as the entry's subject.
    record_activity(context.state.db, "work.deleted", std::nullopt, "work", id, "删除 Work " + title);
    return nullptr;
}

Json get_work_detail(CommandContext& context, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    return run_db(context.state.db, [&](Connection& c) { return get_work_detail(c, id); });
}

Json add_work_file_ref(CommandContext& context, const CommandArgs& args) {
    const std::int64_t work_id = args.int64("workId");
    const auto workspace_id = args.opt_int64("workspaceId");
    const std::string path_arg = args.path("path");
    const auto label_arg = args.opt_text("label");
    // The checked text is used for both the existence test and the insert, so the path that was
    // tested is the one stored.
    const std::string path = require_text(path_arg, "文件路径");
    struct stat info {};
    // Existence is tested before any database access. Directories pass too, since only the success
    // of stat matters and the file type in info is not examined.
    if (::stat(path.c_str(), &info) != 0) throw CommandError("文件路径不存在，未创建关联");
    // Must come before the insert: an exception here means that no reference is created for the
    // work.
    ensure_work_open(context.state.db, work_id);
    const auto label = normalize_optional_text(label_arg);
    const WorkFileRef ref = run_db(context.state.db, [&](Connection& c) {
        return insert_work_file_ref(c, work_id, workspace_id, path, label);
    });
    return to_json(ref);
}

Json update_work_file_ref(CommandContext& context, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    const auto label = args.opt_text("label");
    const bool pinned = args.boolean("pinned");
    // Label and pinned state are sent together, so a caller that changes one also supplies the
    // other.
    run_db(context.state.db, [&](Connection& c) { update_work_file_ref(c, id, label, pinned); });
    return nullptr;
}

Json remove_work_file_ref(CommandContext& context, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    run_db(context.state.db, [&](Connection& c) { delete_work_file_ref(c, id); });
    return nullptr;
}

Json set_project_category(CommandContext& context, const CommandArgs& args) {
    const std::int64_t work_id = args.int64("workId");
    const auto category = args.opt_text("category");
    const std::int64_t expected_revision = args.int64("expectedRevision");
    return to_json(run_db(context.state.db, [&](Connection& c) {
        // The expected revision travels with the new category into one store call, which leaves
        // the comparison and the write to the same place. An absent category arrives as an empty
        // optional.
        return set_work_category(c, work_id, category, expected_revision);
    }));
}

Json get_clinical_link(CommandContext& context, const CommandArgs& args) {
    const std::string kind = args.text("entityKind");
    const std::int64_t entity_id = args.int64("entityId");
    // An entity without a relation is a normal case and is answered with null.
    return json_or_null(run_db(context.state.db, [&](Connection& c) { return get_project_relation(c, kind, entity_id); }));
}

Json set_clinical_link(CommandContext& context, const CommandArgs& args) {
    const std::string kind = args.text("entityKind");
    const std::int64_t entity_id = args.int64("entityId");
    const auto clinical_work_id = args.opt_int64("clinicalWorkId");
    const std::int64_t expected_revision = args.int64("expectedRevision");
    // The clinical work id is optional, and so is the result, which is why the reply can be null
    // even when the call succeeds.
    return json_or_null(run_db(context.state.db, [&](Connection& c) {
        return upsert_clinical_link(c, kind, entity_id, clinical_work_id, expected_revision);
    }));
}

}  // namespace qalo::commands
