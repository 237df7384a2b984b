/*
 * Applies a confirmed proposal to the database: it checks the proposal and its payload, creates or
 * updates the target record, runs the follow-ups for that kind, and marks the proposal confirmed.
 * apply_proposal drives this, passing a RuleInput to create_record or update_record and then the
 * resulting record id to the follow-up functions. The payload helpers keep an absent member apart
 * from one that is null, because on an update absence means "keep" and null can mean "clear". One
 * time value, read once, is used for the rows written directly here. No transaction is begun here,
 * and some refusals come after writes, so the caller has to roll back when an exception leaves
 * apply_proposal.
 */
#include "confirmation/apply_proposal.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/proposal_payload.hpp"
#include "db/connection.hpp"
#include "knowledge/classification_memory.hpp"
#include "matters/tasks.hpp"
#include "matters/today.hpp"
#include "secretary/json_values.hpp"
#include "secretary/proposals.hpp"
#include "util/coded_error.hpp"
#include "util/json_reader.hpp"
#include "util/json_text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "works/project_relations.hpp"
#include "works/resume_points.hpp"
#include "works/works.hpp"

namespace qalo {
namespace {

using OptInt = std::optional<std::int64_t>;
using OptText = std::optional<std::string>;

// The pointer refers into payload and is valid only while that object lives unchanged. A member
// holding null is still found; only an absent member, or a payload that is not an object, gives
// nullptr.
const Json* find_member(const Json& payload, std::string_view member) {
    if (!payload.is_object()) return nullptr;
    const auto found = payload.find(member);
    return found == payload.end() ? nullptr : &*found;
}

// Cannot clear a value: null in the payload reaches this as an empty optional and keeps the
// current one. Members that may be cleared go through timed instead.
template <typename T>
T or_current(std::optional<T> value, T current) {
    return value ? std::move(*value) : std::move(current);
}

// An update's UPDATE must have found its row.
void require_changed(int changed, std::string_view kind) {
    // Zero changed rows means the id matched nothing, and without this check the proposal would be
    // confirmed with no effect.
    if (changed == 0) throw DbError::not_found(fmt::format("{} target", kind));
}

// A timed member: the payload's value when it carries the member at all (null clears it).
OptInt timed(const Json& payload, std::string_view member, OptInt current) {
    // With a stored due_at of 500, a payload without the member keeps 500, while "due_at": null
    // yields an empty value and stores NULL.
    return payload_has(payload, member) ? payload_int(payload, member) : current;
}

// Three outcomes: 1, 0, or nothing when the member is absent or not a boolean. Creation then falls
// back to 0 and an update to the stored flag.
OptInt all_day_flag(const Json& payload) {
    const Json* flag = find_member(payload, "all_day");
    if (flag && flag->is_boolean()) return flag->get<bool>() ? 1 : 0;
    return std::nullopt;
}

// Falls back to the resume fields when no summary-like text is filled: state and next step on two
// lines, or whichever of the two exists. Used only when a work is created.
OptText work_summary_text(const Json& payload) {
    if (auto summary = first_filled_text(payload, {"summary", "objective", "notes", "content"})) return summary;
    const auto state = first_filled_text(payload, {"current_state"});
    const auto next = first_filled_text(payload, {"next_step"});
    if (state && next) return *state + "\n下一步：" + *next;
    if (next) return "下一步：" + *next;
    return state;
}

// Holds references, so the proposal, payload and title must outlive it; in apply_proposal they are
// locals declared before it.
struct RuleInput {
    const AiProposal& proposal;
    const Json& payload;
    const std::string& title;
    std::int64_t now;
};

std::int64_t create_record(Connection& c, const RuleInput& in) {
    const std::string& kind = in.proposal.kind;
    const Json& p = in.payload;
    if (kind == "work") {
        c.execute("INSERT INTO works(title,status,summary,created_at,updated_at) VALUES (?1,?2,?3,?4,?4)", in.title,
                  payload_text(p, "status").value_or("active"), work_summary_text(p), in.now);
    } else if (kind == "task") {
        // A task starts as 'next' whatever the payload says; a status in the payload is applied
        // later by status_follow_up, which also sets completed_at.
        c.execute(
            "INSERT INTO tasks(work_id,title,status,priority,due_at,notes,created_at,updated_at) VALUES "
            "(?1,?2,'next',?3,?4,?5,?6,?6)",
            in.proposal.work_id, in.title, payload_text(p, "priority").value_or("normal"), payload_int(p, "due_at"),
            first_filled_text(p, {"notes", "summary", "next_step", "content"}), in.now);
    } else if (kind == "waiting") {
        // ?4 fills started_at, created_at and updated_at, so a new waiting item starts at the
        // moment of confirmation, and started_at in the payload counts only for updates.
        c.execute(
            "INSERT INTO waiting_items(work_id,title,waiting_for,started_at,follow_up_at,status,notes,created_at,"
            "updated_at) VALUES (?1,?2,?3,?4,?5,'open',?6,?4,?4)",
            in.proposal.work_id, in.title, payload_text(p, "waiting_for").value_or(""), in.now,
            payload_int(p, "follow_up_at"), first_filled_text(p, {"notes", "summary", "next_step", "content"}));
    } else if (kind == "calendar") {
        const auto start = payload_int(p, "start_at");
        if (!start) throw Refusal("confirmation.start_missing", "缺少字段 start_at");
        c.execute(
            "INSERT INTO calendar_events(work_id,title,start_at,end_at,all_day,location,notes,kind,created_at,"
            "updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?9)",
            in.proposal.work_id, in.title, *start, payload_int(p, "end_at"), all_day_flag(p).value_or(0),
            payload_text(p, "location"), payload_text(p, "notes"), payload_text(p, "kind").value_or("other"), in.now);
    } else if (kind == "inbox") {
        const Json* content = find_member(p, "content");
        if (!content || !content->is_string() || trim_white_space(content->get_ref<const std::string&>()).empty()) {
            throw Refusal("confirmation.content_missing", "缺少字段 content");
        }
        c.execute("INSERT INTO inbox_items(content,created_at) VALUES (?1,?2)", content->get_ref<const std::string&>(),
                  in.now);
    } else if (kind == "resume_point") {
        c.execute(
            "INSERT INTO resume_points(work_id,current_state,next_step,remember,source,created_at) VALUES "
            "(?1,?2,?3,?4,'ai_draft_confirmed',?5)",
            in.proposal.work_id, payload_text(p, "current_state").value_or(""), payload_text(p, "next_step").value_or(""),
            payload_text(p, "remember").value_or(""), in.now);
    } else if (kind == "kol_insight") {
        // Returns directly because the insight code may insert a project link last, and
        // last_insert_rowid below would then not be the insight's id.
        return apply_insight_proposal(c, in.proposal, p, in.now);
    } else {
        throw Refusal("confirmation.operation_unsupported", "不支持的 proposal operation");
    }
    // Valid because each branch that gets here ran exactly one insert, and it was the last on this
    // connection.
    return c.last_insert_rowid();
}

// Reads the stored row first, both to prove that it exists and to supply values the payload leaves
// out, then writes the merged result. The title and, where the table has one, work_id come from
// the proposal, not from the payload or the old row.
std::int64_t update_record(Connection& c, const RuleInput& in, std::int64_t id) {
    const std::string& kind = in.proposal.kind;
    const Json& p = in.payload;
    if (kind == "work") {
        Statement row = c.query("SELECT status,summary FROM works WHERE id=?1", id);
        if (!row.step()) throw DbError::not_found("work target");
        const std::string status = or_current(payload_text(p, "status"), row.get_text(0));
        // Unlike on creation, current_state and next_step do not feed the summary here, so an
        // update carrying only those leaves it alone; work_follow_ups puts them into a resume
        // point.
        const OptText summary = first_filled_text(p, {"summary", "objective", "notes", "content"});
        const OptText current_summary = row.get_opt_text(1);
        require_changed(c.execute("UPDATE works SET title=?1,status=?2,summary=?3,updated_at=?4 WHERE id=?5", in.title,
                                  status, summary ? summary : current_summary, in.now, id),
                        kind);
    } else if (kind == "task") {
        Statement row = c.query("SELECT priority,due_at,notes FROM tasks WHERE id=?1", id);
        if (!row.step()) throw DbError::not_found("task target");
        const std::string priority = or_current(payload_text(p, "priority"), row.get_text(0));
        const OptInt due = timed(p, "due_at", row.get_opt_int(1));
        const OptText notes = first_filled_text(p, {"notes", "summary", "next_step", "content"});
        const OptText current_notes = row.get_opt_text(2);
        // Status is not written here but in status_follow_up. MAX(updated_at+1, now) makes the
        // stamp rise even for two changes in the same second.
        require_changed(c.execute("UPDATE tasks SET work_id=?1,title=?2,priority=?3,due_at=?4,notes=?5,"
                                  "updated_at=MAX(updated_at+1,?6) WHERE id=?7",
                                  in.proposal.work_id, in.title, priority, due, notes ? notes : current_notes, in.now,
                                  id),
                        kind);
    } else if (kind == "waiting") {
        Statement row = c.query("SELECT waiting_for,started_at,follow_up_at,notes FROM waiting_items WHERE id=?1", id);
        if (!row.step()) throw DbError::not_found("waiting target");
        const std::string waiting_for = or_current(payload_text(p, "waiting_for"), row.get_text(0));
        // The start can be moved but not cleared, since null falls back to the stored value;
        // follow_up_at below goes through timed and can be cleared.
        const std::int64_t started = or_current(payload_int(p, "started_at"), row.get_int(1));
        const OptInt follow_up = timed(p, "follow_up_at", row.get_opt_int(2));
        const OptText notes = first_filled_text(p, {"notes", "summary", "next_step", "content"});
        const OptText current_notes = row.get_opt_text(3);
        require_changed(c.execute("UPDATE waiting_items SET work_id=?1,title=?2,waiting_for=?3,started_at=?4,"
                                  "follow_up_at=?5,notes=?6,updated_at=MAX(updated_at+1,?7) WHERE id=?8",
                                  in.proposal.work_id, in.title, waiting_for, started, follow_up,
                                  notes ? notes : current_notes, in.now, id),
                        kind);
    } else if (kind == "calendar") {
        Statement row =
            c.query("SELECT start_at,end_at,all_day,location,notes,kind FROM calendar_events WHERE id=?1", id);
        if (!row.step()) throw DbError::not_found("calendar target");
        const std::int64_t start = or_current(payload_int(p, "start_at"), row.get_int(0));
        const OptInt end = timed(p, "end_at", row.get_opt_int(1));
        const std::int64_t all_day = or_current(all_day_flag(p), row.get_int(2));
        // An absent or null location keeps the stored one. An empty string counts as text and
        // replaces it, whereas blank notes are passed over.
        const OptText location = payload_text(p, "location");
        const OptText notes = first_filled_text(p, {"notes", "summary", "content"});
        const OptText current_location = row.get_opt_text(3), current_notes = row.get_opt_text(4);
        const std::string event_kind = or_current(payload_text(p, "kind"), row.get_text(5));
        require_changed(c.execute("UPDATE calendar_events SET work_id=?1,title=?2,start_at=?3,end_at=?4,all_day=?5,"
                                  "location=?6,notes=?7,kind=?8,updated_at=?9 WHERE id=?10",
                                  in.proposal.work_id, in.title, start, end, all_day,
                                  location ? location : current_location, notes ? notes : current_notes, event_kind,
                                  in.now, id),
                        kind);
    } else if (kind == "inbox") {
        Statement row = c.query("SELECT content FROM inbox_items WHERE id=?1", id);
        if (!row.step()) throw DbError::not_found("inbox target");
        const std::string content =
            or_current(first_filled_text(p, {"content", "summary", "notes"}), row.get_text(0));
        require_changed(c.execute("UPDATE inbox_items SET content=?1 WHERE id=?2", content, id), kind);
    } else if (kind == "resume_point") {
        Statement row = c.query("SELECT work_id,current_state,next_step,remember FROM resume_points WHERE id=?1", id);
        if (!row.step()) throw DbError::not_found("resume point target");
        const std::string state = or_current(payload_text(p, "current_state"), row.get_text(1));
        const std::string next = or_current(payload_text(p, "next_step"), row.get_text(2));
        const std::string remember = or_current(payload_text(p, "remember"), row.get_text(3));
        require_changed(c.execute("UPDATE resume_points SET work_id=?1,current_state=?2,next_step=?3,remember=?4 "
                                  "WHERE id=?5",
                                  in.proposal.work_id, state, next, remember, id),
                        kind);
    } else if (kind == "kol_insight") {
        return apply_insight_proposal(c, in.proposal, p, in.now);
    } else {
        throw Refusal("confirmation.update_unsupported", "该 kind 暂不支持 update");
    }
    return id;
}

// Leaves the schedule alone unless the payload carries one of its members. Clearing the start
// drops the end too: for a task stored as 100 to 200, "scheduled_start": null passes no start and
// no end, while a new end alone keeps 100.
void task_schedule_follow_up(Connection& c, const Json& p, std::int64_t task_id) {
    if (!payload_has(p, "scheduled_start") && !payload_has(p, "scheduled_end")) return;
    const auto task = get_task(c, task_id);
    if (!task) throw DbError::not_found("task");
    const OptInt start = timed(p, "scheduled_start", task->scheduled_start);
    const OptInt end = start ? timed(p, "scheduled_end", task->scheduled_end) : std::nullopt;
    schedule_task(c, task_id, start, end);
}

void work_follow_ups(Connection& c, const RuleInput& in, std::int64_t work_id) {
    const Json& p = in.payload;
    if (payload_has(p, "category")) {
        const auto work = get_work(c, work_id);
        if (!work) throw DbError::not_found("work");
        // Uses the revision just read from the row, after the create or update has run. For
        // updates, apply_proposal has already compared the payload's project_revision with the row
        // as it was before that write.
        set_work_category(c, work_id, payload_text(p, "category"), work->revision);
    }
    link_work_sources(c, in.proposal, work_id, in.now);
    if (!payload_has(p, "current_state") && !payload_has(p, "next_step") && !payload_has(p, "remember")) return;
    // Missing parts are filled from the latest resume point, so a payload with only next_step
    // still yields a complete one. The result is inserted as a new point, leaving the previous one
    // as it was.
    const auto latest = get_latest_resume_point(c, work_id);
    const std::string state =
        or_current(payload_text(p, "current_state"), latest ? latest->current_state : std::string());
    const std::string next = or_current(payload_text(p, "next_step"), latest ? latest->next_step : std::string());
    const std::string remember = or_current(payload_text(p, "remember"), latest ? latest->remember : std::string());
    // Nothing is inserted when the merged text equals the latest point, so confirming the same
    // content again adds no duplicate.
    if (latest && latest->current_state == state && latest->next_step == next && latest->remember == remember) return;
    insert_resume_point(c, work_id, state, next, remember, "ai_draft_confirmed");
}

void status_follow_up(Connection& c, std::string_view kind, const std::string& status, std::int64_t id,
                      std::int64_t now) {
    if (kind == "task") {
        // The first completion time is kept: done at 100 and confirmed done again at 200 stays
        // 100, and another status clears it. A task created at 1000 with a status in its payload
        // ends with updated_at 1001, because this is a second write.
        c.execute(
            "UPDATE tasks SET status=?1,completed_at=CASE WHEN ?1='done' THEN COALESCE(completed_at,?2) ELSE NULL "
            "END,updated_at=MAX(updated_at+1,?2) WHERE id=?3",
            status, now, id);
    } else if (kind == "waiting") {
        c.execute(
            "UPDATE waiting_items SET status=?1,resolved_at=CASE WHEN ?1='resolved' THEN COALESCE(resolved_at,?2) "
            "ELSE NULL END,updated_at=MAX(updated_at+1,?2) WHERE id=?3",
            status, now, id);
    } else if (kind == "work") {
        // Touches only archived_at, since create_record and update_record have already written the
        // work's status.
        c.execute(
            "UPDATE works SET archived_at=CASE WHEN ?1='archived' THEN COALESCE(archived_at,?2) ELSE NULL END WHERE "
            "id=?3",
            status, now, id);
    }
}

void clinical_link(Connection& c, const AiProposal& proposal, const Json& p, std::int64_t record_id) {
    if (!payload_has(p, "clinical_work_id")) return;
    // A create passes 0 as the expected relation revision. An update must name the revision it was
    // based on, and is refused without one.
    std::int64_t expected = 0;
    if (proposal.operation == "update") {
        const auto revision = payload_int(p, "clinical_relation_revision");
        if (!revision) throw Refusal("confirmation.clinical_link_stale", "关联信息已过期，请刷新后重新选择临床研究");
        expected = *revision;
    }
    upsert_clinical_link(c, proposal.kind, record_id, payload_int(p, "clinical_work_id"), expected);
}

// Members that count as a time in the inferred-time check of apply_proposal. A new time member
// must be added here, or an inferred value in it would go through unconfirmed.
constexpr std::string_view time_members[] = {"due_at",   "follow_up_at", "scheduled_start", "scheduled_end",
                                             "start_at", "end_at",       "started_at"};

}  // namespace

Json to_json(const ProposalApplyResult& result) {
    Json out = Json::object();
    out["proposal_id"] = result.proposal_id;
    out["kind"] = result.kind;
    out["target_id"] = result.target_id;
    out["receipt_id"] = result.receipt_id;
    return out;
}

// Absent, null and non-string members all give nothing, but an empty string is returned as it is;
// first_filled_text is the one that passes over blanks.
std::optional<std::string> payload_text(const Json& payload, std::string_view member) {
    const Json* value = find_member(payload, member);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::int64_t> payload_int(const Json& payload, std::string_view member) {
    const Json* value = find_member(payload, member);
    return value ? json_int64(*value) : std::nullopt;
}

bool payload_has(const Json& payload, std::string_view member) { return find_member(payload, member) != nullptr; }

// The order of members is their priority. Blank strings are skipped, so {"summary": " ", "notes":
// "call"} gives "call" for summary, notes. The chosen text is returned untrimmed.
std::optional<std::string> first_filled_text(const Json& payload, std::initializer_list<std::string_view> members) {
    for (std::string_view member : members) {
        const Json* value = find_member(payload, member);
        if (value && value->is_string() && !trim_white_space(value->get_ref<const std::string&>()).empty()) {
            return value->get<std::string>();
        }
    }
    return std::nullopt;
}

// Unreadable or non-array references give an empty list. Order and repeats are kept.
std::vector<std::int64_t> cited_inbox_ids(std::string_view source_refs_json) {
    std::vector<std::int64_t> ids;
    const Json refs = parse_json_or_null(source_refs_json);
    if (!refs.is_array()) return ids;
    for (const Json& ref : refs) {
        if (text_member(ref, "source_type") != "inbox") continue;
        if (auto id = int64_member(ref, "entity_id")) ids.push_back(*id);
    }
    return ids;
}

// expected_updated_at is the stamp the caller saw; it is compared here and again in the final
// UPDATE. An edited payload replaces the stored one entirely rather than being merged into it. The
// follow-ups need the record id, so they run after the create or update, and the proposal is
// marked confirmed only after them.
ProposalApplyResult apply_proposal(Connection& c, std::int64_t proposal_id, std::int64_t expected_updated_at,
                                   const std::optional<Json>& edited_payload) {
    const auto found = get_ai_proposal(c, proposal_id);
    if (!found) throw DbError::not_found("proposal");
    const AiProposal& proposal = *found;
    if (proposal.status != "pending" || proposal.updated_at != expected_updated_at) {
        throw Refusal("confirmation.proposal_stale", "proposal is stale or no longer pending");
    }
    // Only the edited payload can confirm times; the same marker in the stored proposal has no
    // effect.
    const bool user_confirmed_times = edited_payload && edited_payload->is_object() &&
                                      text_member(*edited_payload, "time_confirmation") == "user_confirmed";
    const Json stored = parse_json_or_null(proposal.payload_json);
    // Parsing without exceptions yields a discarded value for unreadable stored text, which
    // becomes an empty object. Readable JSON of another type, or an edited payload that is not an
    // object, is refused.
    Json payload = edited_payload ? *edited_payload : Json::parse(proposal.payload_json, nullptr, false);
    if (payload.is_discarded()) payload = Json::object();
    if (!payload.is_object()) throw Refusal("confirmation.payload_not_object", "结构化字段必须是 JSON 对象");

    const std::string title(trim_white_space(proposal.title));
    // The proposal's trimmed title overrides one in the payload and is set before validation, so
    // the validator sees the payload as it will be stored. For an inbox item the title serves only
    // as content when that member is absent.
    if (proposal.kind != "resume_point" && proposal.kind != "inbox") payload["title"] = title;
    if (proposal.kind == "inbox" && !payload.contains("content")) payload["content"] = title;

    // The stored payload is consulted too, so an edit that merely drops time_basis does not lift
    // the need for confirmation.
    const bool inferred = text_member(stored, "time_basis") == "inferred" || text_member(payload, "time_basis") == "inferred";
    bool has_time = false;
    for (std::string_view member : time_members) {
        const Json* value = find_member(payload, member);
        // A null time does not count, so removing an inferred time needs no confirmation.
        if (value && !value->is_null()) {
            has_time = true;
            break;
        }
    }
    if (inferred && has_time && !user_confirmed_times) {
        throw Refusal("confirmation.inferred_time_unconfirmed", "此建议含推算时间，请在调整中单独确认时间，或移除时间后再采纳");
    }
    // The marker belongs to this call only and is removed before the payload is validated and
    // stored.
    payload.erase("time_confirmation");
    if (user_confirmed_times && inferred && has_time) payload["time_basis"] = "explicit";

    if (auto fault = validate_proposal_payload(proposal.kind, payload)) throw Refusal("confirmation.payload_invalid", *fault, {{"detail", *fault}});
    check_item_work_target(c, proposal.kind, proposal.work_id);
    if (proposal.kind == "work" && proposal.operation == "update" &&
        (payload_has(payload, "project_revision") || payload_has(payload, "category"))) {
        if (!proposal.target_id) throw Refusal("confirmation.update_work_missing", "更新建议缺少项目");
        const auto work = get_work(c, *proposal.target_id);
        if (!work) throw DbError::not_found("work");
        // An absent project_revision never equals a number, so changing a category without sending
        // the revision is refused as well.
        if (payload_int(payload, "project_revision") != work->revision) {
            throw Refusal("confirmation.work_changed", "项目已变化，请刷新后重新审阅，未覆盖现有内容");
        }
    }
    const auto start = payload_int(payload, "start_at");
    const auto end = payload_int(payload, "end_at");
    // Equal times pass: start 900 with end 900 is accepted, end 800 is refused.
    if (start && end && *end < *start) throw Refusal("confirmation.end_before_start", "结束时间不能早于开始时间");
    const std::int64_t now = unix_now();

    const RuleInput input{proposal, payload, title, now};
    std::int64_t record_id = 0;
    if (proposal.operation == "create") {
        record_id = create_record(c, input);
    } else if (proposal.operation == "update") {
        if (!proposal.target_id) throw Refusal("confirmation.update_target_missing", "update 缺少 target_id");
        record_id = update_record(c, input, *proposal.target_id);
    } else {
        throw Refusal("confirmation.operation_unsupported", "不支持的 proposal operation");
    }
    if (proposal.kind == "task") task_schedule_follow_up(c, payload, record_id);
    if (proposal.kind == "work") work_follow_ups(c, input, record_id);
    clinical_link(c, proposal, payload, record_id);
    if (auto status = payload_text(payload, "status")) status_follow_up(c, proposal.kind, *status, record_id, now);
    if (proposal.kind != "inbox") {
        for (std::int64_t inbox : cited_inbox_ids(proposal.source_refs_json)) {
            // COALESCE keeps the first conversion: an inbox item already turned into one record
            // stays tied to it when a later proposal cites it again. It also makes a repeated
            // reference harmless.
            c.execute(
                "UPDATE inbox_items SET processed_at=COALESCE(processed_at,?1),converted_to_type=COALESCE("
                "converted_to_type,?2),converted_to_id=COALESCE(converted_to_id,?3) WHERE id=?4",
                now, proposal.kind, record_id, inbox);
        }
    }
    // Feedback counts as a correction when the kind or the work differs from the suggestion; edits
    // to other payload members still count as accepted.
    const bool corrected = proposal.kind != proposal.suggested_kind || proposal.work_id != proposal.suggested_work_id;
    record_classification_feedback(
        c, {proposal.id, proposal.title, proposal.suggested_kind, proposal.suggested_work_id, proposal.source_refs_json},
        proposal.kind, proposal.work_id, payload,
        corrected ? ClassificationFeedback::corrected : ClassificationFeedback::accepted);
    // Repeats the status and stamp test inside the write, so a proposal that changed since the
    // first check, for instance through a follow-up, matches no row. The stored payload becomes
    // the one actually applied, edits included.
    const int marked = c.execute(
        "UPDATE ai_proposals SET status='confirmed',payload_json=?1,decided_at=?2,updated_at=?2 WHERE id=?3 AND "
        "status='pending' AND updated_at=?4",
        canonical_json_text(payload), now, proposal_id, expected_updated_at);
    // The record and its follow-ups have been written by now, so this refusal relies on the
    // caller's rollback to undo them.
    if (marked == 0) throw Refusal("confirmation.proposal_became_stale", "proposal became stale");
    c.execute("INSERT INTO ai_proposal_outcomes(proposal_id,kind,target_id,created_at) VALUES (?1,?2,?3,?4)",
              proposal_id, proposal.kind, record_id, now);
    Json metadata = Json::object();
    metadata["kind"] = proposal.kind;
    metadata["target_id"] = record_id;
    c.execute(
        "INSERT INTO activity_events(timestamp,event_type,entity_type,entity_id,display_text,metadata_json) VALUES "
        "(?1,'ai.proposal.confirmed','proposal',?2,?3,?4)",
        now, proposal_id, fmt::format("confirmed {}", proposal.kind), metadata.dump());
    return {proposal_id, proposal.kind, record_id, ""};
}

// Links a work to the proposal's workspace as primary, and to the workspaces of cited documents as
// secondary. With proposal workspace 3 and documents in 3 and 5, the work gets 3 as primary and a
// link to 5.
void link_work_sources(Connection& c, const AiProposal& proposal, std::int64_t work_id, std::int64_t now) {
    std::set<std::int64_t> linked;
    if (proposal.workspace_id) {
        linked.insert(*proposal.workspace_id);
        // The old primary is cleared before the new one is set, leaving a single primary. Without
        // a workspace in the proposal, the existing primary is not touched.
        c.execute("UPDATE work_workspace_links SET is_primary=0 WHERE work_id=?1", work_id);
        c.execute(
            "INSERT INTO work_workspace_links(work_id,workspace_id,is_primary,created_at) VALUES(?1,?2,1,?3) ON "
            "CONFLICT(work_id,workspace_id) DO UPDATE SET is_primary=1",
            work_id, *proposal.workspace_id, now);
    }
    const Json refs = parse_json_or_null(proposal.source_refs_json);
    for (const Json& ref : refs.is_array() ? refs : Json::array()) {
        const auto workspace = int64_member(ref, "workspace_id");
        if (text_member(ref, "source_type") != "document" || !workspace) continue;
        std::optional<Statement> row;
        // The document id is preferred and the relative path is the fallback. Both lookups also
        // require the workspace to match, so an id belonging to another workspace finds nothing.
        if (const auto document = int64_member(ref, "entity_id")) {
            row.emplace(c.query("SELECT workspace_id,path,relative_path FROM document_index WHERE id=?1 AND "
                                "workspace_id=?2",
                                *document, *workspace));
        } else if (const auto path = text_member(ref, "relative_path")) {
            row.emplace(c.query("SELECT workspace_id,path,relative_path FROM document_index WHERE workspace_id=?1 "
                                "AND relative_path=?2",
                                *workspace, *path));
        } else {
            continue;
        }
        // A document no longer in the index adds neither a file reference nor a workspace link.
        if (!row->step()) continue;
        const std::int64_t found_workspace = row->get_int(0);
        const std::string path = row->get_text(1), label = row->get_text(2);
        // The values are copied out first; destroying the statement then ends the read before the
        // insert below runs.
        row.reset();
        linked.insert(found_workspace);
        // The NOT EXISTS test keeps one reference per work, workspace and path, so a second
        // confirmation leaves an existing one, with its pinned flag and label, as it is.
        c.execute(
            "INSERT INTO work_file_refs(work_id,workspace_id,path,label,pinned,created_at) SELECT ?1,?2,?3,?4,0,?5 "
            "WHERE NOT EXISTS(SELECT 1 FROM work_file_refs WHERE work_id=?1 AND workspace_id=?2 AND path=?3)",
            work_id, found_workspace, path, label, now);
    }
    for (std::int64_t workspace : linked) {
        // DO NOTHING matters here: the primary workspace is in the set as well, and its link must
        // keep is_primary=1.
        c.execute(
            "INSERT INTO work_workspace_links(work_id,workspace_id,is_primary,created_at) VALUES(?1,?2,0,?3) ON "
            "CONFLICT(work_id,workspace_id) DO NOTHING",
            work_id, workspace, now);
    }
}

}  // namespace qalo
