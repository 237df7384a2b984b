/*
 * Keeps the links between items and clinical studies, and the work categories those links depend
 * on. One rule joins the two: an item inside a clinical work must not also be linked to a study.
 * set_work_category checks it when a work changes, validate_clinical_link when a link changes, and
 * carry_inbox_clinical_link when an inbox item becomes something else. Writers compare the
 * caller's expected revision inside the transaction before they write, so a stale view is refused
 * rather than overwriting newer data.
 */
#include "works/project_relations.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "util/coded_error.hpp"
#include "util/time.hpp"

namespace qalo {
namespace {

// The one place where an entity kind from outside becomes SQL.
struct RelationKind {
    std::string_view kind;
    std::string_view table;
    // Takes the item id as its one parameter and returns one column: no row means the item does
    // not exist, NULL means it has no project.
    std::string_view own_work_sql;  // the item's own project
};

// A kind added here also needs its own branch in count_clinically_linked_items_of_work, which
// spells out the tables again, and in the kind test of carry_inbox_clinical_link if inbox items
// can turn into it.
constexpr std::array<RelationKind, 4> relation_kinds{{
    {"task", "tasks", "SELECT work_id FROM tasks WHERE id=?1"},
    {"waiting", "waiting_items", "SELECT work_id FROM waiting_items WHERE id=?1"},
    {"calendar", "calendar_events", "SELECT work_id FROM calendar_events WHERE id=?1"},
    // An inbox item's project is the work of its capture context.
    {"inbox", "inbox_items",
     "SELECT c.work_id FROM inbox_items i LEFT JOIN capture_context c ON c.inbox_id=i.id WHERE i.id=?1"},
}};

// The match is exact and case-sensitive. The pointer refers to the static table, so it stays valid
// for the whole run.
const RelationKind* find_kind(std::string_view kind) {
    for (const RelationKind& k : relation_kinds) {
        if (k.kind == kind) return &k;
    }
    return nullptr;
}

// The column order is what relation_from_row reads by index, and the trailing space lets a WHERE
// or ORDER BY follow directly.
constexpr std::string_view relation_columns =
    "SELECT id,entity_kind,entity_id,clinical_work_id,revision,created_at,updated_at FROM project_relations ";

ProjectRelation relation_from_row(const Statement& row) {
    return ProjectRelation{row.get_int(0), row.get_text(1), row.get_int(2), row.get_opt_int(3),
                           row.get_int(4), row.get_int(5),  row.get_int(6)};
}

// The first column of the first row; the outer none means the statement gave no row.
std::optional<std::optional<std::int64_t>> lookup_optional_int(Connection& connection, std::string_view sql,
                                                               std::int64_t parameter) {
    Statement statement = connection.query(sql, parameter);
    if (!statement.step()) return std::nullopt;
    // The inner optional becomes the value of the outer one. A task in work 3 gives 3, a task
    // without a work gives a filled outer with an empty inner, and a missing task gives an empty
    // outer.
    return statement.get_opt_int(0);
}

}  // namespace

// A cleared link keeps its clinical_work_id key with null, so readers find the same keys in both
// cases.
Json to_json(const ProjectRelation& relation) {
    return Json{{"id", relation.id},
                {"entity_kind", relation.entity_kind},
                {"entity_id", relation.entity_id},
                {"clinical_work_id", relation.clinical_work_id ? Json(*relation.clinical_work_id) : Json(nullptr)},
                {"revision", relation.revision},
                {"created_at", relation.created_at},
                {"updated_at", relation.updated_at}};
}

std::optional<std::string_view> relation_entity_table(std::string_view kind) {
    const RelationKind* found = find_kind(kind);
    if (found == nullptr) return std::nullopt;
    return found->table;
}

Work set_work_category(Connection& connection, std::int64_t work_id, const std::optional<std::string>& category,
                       std::int64_t expected_revision) {
    // An absent category is valid and means unclassified; it passes here and is stored as such.
    if (category && *category != "clinical" && *category != "non_clinical") {
        throw Refusal("works.category_invalid", "项目分类无效");
    }
    JoinOrBeginTransaction transaction(connection);
    const auto work = get_work(connection, work_id);
    if (!work) throw DbError::not_found("work");
    // Checked before the comparison of categories, so a stale revision is refused even when the
    // category would not change.
    if (work->revision != expected_revision) throw Refusal("works.category_stale", "项目已更新，请刷新后重新确认分类");
    // An equal category skips the write, so the revision and updated_at stay as they were.
    if (work->category != category) {
        // Any target but clinical, including none, would leave links pointing at a work that is no
        // longer a study, so those links must be cleared first.
        if (category != "clinical") {
            if (!query_project_relations_for_work(connection, work_id).empty()) {
                throw Refusal("works.category_has_links", "此项目仍有关联事项，请先解除临床研究关联再更改分类");
            }
        } else if (count_clinically_linked_items_of_work(connection, work_id) > 0) {
            // Once the work is clinical, its items belong to this study, and a link to another one
            // would break the rule that validate_clinical_link enforces.
            throw Refusal("works.category_items_linked", "项目内仍有事项关联其他临床研究，请先核对并解除关联，再将本项目改为临床研究");
        }
        // The revision was checked inside this transaction; the trigger raises it.
        connection.execute("UPDATE works SET category=?1,updated_at=MAX(updated_at+1,?2) WHERE id=?3 AND revision=?4",
                           category, unix_now(), work_id, expected_revision);
    }
    // Read again so the caller gets the raised revision, which its next change must pass as
    // expected.
    auto updated = get_work(connection, work_id);
    if (!updated) throw DbError::not_found("work");
    transaction.commit();
    return std::move(*updated);
}

Work create_work_with_category(Connection& connection, std::string_view title, std::string_view status,
                               const std::optional<std::string>& category) {
    WriteTransaction transaction = begin_immediate(connection);
    const Work inserted = insert_work(connection, title, status);
    // Joins the transaction opened above. If it throws, the commit is not reached and the inserted
    // work does not stay.
    Work work = set_work_category(connection, inserted.id, category, inserted.revision);
    commit_transaction(transaction);
    return work;
}

void validate_clinical_link(Connection& connection, std::string_view kind, std::int64_t entity_id,
                            std::optional<std::int64_t> clinical_work_id) {
    const RelationKind* found = find_kind(kind);
    if (found == nullptr) throw Refusal("works.clinical_link_unsupported", "此记录类型不支持关联临床研究");
    const auto own_work = lookup_optional_int(connection, found->own_work_sql, entity_id);
    // Tests the outer optional only: an item without a project passes.
    if (!own_work) throw DbError::not_found("事项已不存在，请刷新");
    // Clearing needs just a known kind and an existing item, so a link can be removed even after
    // its study was archived or changed category.
    if (!clinical_work_id) return;
    const auto study = get_work(connection, *clinical_work_id);
    if (!study) throw DbError::not_found("关联的临床研究已不存在");
    if (study->category != "clinical" || study->status == "archived") {
        throw Refusal("works.clinical_work_required", "请选择未归档的临床研究项目");
    }
    // An item in a clinical work is refused whichever study is asked for, its own included. Items
    // in no work, or in one that is not clinical, may be linked.
    if (*own_work) {
        const auto owner = get_work(connection, **own_work);
        if (owner && owner->category == "clinical") {
            throw Refusal("works.item_in_clinical_work", "该事项已归属临床研究项目，无需再关联另一项研究");
        }
    }
}

// The upsert's conflict target makes kind and entity id unique together, so there is at most one
// row. It may be a cleared link, so a result does not by itself mean a study is set.
std::optional<ProjectRelation> get_project_relation(Connection& connection, std::string_view kind,
                                                    std::int64_t entity_id) {
    Statement statement = connection.query(std::string(relation_columns) + "WHERE entity_kind=?1 AND entity_id=?2",
                                           kind, entity_id);
    if (!statement.step()) return std::nullopt;
    return relation_from_row(statement);
}

// Cleared links hold NULL and never match here; query_all_project_relations does return them.
std::vector<ProjectRelation> query_project_relations_for_work(Connection& connection, std::int64_t work_id) {
    Statement statement = connection.query(
        std::string(relation_columns) + "WHERE clinical_work_id=?1 ORDER BY updated_at DESC,id", work_id);
    return collect_rows(statement, relation_from_row);
}

std::vector<ProjectRelation> query_all_project_relations(Connection& connection) {
    Statement statement = connection.query(std::string(relation_columns) + "ORDER BY id");
    return collect_rows(statement, relation_from_row);
}

// Ids are unique only within their own table, so each branch pairs the kind with its table: a link
// of task 5 must not count because calendar event 5 is in this work.
std::int64_t count_clinically_linked_items_of_work(Connection& connection, std::int64_t work_id) {
    Statement statement = connection.query(
        "SELECT COUNT(*) FROM project_relations r WHERE r.clinical_work_id IS NOT NULL AND ("
        "(r.entity_kind='task' AND EXISTS(SELECT 1 FROM tasks t WHERE t.id=r.entity_id AND t.work_id=?1)) OR "
        "(r.entity_kind='waiting' AND EXISTS(SELECT 1 FROM waiting_items w WHERE w.id=r.entity_id AND w.work_id=?1)) "
        "OR (r.entity_kind='calendar' AND EXISTS(SELECT 1 FROM calendar_events e WHERE e.id=r.entity_id AND "
        "e.work_id=?1)) OR (r.entity_kind='inbox' AND EXISTS(SELECT 1 FROM capture_context c WHERE "
        "c.inbox_id=r.entity_id AND c.work_id=?1)))",
        work_id);
    if (!statement.step()) throw DbError::no_row();
    return statement.get_int(0);
}

std::optional<ProjectRelation> upsert_clinical_link(Connection& connection, std::string_view kind,
                                                    std::int64_t entity_id,
                                                    std::optional<std::int64_t> clinical_work_id,
                                                    std::int64_t expected_revision) {
    JoinOrBeginTransaction transaction(connection);
    // Runs inside the transaction, so the item and study it checked are the ones the write below
    // relies on.
    validate_clinical_link(connection, kind, entity_id, clinical_work_id);
    const auto existing = get_project_relation(connection, kind, entity_id);
    // Example: a caller that saw no row sends 0; if another change has since created one with
    // revision 1, the call is refused.
    if (expected_revision != (existing ? existing->revision : 0)) {
        throw Refusal("works.clinical_link_stale", "临床研究关联已更新，请刷新后重新确认");
    }
    // Without a row, clearing counts as unchanged, so no empty row is created and the result is
    // none. With a row, clearing sets its study to NULL.
    const bool unchanged = existing ? existing->clinical_work_id == clinical_work_id : !clinical_work_id;
    if (!unchanged) {
        // MAX keeps updated_at rising even if the clock stands still or goes back: a stored 500
        // and a clock of 480 give 501.
        connection.execute(
            "INSERT INTO project_relations(entity_kind,entity_id,clinical_work_id,created_at,updated_at) "
            "VALUES(?1,?2,?3,?4,?4) ON CONFLICT(entity_kind,entity_id) DO UPDATE SET "
            "clinical_work_id=excluded.clinical_work_id,updated_at=MAX(project_relations.updated_at+1,excluded."
            "updated_at)",
            kind, entity_id, clinical_work_id, unix_now());
    }
    auto relation = get_project_relation(connection, kind, entity_id);
    transaction.commit();
    return relation;
}

void carry_inbox_clinical_link(Connection& connection, std::int64_t inbox_id, std::string_view new_kind,
                               std::int64_t new_id) {
    if (new_kind != "task" && new_kind != "waiting" && new_kind != "calendar") return;
    const auto source = get_project_relation(connection, "inbox", inbox_id);
    if (!source || !source->clinical_work_id) return;
    // An existing row wins, even a cleared one, so a choice already made for the new item is not
    // overwritten.
    if (get_project_relation(connection, new_kind, new_id)) return;
    const RelationKind* found = find_kind(new_kind);
    const auto own_work = lookup_optional_int(connection, found->own_work_sql, new_id);
    if (!own_work) return;
    // The new item already sits in the study that the inbox item was linked to, so a link would
    // only repeat its project.
    if (*own_work == source->clinical_work_id) return;
    if (*own_work) {
        const auto owner = get_work(connection, **own_work);
        if (owner && owner->category == "clinical") {
            // The new item belongs to a different clinical work. The throw lets the caller's
            // transaction fail instead of silently dropping the source's link.
            throw Refusal("works.source_linked_elsewhere", "原记录关联了另一项临床研究，请先核对归属和研究关联");
        }
    }
    // A plain INSERT is enough because the check above found no row for this item.
    connection.execute(
        "INSERT INTO project_relations(entity_kind,entity_id,clinical_work_id,created_at,updated_at) "
        "VALUES(?1,?2,?3,?4,?4)",
        new_kind, new_id, *source->clinical_work_id, unix_now());
}

}  // namespace qalo
