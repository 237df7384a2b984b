/*
 * Assembles everything one analysis run draws on into a single snapshot. It starts from the brief,
 * which some task kinds widen to the whole workbench, and derives source references from the final
 * brief lists. Documents, classification memory, cognition digests, expert material, directions,
 * catalogs and capture contexts follow. Lost items are recorded in the shared `truncated` map. The
 * order matters: the widening comes before anything that reads the brief lists, and the coverage
 * summary and hash come after everything is filled.
 */
#include "analysis/collect.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "analysis/brief.hpp"
#include "analysis/catalogs.hpp"
#include "analysis/coverage.hpp"
#include "analysis/directions.hpp"
#include "analysis/documents.hpp"
#include "cognition/digest.hpp"
#include "db/connection.hpp"
#include "knowledge/classification_memory.hpp"
#include "kol/expert_evidence_list.hpp"
#include "matters/calendar_events.hpp"
#include "matters/tasks.hpp"
#include "secretary/json_values.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

constexpr std::size_t cognition_scope_cap = 4;

bool replaces_whole_workbench(const std::string& kind) {
    return kind == "work_draft" || kind == "weekly_report" || kind == "monthly_report" || kind == "global_analysis";
}

// Differs from replaces_whole_workbench: the weekly and monthly reports widen the brief but load
// no memory, while workspace_analysis loads memory but keeps the brief's own lists.
bool loads_classification_memory(const std::string& kind) {
    return kind == "work_draft" || kind == "global_analysis" || kind == "workspace_analysis";
}

// Keeps the first `cap` facts; the rest stay with the snapshot, outside every form,
// so that a restriction can count only those it would have kept.
void cap_facts(AnalysisSnapshot& snapshot, std::vector<BriefFact>& facts, const char* counter) {
    if (facts.size() <= whole_workbench_cap) return;
    snapshot.brief.truncated[counter] = static_cast<std::uint32_t>(facts.size() - whole_workbench_cap);
    // The tail has to be moved out before the resize below, which destroys it.
    snapshot.cut_facts[counter].assign(std::make_move_iterator(facts.begin() + whole_workbench_cap),
                                       std::make_move_iterator(facts.end()));
    facts.resize(whole_workbench_cap);
}

// Replaces the brief's open tasks and calendar with lists that have no time window, so tasks due
// after today and events of any date are included.
void replace_whole_workbench(Connection& connection, AnalysisSnapshot& snapshot, std::int64_t today_start) {
    std::vector<Task> tasks = query_tasks(connection, std::nullopt, std::nullopt);
    std::erase_if(tasks, [](const Task& t) { return t.status == "done"; });
    // Dated tasks come first, nearest due time leading, and undated ones last; the id settles
    // ties. Both due times are present when they are dereferenced, because two undated tasks
    // compare equal and fall through to the id.
    std::stable_sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) {
        if (a.due_at.has_value() != b.due_at.has_value()) return a.due_at.has_value();
        if (a.due_at != b.due_at) return *a.due_at < *b.due_at;
        return a.id < b.id;
    });
    std::vector<BriefFact> open;
    open.reserve(tasks.size());
    for (Task& t : tasks) {
        BriefFact f = task_fact("task_open", t.id, t.work_id, std::move(t.title), std::move(t.status),
                                std::move(t.priority), t.due_at, std::move(t.notes), t.updated_at);
        // Only the texts were moved out of the task above, so its scheduled times can still be
        // read. task_fact takes no such times, so they are added here.
        f.start_at = t.scheduled_start;
        f.end_at = t.scheduled_end;
        open.push_back(std::move(f));
    }
    cap_facts(snapshot, open, "tasks_open_global");
    snapshot.brief.tasks_open = std::move(open);

    // The widest possible bounds turn the range query into one over all events.
    std::vector<CalendarEvent> events = query_calendar_events_in_range(
        connection, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    // Upcoming first (nearest first), then the past (latest first).
    std::stable_sort(events.begin(), events.end(), [&](const CalendarEvent& a, const CalendarEvent& b) {
        // With `today_start` at 100, starts of 90, 120, 100 and 40 come out as 100, 120, 90, 40.
        // An event that began before today counts as past even if it is still running.
        const bool a_ahead = a.start_at >= today_start, b_ahead = b.start_at >= today_start;
        if (a_ahead != b_ahead) return a_ahead;
        return a_ahead ? a.start_at < b.start_at : a.start_at > b.start_at;
    });
    std::vector<BriefFact> calendar;
    calendar.reserve(events.size());
    for (CalendarEvent& e : events) {
        // calendar_fact leaves the timestamp unset, so the update time is kept here before the
        // event is handed over.
        const std::int64_t updated_at = e.updated_at;
        BriefFact f = calendar_fact(std::move(e));
        f.timestamp = updated_at;
        calendar.push_back(std::move(f));
    }
    cap_facts(snapshot, calendar, "calendar_global");
    snapshot.brief.calendar = std::move(calendar);
    // The counts taken by collect_brief_snapshot describe the lists just replaced, so both are set
    // again from the capped ones.
    snapshot.brief.source_counts.tasks_open = static_cast<std::uint32_t>(snapshot.brief.tasks_open.size());
    snapshot.brief.source_counts.calendar = static_cast<std::uint32_t>(snapshot.brief.calendar.size());
}

}  // namespace

// Also serves as the test for notes in the collector: no value means the item is an insight. An
// item without a source_type is treated as a note.
std::optional<AnalysisSourceRef> expert_note_ref(const Json& item) {
    if (text_member(item, "source_type") == std::optional<std::string>("kol_insight")) return std::nullopt;
    return AnalysisSourceRef{"kol_note",   int64_member(item, "id"), std::nullopt, std::nullopt, std::nullopt,
                             int64_member(item, "occurred_at")};
}

// Shortens the content in place and returns true only when something was lost, which the caller
// turns into a truncation flag.
bool cut_expert_content(Json& item) {
    const auto content = item.find("content");
    if (content == item.end() || !content->is_string()) return false;
    const std::string& text = content->get_ref<const std::string&>();
    if (char_count(text) <= expert_content_chars) return false;
    *content = std::string(take_chars(text, expert_content_chars));
    return true;
}

// The cut length is chosen by the caller, and `entry_truncated` compares the full text with it, so
// a text of exactly `chars` characters counts as complete.
Json cognition_entry_json(const CognitionEntry& entry, std::size_t chars) {
    return Json{{"documents", entry.document_count},
                {"entry", std::string(take_chars(entry.markdown, chars))},
                {"entry_truncated", char_count(entry.markdown) > chars},
                {"fingerprint", entry.fingerprint},
                {"readable", entry.ready_count},
                {"scope", entry.scope_key},
                {"unavailable_folders", entry.unavailable_folders},
                {"version", entry.version}};
}

// A failing query leaves no partial result, since the snapshot is returned only at the end.
AnalysisSnapshot collect_snapshot_sources(Connection& connection, const SnapshotRequest& request) {
    AnalysisSnapshot s;
    s.task_kind = request.task_kind;
    s.locale = request.locale;
    s.period_start = request.period_start;
    s.period_end = request.period_end;
    s.brief = collect_brief_snapshot(connection, request.date, request.period_start, request.period_end,
                                     request.today_start, request.today_end, request.locale, false);
    // Must precede the copy of `truncated` and the source references below, which would otherwise
    // describe the lists before they were replaced.
    if (replaces_whole_workbench(request.task_kind)) replace_whole_workbench(connection, s, request.today_start);
    // From here on, new counters go into the snapshot's own map; the brief keeps only those of its
    // own lists.
    s.truncated = s.brief.truncated;

    for (const BriefList& list : brief_lists()) {
        for (const BriefFact& fact : s.brief.*list.list) {
            s.source_refs.push_back({fact.type, fact.entity_id, std::nullopt, std::nullopt, std::nullopt, fact.timestamp});
        }
    }

    SnapshotDocuments docs = collect_snapshot_documents(connection, request.task_kind, request.period_start,
                                                        request.period_end, request.workspace_ids, s.source_refs,
                                                        s.truncated);
    s.documents = std::move(docs.documents);
    // Braced entries are evaluated from left to right, so the number of unavailable documents is
    // read before the list itself is moved into the last entry.
    s.source_counts = Json{{"brief", to_json(s.brief.source_counts)},
                           {"documents", s.documents.size()},
                           {"document_chars", docs.chars_placed},
                           {"document_char_budget", docs.budget.chars},
                           {"document_file_budget", docs.budget.files},
                           {"documents_unavailable", docs.unavailable.size()},
                           {"unavailable_documents", std::move(docs.unavailable)}};

    s.classification_memory = loads_classification_memory(request.task_kind)
                                  ? get_classification_memory_context(connection, 24)
                                  : empty_classification_memory();

    // Builds a pass only when the caller supplies none. The optional is declared outside the
    // expression so that the reference below stays valid until the function returns.
    std::optional<CognitionPass> own_digests;
    CognitionPass& digests = request.digests ? *request.digests : own_digests.emplace(connection);
    // A given list of workspaces yields one digest for each of the first 4, and a list of 7
    // records 3 as cut. An empty list yields none at all; only a missing list leads to the global
    // digest, which gets twice the text length.
    if (request.workspace_ids) {
        const std::vector<std::int64_t>& ids = *request.workspace_ids;
        for (std::size_t i = 0; i < ids.size() && i < cognition_scope_cap; ++i) {
            s.project_cognition.push_back(cognition_entry_json(digests.persist("workspace", ids[i]), 3000));
        }
        if (ids.size() > cognition_scope_cap) {
            s.truncated["cognition_scopes"] = static_cast<std::uint32_t>(ids.size() - cognition_scope_cap);
        }
    } else {
        s.project_cognition.push_back(cognition_entry_json(digests.persist("global", std::nullopt), 6000));
    }

    std::vector<Json> experts = query_expert_evidence(connection, request.workspace_ids, true);
    if (experts.size() > expert_context_cap) {
        experts.resize(expert_context_cap);
        // Set to 1 however many items were dropped, so it is a lower bound and not a count.
        s.truncated["expert_context_at_least"] = 1;
    }
    std::uint32_t notes = 0, insights = 0;
    for (Json& item : experts) {
        if (cut_expert_content(item)) s.truncated["expert_note_text"] = 1;
        // Notes become source references, while insights are only counted; both stay in the expert
        // context.
        if (const auto ref = expert_note_ref(item)) {
            s.source_refs.push_back(*ref);
            ++notes;
        } else {
            ++insights;
        }
    }
    s.source_counts["expert_notes"] = notes;
    s.source_counts["expert_insights"] = insights;
    s.expert_context = std::move(experts);

    s.expert_catalog = collect_expert_insight_catalog(connection);
    // Directions already held by the request are reused, which avoids collecting them again.
    s.user_directions = request.directions ? take_user_directions(*request.directions, std::nullopt).items
                                           : collect_user_directions(connection, std::nullopt).items;
    s.project_catalog = build_project_catalog(connection);
    {
        // The join leaves out contexts whose inbox item is gone, and the limit keeps those of the
        // newest items.
        Statement row = connection.prepare(
            "SELECT c.inbox_id,c.work_id,c.entity_kind,c.entity_id FROM capture_context c JOIN inbox_items i ON "
            "i.id=c.inbox_id ORDER BY i.created_at DESC,i.id DESC LIMIT 200");
        while (row.step()) {
            const auto text = row.get_opt_text(2);
            s.capture_contexts.push_back(Json{{"entity_id", json_or_null(row.get_opt_int(3))},
                                              {"entity_kind", json_or_null(text)},
                                              {"inbox_id", row.get_int(0)},
                                              {"work_id", json_or_null(row.get_opt_int(1))}});
        }
    }
    // These two steps stay last, since anything added to the snapshot after them would be missing
    // from the coverage and the hash.
    summarize_document_coverage(s);
    rehash_collected_snapshot(s, "{}");
    return s;
}

}  // namespace qalo
