/*
 * Works out what has become of inbox items: where each was captured, which proposals cite it,
 * which records it led to and how its latest organize job stands. The work runs in phases that
 * must keep their order. Sources reads the linking rows, want_records collects the ids of the
 * records they point at, Records loads those with one query per kind, and continuity_of assembles
 * the results from memory. The list and the single-item query share these phases and differ in how
 * many items they cover, while summarize_entity looks up one record directly by the same rules.
 */
#include "matters/inbox_continuity.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "matters/capture_context.hpp"
#include "matters/inbox_items.hpp"

namespace qalo {
namespace {

template <typename T>
Json opt(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Id, work, expert and title of records of a kind, up to the id condition; the kind
// never reaches the SQL text.
const char* summary_select(std::string_view kind) {
    // Columns are id, work, expert and title in that order, since found_from reads them by
    // position. The text stops at "WHERE id" so that a caller can append either " = ?1" or an IN
    // list.
    if (kind == "work") return "SELECT id, NULL, NULL, title FROM works WHERE id";
    if (kind == "task") return "SELECT id, work_id, NULL, title FROM tasks WHERE id";
    if (kind == "waiting") return "SELECT id, work_id, NULL, title FROM waiting_items WHERE id";
    if (kind == "calendar") return "SELECT id, work_id, NULL, title FROM calendar_events WHERE id";
    if (kind == "resume" || kind == "resume_point") return "SELECT id, work_id, NULL, current_state FROM resume_points WHERE id";
    if (kind == "inbox") return "SELECT id, NULL, NULL, content FROM inbox_items WHERE id";
    if (kind == "kol_note") return "SELECT id, work_id, expert_id, content FROM kol_notes WHERE id";
    if (kind == "kol_insight") return "SELECT id, NULL, expert_id, title FROM kol_insights WHERE id";
    return nullptr;
}

// The columns of one row that was read, before the fallback title and the rule for works are
// applied.
struct Found {
    std::optional<std::int64_t> work_id;
    std::optional<std::int64_t> expert_id;
    std::optional<std::string> title;
};

// Builds the summary for a record that was found or, with a null `found`, for one that was not.
// Task 9 without a row and with fallback "Call" gives available false, title "Call" and no work.
EntitySummary summary_of(std::string_view kind, std::int64_t id, std::string_view fallback_title, const Found* found) {
    EntitySummary out{std::string(kind), id, found != nullptr, std::nullopt, std::nullopt, std::string(fallback_title)};
    // A work is its own work, also once it is gone.
    if (kind == "work") out.work_id = id;
    if (found == nullptr) return out;
    // Copied only when present: the row of a work selects NULL here and would otherwise wipe the
    // id set above.
    if (found->work_id) out.work_id = found->work_id;
    out.expert_id = found->expert_id;
    // A null title keeps the fallback, but an empty text in the row replaces it.
    if (found->title) out.title = *found->title;
    return out;
}

Found found_from(const Statement& row) { return Found{row.get_opt_int(1), row.get_opt_int(2), row.get_opt_text(3)}; }

// The records the continuity summarizes, read with one statement per kind.
class Records {
public:
    // Asking for the same record twice is harmless, as the ids are kept in a set. All requests
    // must be made before load, which reads what has been gathered by then.
    void want(std::string_view kind, std::int64_t id) { wanted_[std::string(kind)].insert(id); }

    void load(Connection& c) {
        for (const auto& [kind, ids] : wanted_) {
            const char* select = summary_select(kind);
            // A kind without a select is passed over, not an error. Its records later come out of
            // summary as unavailable, with the fallback title.
            if (select == nullptr) continue;
            Json list = Json::array();
            for (const std::int64_t id : ids) list.push_back(id);
            // The ids travel as one JSON text, so ids 4 and 9 are bound as "[4,9]". The statement
            // keeps a single parameter however many records are wanted.
            Statement rows = c.query(std::string(select) + " IN (SELECT value FROM json_each(?1))", list.dump());
            auto& of_kind = found_[kind];
            while (rows.step()) of_kind.emplace(rows.get_int(0), found_from(rows));
        }
    }

    // Makes no query of its own: a record that was never wanted looks the same as a deleted one.
    // Whatever continuity_of summarizes must therefore be requested in want_records too.
    EntitySummary summary(std::string_view kind, std::int64_t id, std::string_view fallback_title) const {
        const Found* found = nullptr;
        if (const auto of_kind = found_.find(std::string(kind)); of_kind != found_.end()) {
            if (const auto it = of_kind->second.find(id); it != of_kind->second.end()) found = &it->second;
        }
        return summary_of(kind, id, fallback_title, found);
    }

private:
    std::map<std::string, std::set<std::int64_t>> wanted_;
    std::map<std::string, std::unordered_map<std::int64_t, Found>> found_;
};

// Identity is the exact kind text plus the id, so "resume" 5 and "resume_point" 5 count as two
// different records.
bool contains_entity_ref(const std::vector<EntitySummary>& list, std::string_view kind, std::int64_t id) {
    return std::any_of(list.begin(), list.end(),
                       [&](const EntitySummary& s) { return s.entity_kind == kind && s.entity_id == id; });
}

// A proposal that cites an inbox item, with the record it resulted in when an outcome row names
// one. The outcome is used only when both kind and id are present.
struct CitingProposal {
    std::int64_t id = 0;
    std::string status;
    bool deferred = false;
    std::string title;
    std::optional<std::string> outcome_kind;
    std::optional<std::int64_t> outcome_id;
};

// The expert note that points back at an inbox item. Its work stands in for the item's work when
// no capture context exists.
struct ExpertNote {
    std::int64_t id = 0;
    std::optional<std::int64_t> work_id;
};

// Everything the continuity reads besides the items and the records, keyed by inbox
// id. `only` limits every read to one item.
struct Sources {
    std::unordered_map<std::int64_t, CaptureContext> contexts;
    std::unordered_map<std::int64_t, std::vector<CitingProposal>> proposals;
    std::unordered_map<std::int64_t, ExpertNote> notes;
    std::unordered_map<std::int64_t, JobState> jobs;

    Sources(Connection& c, std::optional<std::int64_t> only) {
        Statement context = c.query(
            "SELECT inbox_id, work_id, entity_kind, entity_id FROM capture_context WHERE ?1 IS NULL OR inbox_id = ?1",
            only);
        while (context.step()) {
            contexts.emplace(context.get_int(0),
                             CaptureContext{context.get_opt_int(1), context.get_opt_text(2), context.get_opt_int(3)});
        }
        read_citing_proposals(c, only);
        Statement note = c.query(
            "SELECT inbox_id, id, work_id FROM kol_notes WHERE inbox_id IS NOT NULL AND (?1 IS NULL OR inbox_id = ?1)",
            only);
        while (note.step()) notes.emplace(note.get_int(0), ExpertNote{note.get_int(1), note.get_opt_int(2)});
        // Newest first, so the first job seen of an item is its latest.
        Statement job = c.query(
            "SELECT j.inbox_id, j.id, j.status, j.error FROM (SELECT id, status, error, json_extract(CASE WHEN "
            "json_valid(args_json) THEN args_json ELSE '{}' END, '$.inboxId') AS inbox_id FROM ai_jobs "
            "WHERE command = 'organize_inbox_item') j WHERE typeof(j.inbox_id) = 'integer' "
            "AND (?1 IS NULL OR j.inbox_id = ?1) ORDER BY j.id DESC",
            only);
        while (job.step()) jobs.emplace(job.get_int(0), JobState{job.get_int(1), job.get_text(2), job.get_opt_text(3)});
    }

private:
    // A proposal cites an item through an object directly inside its references whose
    // first "source_type" is the text "inbox" and first "entity_id" an integer (a path
    // lookup finds the first of repeated keys). Only the references' top level is walked;
    // a proposal citing an item twice is listed once.
    void read_citing_proposals(Connection& c, std::optional<std::int64_t> only) {
        // Invalid reference JSON is replaced by '[]', so such a proposal yields no rows where
        // json_each would raise an error and end the whole read. The typeof tests turn values of
        // an unexpected type into an empty title or a null outcome, and the LEFT JOIN keeps
        // proposals that have no outcome yet.
        Statement rows = c.query(
            "SELECT p.id, p.status, p.deferred_at IS NOT NULL, "
            "CASE WHEN typeof(p.title) = 'text' THEN p.title ELSE '' END, "
            "CASE WHEN typeof(o.kind) = 'text' THEN o.kind END, "
            "CASE WHEN typeof(o.target_id) = 'integer' THEN o.target_id END, "
            "json_extract(e.value, '$.entity_id') "
            "FROM ai_proposals p "
            "JOIN json_each(CASE WHEN json_valid(p.source_refs_json) THEN p.source_refs_json ELSE '[]' END) e "
            "LEFT JOIN ai_proposal_outcomes o ON o.proposal_id = p.id "
            "WHERE e.type = 'object' AND json_type(e.value, '$.source_type') = 'text' "
            "AND json_extract(e.value, '$.source_type') = 'inbox' AND json_type(e.value, '$.entity_id') = 'integer' "
            "AND (?1 IS NULL OR json_extract(e.value, '$.entity_id') = ?1) "
            "ORDER BY p.id",
            only);
        // ORDER BY p.id makes the rows of one proposal adjacent, so it is held here until the id
        // changes. Rows (5, item 2), (5, item 2), (5, item 3), (6, item 2) give item 2 the
        // proposals 5 and 6, and item 3 the proposal 5.
        std::optional<CitingProposal> current;
        std::set<std::int64_t> cited;
        const auto finish = [&] {
            // True on the first row, and at the end when there were no rows at all.
            if (!current) return;
            for (const std::int64_t item : cited) proposals[item].push_back(*current);
        };
        while (rows.step()) {
            const std::int64_t id = rows.get_int(0);
            if (!current || current->id != id) {
                // The previous proposal has to be handed out before `current` is overwritten and
                // `cited` emptied, or its citations would be lost.
                finish();
                current = CitingProposal{id, rows.get_text(1), rows.get_bool(2), rows.get_text(3),
                                         rows.get_opt_text(4), rows.get_opt_int(5)};
                cited.clear();
            }
            cited.insert(rows.get_int(6));
        }
        // The last proposal has no following row to trigger its hand-out.
        finish();
    }
};

// Every record an item's continuity may summarize.
void want_records(const InboxItem& item, const Sources& sources, Records& records) {
    // The conditions here mirror those in continuity_of. If one side gains a source of records and
    // the other does not, existing records will be shown as unavailable.
    if (const auto context = sources.contexts.find(item.id); context != sources.contexts.end()) {
        if (context->second.entity_kind && context->second.entity_id) {
            records.want(*context->second.entity_kind, *context->second.entity_id);
        }
    }
    if (const auto cited = sources.proposals.find(item.id); cited != sources.proposals.end()) {
        for (const CitingProposal& p : cited->second) {
            if (p.outcome_kind && p.outcome_id) records.want(*p.outcome_kind, *p.outcome_id);
        }
    }
    if (item.converted_to_type && item.converted_to_id) records.want(*item.converted_to_type, *item.converted_to_id);
    if (const auto note = sources.notes.find(item.id); note != sources.notes.end()) records.want("kol_note", note->second.id);
}

// Assembles one item without touching the database. Destinations come in a fixed order: proposal
// outcomes by proposal id, then the record the item was converted to, then the expert note.
InboxContinuity continuity_of(const InboxItem& item, const Sources& sources, const Records& records) {
    InboxContinuity out;
    out.inbox_id = item.id;
    const auto context = sources.contexts.find(item.id);
    if (context != sources.contexts.end()) {
        // The work is taken over even when the context names no record, in which case `source`
        // stays empty.
        out.work_id = context->second.work_id;
        if (context->second.entity_kind && context->second.entity_id) {
            out.source = records.summary(*context->second.entity_kind, *context->second.entity_id, "");
        }
    }
    if (const auto cited = sources.proposals.find(item.id); cited != sources.proposals.end()) {
        for (const CitingProposal& p : cited->second) {
            // Only pending proposals reach these lists, each in exactly one of them. Both lists
            // ascend because the proposals were read in id order.
            if (p.status == "pending") (p.deferred ? out.deferred_ids : out.pending_ids).push_back(p.id);
            // An outcome counts whatever the proposal's status. When two proposals led to the same
            // record it is listed once, and the title of the one with the lower id is the
            // fallback.
            if (p.outcome_kind && p.outcome_id && !contains_entity_ref(out.destinations, *p.outcome_kind, *p.outcome_id)) {
                out.destinations.push_back(records.summary(*p.outcome_kind, *p.outcome_id, p.title));
            }
        }
    }
    // The conversion may name the same record as a proposal's outcome. The earlier entry is kept,
    // since it carries the proposal's title as fallback while this one would have none.
    if (item.converted_to_type && item.converted_to_id &&
        !contains_entity_ref(out.destinations, *item.converted_to_type, *item.converted_to_id)) {
        out.destinations.push_back(records.summary(*item.converted_to_type, *item.converted_to_id, ""));
    }
    if (const auto note = sources.notes.find(item.id); note != sources.notes.end()) {
        EntitySummary summary = records.summary("kol_note", note->second.id, "");
        // The test is for the context row, not for its contents: a context with an empty work
        // still wins over the note's work.
        if (context == sources.contexts.end()) {
            out.work_id = note->second.work_id;
            // Copied, because the same summary is moved into the destinations just below.
            out.source = summary;
        }
        out.destinations.push_back(std::move(summary));
    }
    if (const auto job = sources.jobs.find(item.id); job != sources.jobs.end()) out.last_job = job->second;
    return out;
}

// Starting from an array value makes an empty list come out as [] and not as null.
Json ids(const std::vector<std::int64_t>& list) {
    Json out = Json::array();
    for (const std::int64_t id : list) out.push_back(id);
    return out;
}

}  // namespace

Json to_json(const EntitySummary& s) {
    return Json{{"entity_kind", s.entity_kind}, {"entity_id", s.entity_id}, {"available", s.available},
                {"work_id", opt(s.work_id)},    {"expert_id", opt(s.expert_id)}, {"title", s.title}};
}

Json to_json(const InboxContinuity& c) {
    Json destinations = Json::array();
    for (const EntitySummary& s : c.destinations) destinations.push_back(to_json(s));
    // Stays null when no organize job was found for the item.
    Json job = nullptr;
    if (c.last_job) job = Json{{"id", c.last_job->id}, {"status", c.last_job->status}, {"error", opt(c.last_job->error)}};
    return Json{{"inbox_id", c.inbox_id},
                {"work_id", opt(c.work_id)},
                {"source", c.source ? to_json(*c.source) : Json(nullptr)},
                {"pending_ids", ids(c.pending_ids)},
                {"deferred_ids", ids(c.deferred_ids)},
                {"destinations", std::move(destinations)},
                {"last_job", std::move(job)}};
}

// The single-record counterpart of Records. It uses the same selects and the same summary_of, so
// both ways give equal answers. An unknown kind and a missing row are both reported as
// unavailable, not thrown.
EntitySummary summarize_entity(Connection& connection, std::string_view kind, std::int64_t id,
                               std::string_view fallback_title) {
    const char* select = summary_select(kind);
    if (select == nullptr) return summary_of(kind, id, fallback_title, nullptr);
    Statement row = connection.query(std::string(select) + " = ?1", id);
    if (!row.step()) return summary_of(kind, id, fallback_title, nullptr);
    const Found found = found_from(row);
    return summary_of(kind, id, fallback_title, &found);
}

std::vector<InboxContinuity> query_inbox_continuity(Connection& connection) {
    const std::vector<InboxItem> items = query_inbox_items(connection);
    const Sources sources(connection, std::nullopt);
    Records records;
    // All items state their wishes before the one load, so records shared by several items are
    // read once.
    for (const InboxItem& item : items) want_records(item, sources, records);
    records.load(connection);
    std::vector<InboxContinuity> out;
    out.reserve(items.size());
    for (const InboxItem& item : items) out.push_back(continuity_of(item, sources, records));
    return out;
}

InboxContinuity get_inbox_item_continuity(Connection& connection, std::int64_t inbox_id) {
    const auto item = get_inbox_item(connection, inbox_id);
    // Tested before the other reads, so that an unknown id raises an error and does not return an
    // empty continuity.
    if (!item) throw DbError::not_found("inbox");
    // The id narrows each read to this item, where the list query passes nullopt for all.
    const Sources sources(connection, inbox_id);
    Records records;
    want_records(*item, sources, records);
    records.load(connection);
    return continuity_of(*item, sources, records);
}

}  // namespace qalo
