#include "works/work_deletion.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "activity/rollups.hpp"
#include "db/connection.hpp"
#include "knowledge/deleted_sources.hpp"
#include "util/coded_error.hpp"
#include "util/utf8.hpp"
#include "works/works.hpp"

namespace qalo {
namespace {

// Ids of the work's knowledge sources, recorded so that evidence citing them is
// no longer trusted. Ids already recorded keep their first time.
void record_deleted_sources(Connection& connection, std::int64_t work_id) {
    std::vector<std::string> ids{fmt::format("work:{}", work_id)};
    {
        Statement points = connection.query("SELECT id FROM resume_points WHERE work_id=?1", work_id);
        while (points.step()) ids.push_back(fmt::format("resume:{}", points.get_int(0)));
    }
    // Evidence that cited the work or its progress points is marked as well.
    mark_knowledge_sources_deleted(connection, ids);
}

}  // namespace

void delete_work_cascade(Connection& connection, std::int64_t id, std::string_view confirmation_name,
                         std::int64_t expected_revision) {
    WriteTransaction transaction = begin_immediate(connection);
    if (connection.query_int("SELECT EXISTS(SELECT 1 FROM works WHERE id = ?1)", id).value_or(0) == 0) {
        throw DbError::not_found("work");
    }
    const std::string_view name = trim_white_space(confirmation_name);
    if (connection.query_int("SELECT EXISTS(SELECT 1 FROM works WHERE id=?1 AND title=?2 AND revision=?3)", id, name,
                             expected_revision)
            .value_or(0) == 0) {
        throw Refusal("works.delete_confirmation_stale", "项目名称不一致或已更新，请刷新后重新确认");
    }
    record_deleted_sources(connection, id);
    // The items and the history outlive the work, without a project.
    constexpr std::array<std::string_view, 4> detach{
        "UPDATE tasks SET work_id = NULL WHERE work_id = ?1",
        "UPDATE waiting_items SET work_id = NULL WHERE work_id = ?1",
        "UPDATE calendar_events SET work_id = NULL WHERE work_id = ?1",
        "UPDATE activity_events SET work_id = NULL WHERE work_id = ?1",
    };
    for (std::string_view sql : detach) connection.execute(sql, id);
    connection.execute("DELETE FROM resume_points WHERE work_id = ?1", id);
    connection.execute("DELETE FROM work_file_refs WHERE work_id = ?1", id);
    // ON DELETE SET NULL would otherwise collide with roll-up rows that already have no work.
    merge_rollups_of_deleted_owner(connection, RollupOwner::Work, id);
    if (connection.execute("DELETE FROM works WHERE id = ?1", id) == 0) throw DbError::not_found("work");
    commit_transaction(transaction);
}

std::string delete_work(Connection& connection, std::int64_t id, std::string_view confirmation_name,
                        std::int64_t expected_revision) {
    auto work = get_work(connection, id);
    if (!work) throw DbError::not_found("work");
    delete_work_cascade(connection, id, confirmation_name, expected_revision);
    return std::move(work->title);
}

}  // namespace qalo
