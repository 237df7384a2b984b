/*
 * Stores the drafts made from expert evidence and carries them through review. A draft row holds
 * its payload together with the evidence it was built on, and each later payload is checked
 * against that stored evidence. A review names the revision it saw; saving, confirming and
 * rejecting each raise it, so a second reviewer with an old revision is refused. Confirming writes
 * insights, follow-up records, their links and activity events in the same transaction as the
 * status change. The two list queries read drafts and the follow-ups that are still open.
 */
#include "kol/drafts.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "activity/events.hpp"
#include "db/connection.hpp"
#include "db/json_rows.hpp"
#include "db/optional_param.hpp"
#include "knowledge/deleted_sources.hpp"
#include "knowledge/evidence_pack.hpp"
#include "kol/row_values.hpp"
#include "matters/calendar_events.hpp"
#include "matters/inbox_items.hpp"
#include "matters/tasks.hpp"
#include "matters/waiting_items.hpp"
#include "util/coded_error.hpp"
#include "util/json_reader.hpp"
#include "util/time.hpp"
#include "works/works.hpp"

namespace qalo {
namespace {

// One branch for each record type a follow-up can point to, with the columns lined up by position
// and named by the first branch. A null ?1 selects every expert, and the left joins keep
// follow-ups that belong to none. ?2 matters only to calendar events: one that starts at 100 with
// no end is listed while now is 100 and gone at 101. Inbox items have no time or work, so those
// columns are null.
constexpr std::string_view open_followups_sql =
    "SELECT a.id,a.expert_id,COALESCE(e.name,'跨专家跟进') AS name,a.entity_kind,a.entity_id,t.title,t.status,"
    "t.work_id,t.scheduled_start AS at,t.notes FROM kol_actions a LEFT JOIN kol_experts e ON e.id=a.expert_id "
    "JOIN tasks t ON a.entity_kind='task' AND a.entity_id=t.id WHERE (?1 IS NULL OR a.expert_id=?1) AND "
    "t.status!='done' UNION ALL SELECT a.id,a.expert_id,COALESCE(e.name,'跨专家跟进'),a.entity_kind,a.entity_id,"
    "w.title,w.status,w.work_id,w.follow_up_at AS at,w.notes FROM kol_actions a LEFT JOIN kol_experts e ON "
    "e.id=a.expert_id JOIN waiting_items w ON a.entity_kind='waiting' AND a.entity_id=w.id WHERE (?1 IS NULL OR "
    "a.expert_id=?1) AND w.status='open' UNION ALL SELECT a.id,a.expert_id,COALESCE(e.name,'跨专家跟进'),"
    "a.entity_kind,a.entity_id,c.title,'scheduled',c.work_id,c.start_at AS at,c.notes FROM kol_actions a LEFT JOIN "
    "kol_experts e ON e.id=a.expert_id JOIN calendar_events c ON a.entity_kind='calendar' AND a.entity_id=c.id "
    "WHERE (?1 IS NULL OR a.expert_id=?1) AND COALESCE(c.end_at,c.start_at)>=?2 UNION ALL SELECT a.id,a.expert_id,"
    "COALESCE(e.name,'跨专家跟进'),a.entity_kind,a.entity_id,i.content,'inbox',NULL,NULL,i.content FROM kol_actions "
    "a LEFT JOIN kol_experts e ON e.id=a.expert_id JOIN inbox_items i ON a.entity_kind='inbox' AND a.entity_id=i.id "
    "WHERE (?1 IS NULL OR a.expert_id=?1) AND i.processed_at IS NULL ORDER BY at";

Json read_draft(Connection& connection, std::int64_t id) {
    auto rows = query_json_rows(connection, "SELECT * FROM kol_drafts WHERE id=?1", {id});
    if (rows.empty()) throw DbError::not_found("专家整理草稿");
    return std::move(rows.front());
}

// The record an enabled action becomes; answers its id.
std::int64_t create_action_record(Connection& connection, const Action& action, const std::string& notes) {
    // The task is inserted without its planned start, which the update then sets from action.at;
    // an action without a time leaves it null.
    if (action.kind == "task") {
        const Task task = insert_task(connection, TaskFields{action.work_id, action.title, "normal", std::nullopt, notes});
        connection.execute("UPDATE tasks SET scheduled_start=?1 WHERE id=?2", action.at, task.id);
        return task.id;
    }
    if (action.kind == "waiting") {
        return insert_waiting_item(connection, WaitingFields{action.work_id, action.title, action.waiting_for, action.at, notes})
            .id;
    }
    if (action.kind == "calendar") {
        // A task or waiting item may lack a time, but an event needs a start, and action.at is
        // dereferenced just below.
        if (!action.at) throw Refusal("kol.action_time_missing", "日历时间缺失");
        return insert_calendar_event(connection, CalendarFields{action.work_id, action.title, *action.at, std::nullopt,
                                                                false, "kol_visit", std::nullopt, notes})
            .id;
    }
    // An inbox item takes one text, so title and notes are joined by a line break; the action's
    // work and time are not passed on to it.
    if (action.kind == "inbox") return insert_inbox_item(connection, action.title + "\n" + notes).id;
    throw Refusal("kol.action_kind_invalid", "动作类型无效");
}

// Expects an open transaction and a payload already validated against pack; review_kol_draft
// provides both and commits afterwards. A throw from here therefore leaves the draft's status
// update and the commit unreached.
void confirm_payload(Connection& connection, const Json& draft, const KolOutput& output, const EvidencePack& pack,
                     std::int64_t now) {
    const std::int64_t draft_id = draft["id"].get<std::int64_t>();
    const std::optional<std::int64_t> expert = row_int(draft, "expert_id");
    // A separate pass over the enabled actions, so an unusable work is found before the first
    // insight or record is written. Disabled actions are not checked, as they create nothing.
    for (const Action& action : output.actions) {
        if (action.enabled && action.work_id) check_item_work_target(connection, "task", action.work_id);
    }
    // Insights have no enabled flag, so each one in the payload is stored. They take the draft's
    // expert, which is null for a cross-expert draft.
    for (const Insight& insight : output.insights) {
        connection.execute(
            "INSERT INTO kol_insights(draft_id,expert_id,title,categories_json,observation,implication,uncertainty,"
            "next_question,citations_json,created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?10)",
            draft_id, expert, insight.title, Json(insight.categories).dump(), insight.observation, insight.implication,
            insight.uncertainty, insight.next_question, citations_to_json(insight.citations).dump(), now);
    }
    for (const Action& action : output.actions) {
        if (!action.enabled) continue;
        // Decided per action: in a cross-expert draft, one action may belong to expert 4 while the
        // next is shared and gets a null owner.
        const std::optional<std::int64_t> owner = resolve_action_expert(expert, action.citations, pack);
        // The basis and reason for the chosen time go into the notes, since the created record has
        // no other field for them here.
        const std::string notes = action.notes + "\n" + action.time_basis + " " + action.time_reason;
        const std::int64_t record = create_action_record(connection, action, notes);
        connection.execute(
            "INSERT INTO kol_actions(draft_id,expert_id,entity_kind,entity_id,created_at) VALUES(?1,?2,?3,?4,?5)",
            draft_id, owner, action.kind, record, now);
        // Confirming also ties the expert to the work. A shared action has no expert to link, and
        // OR IGNORE lets a pair that a unique constraint already covers pass without an error.
        if (owner && action.work_id) {
            connection.execute("INSERT OR IGNORE INTO kol_projects(expert_id,work_id) VALUES(?1,?2)", *owner,
                               *action.work_id);
        }
        ActivityFields event;
        event.event_type = "kol.action_confirmed";
        event.work_id = action.work_id;
        event.entity_type = action.kind;
        event.entity_id = record;
        event.display_text = "专家交流后续：" + action.title;
        insert_activity_event(connection, event);
    }
    // Only this purpose replaces the expert's summary. Raising the revision makes a deletion
    // request that still carries the old one fail its check. With a null expert the condition
    // matches no row, so nothing is changed.
    if (row_text(draft, "purpose") == "organize") {
        connection.execute("UPDATE kol_experts SET summary=?1,revision=revision+1,updated_at=?2 WHERE id=?3",
                           output.summary, now, expert);
    }
}

}  // namespace

// The accepted values also steer review: "organize" rewrites the expert's summary on confirming,
// and "prepare" refuses actions.
bool is_kol_purpose(std::string_view purpose) {
    return purpose == "organize" || purpose == "prepare" || purpose == "synthesize";
}

std::vector<Json> query_kol_drafts(Connection& connection, std::optional<std::int64_t> expert_id) {
    return query_json_rows(connection,
                           "SELECT d.*,e.name FROM kol_drafts d LEFT JOIN kol_experts e ON e.id=d.expert_id WHERE ?1 IS "
                           "NULL OR d.expert_id=?1 ORDER BY (d.status='pending') DESC,d.id DESC",
                           {optional_param(expert_id)});
}

std::vector<Json> query_kol_followups(Connection& connection, std::optional<std::int64_t> expert_id, std::int64_t now) {
    return query_json_rows(connection, open_followups_sql, {optional_param(expert_id), now});
}

std::optional<std::int64_t> resolve_action_expert(std::optional<std::int64_t> draft_expert,
                                                  const std::vector<Citation>& citations, const EvidencePack& pack) {
    // The draft's own expert wins even when the citations point to notes of someone else.
    if (draft_expert) return draft_expert;
    // A set, so repeated citations count once: notes of experts 4 and 4 give 4, while 4 and 9 give
    // none.
    std::set<std::int64_t> experts;
    for (const Citation& citation : citations) {
        for (const Evidence& source : pack.sources) {
            if (source.id != citation.source_id || source.kind != "kol_note") continue;
            // Parsing without exceptions: note text that is not a JSON object adds no expert, and
            // the search goes on with the next citation.
            const Json note = Json::parse(source.text, nullptr, false);
            if (!note.is_object()) break;
            const auto expert = row_int(note, "expert_id");
            if (expert && *expert >= 0) experts.insert(*expert);
            break;
        }
    }
    if (experts.size() == 1) return *experts.begin();
    return std::nullopt;
}

std::int64_t insert_kol_draft(Connection& connection, std::optional<std::int64_t> expert_id, std::string_view purpose,
                              const KolOutput& payload, const EvidencePack& pack) {
    if (!is_kol_purpose(purpose)) throw Refusal("kol.purpose_invalid", "整理方式无效");
    // Serialized once, so the text that is checked for deleted sources is the same text that is
    // stored.
    const std::string evidence = evidence_pack_text(pack);
    WriteTransaction transaction = begin_immediate(connection);
    // Inside the transaction, so that the check and the insert belong together and no deletion
    // comes between them. If it throws, no draft is written.
    ensure_sources_not_deleted(connection, Json::parse(evidence));
    connection.execute(
        "INSERT INTO kol_drafts(expert_id,purpose,payload_json,evidence_json,created_at) VALUES(?1,?2,?3,?4,?5)",
        expert_id, purpose, to_json(payload).dump(), evidence, unix_now());
    // Must be read before another insert on this connection, which would change the value.
    const std::int64_t id = connection.last_insert_rowid();
    commit_transaction(transaction);
    return id;
}

Json review_kol_draft(Connection& connection, std::int64_t id, std::int64_t revision, std::string_view decision,
                      std::string_view payload) {
    WriteTransaction transaction = begin_immediate(connection);
    const Json draft = read_draft(connection, id);
    const std::string status = row_text(draft, "status");
    // Repeating a confirmation returns the stored row before the revision is compared or the
    // payload read, so a retry creates no second set of insights and follow-ups.
    if (status == "confirmed" && decision == "confirm") return draft;
    // A draft read at revision 3 and saved by someone else is now at 4, so a call that passes 3
    // stops here. Rejected drafts stop here as well, whatever the decision.
    if (status != "pending" || row_int(draft, "revision") != revision) throw Refusal("kol.draft_changed", "草稿已更新或处理，请刷新");
    if (decision != "confirm" && decision != "reject" && decision != "save") throw Refusal("kol.decision_invalid", "审阅动作无效");
    const std::int64_t now = unix_now();
    // Rejecting reads neither payload nor evidence, so a draft can still be closed when its
    // sources are deleted or unreadable.
    if (decision == "reject") {
        connection.execute("UPDATE kol_drafts SET status='rejected',decided_at=?1,revision=revision+1 WHERE id=?2", now, id);
    } else {
        const std::string evidence = row_text(draft, "evidence_json");
        std::optional<EvidencePack> pack;
        try {
            pack = read_evidence_pack(evidence);
        } catch (const JsonReadError&) {
            throw Refusal("kol.draft_sources_unreadable", "草稿来源无法读取");
        }
        // The submitted payload may have been edited, so it is validated again, against the pack
        // stored with the draft and not one sent by the caller.
        auto checked = validate_expert_organization_output(payload, *pack);
        if (auto* message = std::get_if<std::string>(&checked)) throw Refusal("kol.draft_invalid", *message, {{"detail", *message}});
        const KolOutput& output = std::get<KolOutput>(checked);
        // Applies to "save" as well as "confirm": once a source is deleted, the draft can only be
        // rejected.
        ensure_sources_not_deleted(connection, Json::parse(evidence));
        // Disabled actions count too; the list has to be empty before such a draft can be saved or
        // confirmed.
        if (row_text(draft, "purpose") == "prepare" && !output.actions.empty()) {
            throw Refusal("kol.preparation_without_actions", "会前准备不创建承诺；请先移除动作或通过交流整理发起跟进");
        }
        const bool confirm = decision == "confirm";
        if (confirm) confirm_payload(connection, draft, output, *pack, now);
        // Stores the validated output, not the raw payload text. Saving raises the revision as
        // well, so after saving at 3 the next call must pass 4; decided_at stays null until a
        // decision.
        connection.execute("UPDATE kol_drafts SET payload_json=?1,status=?2,revision=revision+1,decided_at=?3 WHERE id=?4",
                           to_json(output).dump(), confirm ? "confirmed" : "pending",
                           confirm ? std::optional<std::int64_t>(now) : std::nullopt, id);
    }
    commit_transaction(transaction);
    // Read again, so that the caller gets the new status and the revision its next call needs.
    return read_draft(connection, id);
}

}  // namespace qalo
