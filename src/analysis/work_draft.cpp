/*
 * Builds the snapshot for drafting about one work in two halves. The first gathers the work's
 * records into one Json object, caps its lists and adds a source ref for each entry kept. The
 * second makes a query from the work's title, summary and task titles, orders the documents by it
 * and spends the character and file budgets from the front. The halves depend on their order: the
 * query reads the gathered tasks before they move into the snapshot, and the rehash follows the
 * last change.
 */
#include "analysis/work_draft.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "analysis/catalogs.hpp"
#include "analysis/collect.hpp"
#include "analysis/coverage.hpp"
#include "analysis/documents.hpp"
#include "cognition/digest.hpp"
#include "cognition/ordering.hpp"
#include "db/connection.hpp"
#include "matters/calendar_events.hpp"
#include "matters/tasks.hpp"
#include "matters/waiting_items.hpp"
#include "secretary/json_values.hpp"
#include "util/utf8.hpp"
#include "works/project_relations.hpp"
#include "works/resume_points.hpp"
#include "works/works.hpp"

namespace qalo {
namespace {

constexpr std::uint32_t per_document_chars = 12'000;
constexpr std::size_t query_task_titles = 20;

template <typename Record>
Json json_list(const std::vector<Record>& records) {
    Json out = Json::array();
    for (const Record& r : records) out.push_back(to_json(r));
    return out;
}

// Adds the item's clinical link, or null and revision 0 without one.
void add_clinical_link(Json& list, const std::vector<ProjectRelation>& relations, std::string_view kind) {
    for (Json& item : list) {
        const auto id = int64_member(item, "id");
        // The kind is compared as well as the id, since records of different kinds can share a
        // number. The first match wins, and an item without an id matches nothing.
        const auto link = std::find_if(relations.begin(), relations.end(), [&](const ProjectRelation& r) {
            return r.entity_kind == kind && id && r.entity_id == *id;
        });
        item["clinical_work_id"] = link == relations.end() ? Json(nullptr) : json_or_null(link->clinical_work_id);
        item["clinical_relation_revision"] = link == relations.end() ? 0 : link->revision;
    }
}

std::uint32_t budget_value(const Json& counts, const char* key, std::uint32_t fallback) {
    const auto value = int64_member(counts, key);
    // Missing and negative counts give the fallback, while 0 is kept as a real budget of nothing.
    // Larger values are clamped before the cast: 5,000,000,000 becomes 4,294,967,295 instead of
    // wrapping.
    return value && *value >= 0 ? static_cast<std::uint32_t>(std::min<std::int64_t>(*value, UINT32_MAX)) : fallback;
}

}  // namespace

AnalysisSnapshot build_work_draft_snapshot(Connection& connection, AnalysisSnapshot s, std::int64_t work_id) {
    const std::optional<Work> work = get_work(connection, work_id);
    if (!work) throw DbError::not_found("work");
    Json focused = Json::object();
    focused["work"] = to_json(*work);
    const std::vector<Task> tasks = query_tasks(connection, std::nullopt, work_id);
    focused["tasks"] = json_list(tasks);
    focused["waiting"] = json_list(query_waiting_items(connection, std::nullopt, work_id));
    focused["calendar"] = json_list(query_calendar_events_for_work(connection, work_id));
    focused["resume_history"] = json_list(query_resume_points_for_work(connection, work_id));
    focused["clinical_links"] = json_list(query_project_relations_for_work(connection, work_id));

    // Loaded once and used twice: to label this work's own items with their clinical link, and to
    // find the items whose clinical link points at this work.
    const std::vector<ProjectRelation> relations = query_all_project_relations(connection);
    add_clinical_link(focused["tasks"], relations, "task");
    add_clinical_link(focused["waiting"], relations, "waiting");
    add_clinical_link(focused["calendar"], relations, "calendar");

    Json linked = Json::array();
    std::size_t examined = 0;
    for (const ProjectRelation& relation : relations) {
        if (relation.clinical_work_id != work_id) continue;
        // Counts matching relations before their records are looked up, so at most 300 lookups are
        // made. Relations without a record use up the count too, and the list can end up shorter.
        if (++examined > focused_list_cap) break;
        std::optional<Json> record = linked_record_json(connection, relation.entity_kind, relation.entity_id);
        if (!record || record->is_null()) continue;
        linked.push_back(Json{{"record", std::move(*record)},
                              {"relation", to_json(relation)},
                              {"usage", "Related context; original project ownership is unchanged"}});
    }
    focused["clinical_linked_items"] = std::move(linked);

    // Pairs each list's key in `focused` with the source type its entries get in source_refs.
    static constexpr std::pair<const char*, const char*> lists[] = {
        {"tasks", "task"}, {"waiting", "waiting"}, {"calendar", "calendar"}, {"resume_history", "resume_point"}};
    for (const auto& [key, kind] : lists) {
        Json& list = focused[key];
        if (list.size() > focused_list_cap) {
            // Stores how many entries were dropped: with 320 tasks, focused_tasks is 20 and the
            // first 300 stay.
            s.truncated[std::string("focused_") + key] = static_cast<std::uint32_t>(list.size() - focused_list_cap);
            list.erase(list.begin() + focused_list_cap, list.end());
        }
        // Runs after the cut, so that only entries still in the snapshot are named as sources. The
        // time is updated_at, or created_at for entries without one.
        for (const Json& entry : list) {
            auto stamp = int64_member(entry, "updated_at");
            if (!stamp) stamp = int64_member(entry, "created_at");
            s.source_refs.push_back({kind, int64_member(entry, "id"), std::nullopt, std::nullopt, std::nullopt, stamp});
        }
    }
    s.source_refs.push_back({"work", work_id, std::nullopt, std::nullopt, std::nullopt, work->updated_at});

    // Serves twice below, to rank the documents and to choose their excerpts.
    std::string query = work->title + " " + work->summary.value_or("") + " ";
    std::size_t titles = 0;
    for (const Json& task : focused["tasks"]) {
        if (titles == query_task_titles) break;
        if (const auto title = text_member(task, "title")) {
            query += (titles ? " " : "") + *title;
            ++titles;
        }
    }
    // Leaves `focused` moved from, so the task titles have to be read before this.
    s.focused_work = std::move(focused);

    // Must precede the loop, which gives out the budgets in list order.
    order_documents_by_hits(s.documents, query);
    const std::uint32_t char_budget = budget_value(s.source_counts, "document_char_budget", 40'000);
    const std::uint32_t file_budget = budget_value(s.source_counts, "document_file_budget", 8);
    std::uint32_t total = 0;
    for (std::size_t position = 0; position < s.documents.size(); ++position) {
        AnalysisDocument& d = s.documents[position];
        // Once a budget is used up, the document stays listed but loses its text, and is marked
        // truncated only if it had some. Position counts documents without text as well. This test
        // also keeps the subtraction below from wrapping under zero.
        if (total >= char_budget || position >= file_budget) {
            if (d.selected_text) d.truncated = true;
            d.selected_text.reset();
            d.selected_chars = 0;
            continue;
        }
        if (!d.selected_text) continue;
        // With 40,000 characters and documents of 15,000 each, full excerpts take 12,000 three
        // times, the fourth document gets the remaining 4,000 and later ones get none.
        const std::uint32_t limit = std::min(char_budget - total, per_document_chars);
        // The flag is only ever raised, so a cut made while collecting stays marked.
        if (char_count(*d.selected_text) > limit) d.truncated = true;
        d.selected_text = excerpt_within(*d.selected_text, query, limit);
        // Counts what the excerpt really holds, so an excerpt shorter than its limit leaves more
        // for the next document.
        d.selected_chars = static_cast<std::uint32_t>(char_count(*d.selected_text));
        total += d.selected_chars;
    }
    // Indexing by key throws on a value that is neither object nor null. The budgets were read
    // above, before this could replace the counts.
    if (!s.source_counts.is_object()) s.source_counts = Json::object();
    s.source_counts["document_chars"] = total;

    s.project_cognition.push_back(cognition_entry_json(persist_project_cognition(connection, "work", work_id), 4000));
    summarize_document_coverage(s);
    rehash_collected_snapshot(s, "null");
    return s;
}

}  // namespace qalo
