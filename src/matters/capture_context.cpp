/*
 * Stores an inbox note together with the work and record it was taken from, and reads that context
 * back. A capture is checked first: the text must not be blank, the work is tested, and the named
 * record must still belong to that work, which locate_entity finds out. The unchecked insert then
 * writes the item and its context row, and the checked path commits both together. locate_entity
 * also serves by itself as a lookup, whose result to_json turns into the reply's fields.
 */
#include "matters/capture_context.hpp"

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "matters/inbox_items.hpp"
#include "util/coded_error.hpp"
#include "util/text_checks.hpp"
#include "works/works.hpp"

namespace qalo {
namespace {

template <typename T>
Json opt(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// One statement per kind; the kind never reaches the SQL text.
const char* location_sql(std::string_view kind) {
    // Column 0 is the owning work and column 1 a date, because locate_entity reads both by
    // position. Kinds without a date select NULL, and a work selects its own id as its owner. A
    // new kind must keep this shape.
    if (kind == "work") return "SELECT id, NULL FROM works WHERE id = ?1";
    if (kind == "task") return "SELECT work_id, scheduled_start FROM tasks WHERE id = ?1";
    if (kind == "resume" || kind == "resume_point") return "SELECT work_id, NULL FROM resume_points WHERE id = ?1";
    if (kind == "waiting") return "SELECT work_id, follow_up_at FROM waiting_items WHERE id = ?1";
    if (kind == "calendar") return "SELECT work_id, start_at FROM calendar_events WHERE id = ?1";
    return nullptr;
}

}  // namespace

Json to_json(const EntityLocation& location) {
    return Json{{"work_id", opt(location.work_id)},
                {"at", opt(location.at)},
                {"entity_kind", location.entity_kind},
                {"entity_id", location.entity_id},
                {"available", true},
                {"remote_only", false},
                {"expert_id", nullptr},
                {"workspace_id", nullptr},
                {"material_id", nullptr},
                {"relative_path", nullptr}};
}

EntityLocation locate_entity(Connection& connection, std::string_view kind, std::int64_t id) {
    const char* sql = location_sql(kind);
    if (sql == nullptr) throw Refusal("matters.location_kind_unknown", "无法定位该类型");
    Statement row = connection.query(sql, id);
    if (!row.step()) throw DbError::not_found("该记录已不存在");
    return EntityLocation{std::string(kind), id, row.get_opt_int(0), row.get_opt_int(1)};
}

namespace {

// The kinds the capture_context table admits.
bool capture_source_kind(std::string_view kind) {
    return kind == "work" || kind == "task" || kind == "waiting" || kind == "calendar";
}

}  // namespace

InboxItem capture_inbox_with_context(Connection& connection, std::string_view content,
                                     const CaptureContext& context) {
    const std::string_view trimmed = trim_text(content);
    if (trimmed.empty()) throw Refusal("matters.note_content_required", "请输入要记录的内容");
    // The write lock is taken before the checks, so no other connection can move or delete the
    // record between the ownership test and the insert.
    WriteTransaction transaction = begin_immediate(connection);
    check_item_work_target(connection, "task", context.work_id);
    // Kind and id come together or not at all. The block below dereferences both after testing
    // only the kind.
    if (context.entity_kind.has_value() != context.entity_id.has_value()) {
        throw Refusal("matters.capture_context_incomplete", "记录上下文不完整");
    }
    if (context.entity_kind) {
        const EntityLocation location = locate_entity(connection, *context.entity_kind, *context.entity_id);
        const std::optional<std::int64_t> owner =
            *context.entity_kind == "work" ? std::optional<std::int64_t>(*context.entity_id) : location.work_id;
        // Empty optionals compare equal, so a record without a work fits only a context without
        // one. A task of work 3 passes with work_id 3 and is refused with 4 or none.
        if (owner != context.work_id) throw Refusal("matters.capture_owner_changed", "事项归属已变化，请重新打开后记录");
        // Located, but not a kind a capture can name as its source (a progress point).
        if (!capture_source_kind(*context.entity_kind)) {
            throw Refusal("matters.resume_point_not_source", "进度点不能作为记录的出处，请从所属项目记录");
        }
    }
    InboxItem item = insert_inbox_item_with_context(connection, trimmed, context);
    commit_transaction(transaction);
    return item;
}

InboxItem insert_inbox_item_with_context(Connection& connection, std::string_view content,
                                         const CaptureContext& context) {
    InboxItem item = insert_inbox_item(connection, content);
    // Runs second because the context row is keyed by the id the item insert has just produced.
    connection.execute("INSERT INTO capture_context (inbox_id, work_id, entity_kind, entity_id) VALUES (?1, ?2, ?3, ?4)",
                       item.id, context.work_id, context.entity_kind, context.entity_id);
    return item;
}

std::optional<CaptureContext> get_capture_context(Connection& connection, std::int64_t inbox_id) {
    Statement row =
        connection.query("SELECT work_id, entity_kind, entity_id FROM capture_context WHERE inbox_id = ?1", inbox_id);
    // No row means the note has no stored context, which differs from a row whose fields are null:
    // that one comes back as a CaptureContext with empty fields.
    if (!row.step()) return std::nullopt;
    return CaptureContext{row.get_opt_int(0), row.get_opt_text(1), row.get_opt_int(2)};
}

}  // namespace qalo
