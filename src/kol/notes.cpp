/*
 * Stores what was said in a contact with an expert and lists such notes. An insert checks its
 * input, then in one transaction checks the targets, takes over the text of an inbox item if one
 * is given, and writes the note, the link between expert and work, and the activity event. The
 * stored row is read back after the commit.
 */
#include "kol/notes.hpp"

#include <nlohmann/json.hpp>

#include "activity/events.hpp"
#include "db/connection.hpp"
#include "db/json_rows.hpp"
#include "db/optional_param.hpp"
#include "util/coded_error.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "works/works.hpp"

namespace qalo {
namespace {

constexpr std::int64_t earliest_note_time = 946684800;  // 2000-01-01
constexpr std::int64_t note_time_end = 4102444800;      // 2100-01-01, excluded
constexpr std::size_t note_char_limit = 20000;

Json stored_note(Connection& connection, std::int64_t id) {
    auto rows = query_json_rows(connection, "SELECT * FROM kol_notes WHERE id=?1", {id});
    if (rows.empty()) throw DbError::not_found("专家交流记录");
    return std::move(rows.front());
}

}  // namespace

Json insert_kol_note(Connection& connection, const NoteInput& input) {
    // The limit holds for the text sent as well as for a captured inbox item's text.
    if (trim_white_space(input.content).empty() || char_count(input.content) > note_char_limit ||
        input.occurred_at < earliest_note_time || input.occurred_at >= note_time_end) {
        throw Refusal("kol.note_invalid", "请检查交流内容（最多两万字）和日期");
    }
    WriteTransaction transaction = begin_immediate(connection);
    check_item_work_target(connection, "task", input.work_id);
    if (connection.query_int("SELECT EXISTS(SELECT 1 FROM kol_experts WHERE id=?1 AND archived=0)", input.expert_id)
            .value_or(0) == 0) {
        throw DbError::not_found("专家已归档或不存在");
    }
    std::string content(trim_white_space(input.content));
    // An inbox item gives at most one note. The lookup runs inside the write transaction, so two
    // captures of the same item cannot both find nothing and insert.
    if (input.inbox_id) {
        const auto existing = query_json_rows(connection, "SELECT * FROM kol_notes WHERE inbox_id=?1", {*input.inbox_id});
        if (!existing.empty()) {
            // Capturing an item again for the same expert answers the first note and leaves before
            // anything is written, so no second event is recorded.
            if (existing.front()["expert_id"] == Json(input.expert_id)) return existing.front();
            throw Refusal("kol.inbox_linked_elsewhere", "该收件箱记录已关联其他专家，请先核对身份");
        }
        auto inbox = connection.query("SELECT content FROM inbox_items WHERE id=?1", *input.inbox_id);
        if (!inbox.step()) throw DbError::no_row();
        // The item's stored text replaces the one sent, so its length has to be checked again.
        content = inbox.get_text(0);
        if (char_count(content) > note_char_limit) throw Refusal("kol.note_invalid", "请检查交流内容（最多两万字）和日期");
    }
    connection.execute(
        "INSERT INTO kol_notes(expert_id,work_id,inbox_id,content,occurred_at,created_at) VALUES(?1,?2,?3,?4,?5,?6)",
        input.expert_id, input.work_id, input.inbox_id, content, input.occurred_at, unix_now());
    const std::int64_t id = connection.last_insert_rowid();
    if (input.work_id) {
        // The expert may be linked to this work already; the existing link is then kept.
        connection.execute("INSERT OR IGNORE INTO kol_projects(expert_id,work_id) VALUES(?1,?2)", input.expert_id,
                           *input.work_id);
    }
    // The event is written before the commit, so a note and its event are stored together or not
    // at all.
    ActivityFields event;
    event.event_type = "kol.note_recorded";
    event.work_id = input.work_id;
    event.entity_type = "kol_note";
    event.entity_id = id;
    event.display_text = "保存专家交流原话";
    insert_activity_event(connection, event);
    commit_transaction(transaction);
    return stored_note(connection, id);
}

std::vector<Json> query_kol_notes(Connection& connection, std::optional<std::int64_t> expert_id) {
    // Notes of archived experts are listed too. The left join keeps a note without a work, with a
    // null title.
    return query_json_rows(connection,
                           "SELECT n.*,e.name,e.institution,e.department,w.title AS project_title FROM kol_notes n "
                           "JOIN kol_experts e ON e.id=n.expert_id LEFT JOIN works w ON w.id=n.work_id WHERE ?1 IS "
                           "NULL OR n.expert_id=?1 ORDER BY occurred_at DESC,n.id DESC",
                           {optional_param(expert_id)});
}

}  // namespace qalo
