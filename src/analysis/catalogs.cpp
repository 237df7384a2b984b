/*
 * Builds the lists of works and experts, as JSON, that an analysis can refer to. The project
 * catalog picks the latest works and runs several queries for each to add terms, links and linked
 * records. The expert catalog loads the experts, the closed proposals and the insights once,
 * filters the insights, and then matches them to experts in memory. Both cut long texts and long
 * lists, and report how many linked items or insights were left out.
 */
#include "analysis/catalogs.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "cognition/ordering.hpp"
#include "db/connection.hpp"
#include "db/json_rows.hpp"
#include "knowledge/deleted_sources.hpp"
#include "kol/insights.hpp"
#include "matters/calendar_events.hpp"
#include "matters/inbox_items.hpp"
#include "matters/tasks.hpp"
#include "matters/waiting_items.hpp"
#include "works/project_relations.hpp"
#include "works/works.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

constexpr std::size_t catalog_works = 100;
constexpr std::size_t context_items = 20;
constexpr std::size_t record_text_chars = 1200;
constexpr std::size_t objective_chars = 300;
constexpr std::size_t catalog_insights = 20;

// Each statement takes the work id as its one parameter and returns a single text column, which
// the loop in build_project_catalog relies on. Together they give at most 9 terms per work
// (3+2+2+2).
constexpr std::string_view related_terms_sql[] = {
    "SELECT title FROM tasks WHERE work_id=?1 AND status!='done' ORDER BY updated_at DESC LIMIT 3",
    "SELECT title FROM waiting_items WHERE work_id=?1 AND status='open' ORDER BY updated_at DESC LIMIT 2",
    "SELECT title FROM calendar_events WHERE work_id=?1 ORDER BY start_at DESC LIMIT 2",
    "SELECT e.name FROM kol_projects p JOIN kol_experts e ON e.id=p.expert_id WHERE p.work_id=?1 AND e.archived=0 "
    "ORDER BY e.updated_at DESC LIMIT 2",
};

// Cuts every text member longer than the limit; true when one was cut.
bool cut_texts(Json& record) {
    bool cut = false;
    for (auto& member : record) {
        if (!member.is_string()) continue;
        const std::string& text = member.get_ref<const std::string&>();
        if (char_count(text) > record_text_chars) {
            // take_chars reads from the member's own text, so a separate string is built before
            // the member is overwritten.
            member = std::string(take_chars(text, record_text_chars));
            cut = true;
        }
    }
    return cut;
}

Json json_string_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A value that is not a string gives an empty text here, unlike json_string_or_null, which gives
// null.
std::string cut(const Json& value, std::size_t limit) {
    return value.is_string() ? std::string(take_chars(value.get_ref<const std::string&>(), limit)) : std::string();
}

}  // namespace

// An unknown kind returns no value, while a known kind passes on the result of its lookup, which
// can be JSON null. Callers have to test for both.
std::optional<Json> linked_record_json(Connection& connection, const std::string& kind, std::int64_t id) {
    if (kind == "task") return json_or_null(get_task(connection, id));
    if (kind == "inbox") return json_or_null(get_inbox_item(connection, id));
    if (kind == "waiting") return json_or_null(get_waiting_item(connection, id));
    if (kind == "calendar") return json_or_null(get_calendar_event(connection, id));
    return std::nullopt;
}

std::vector<Json> build_project_catalog(Connection& connection) {
    std::vector<Work> works = query_works(connection, std::nullopt);
    std::erase_if(works, [](const Work& work) { return work.status == "archived"; });
    // The id settles equal update times, so the cut to 100 picks the same works on every run over
    // the same data.
    std::stable_sort(works.begin(), works.end(), [](const Work& a, const Work& b) {
        return a.updated_at != b.updated_at ? a.updated_at > b.updated_at : a.id > b.id;
    });
    if (works.size() > catalog_works) works.resize(catalog_works);
    std::vector<Json> catalog;
    catalog.reserve(works.size());
    for (const Work& work : works) {
        Json terms = Json::array();
        for (const std::string_view sql : related_terms_sql) {
            Statement row = connection.query(sql, work.id);
            while (row.step()) terms.push_back(row.get_text(0));
        }
        const std::vector<ProjectRelation> relations = query_project_relations_for_work(connection, work.id);
        // Holds every relation of the work, including those whose record is skipped or cut below,
        // so the links can outnumber the items.
        Json links = json_array_of(relations);
        std::vector<Json> items;
        for (const ProjectRelation& relation : relations) {
            std::optional<Json> record = linked_record_json(connection, relation.entity_kind, relation.entity_id);
            if (!record || record->is_null()) continue;
            // Must run before the record is moved into the item, and its result tells the reader
            // that the text is incomplete.
            const bool truncated = cut_texts(*record);
            items.push_back(Json{{"record", std::move(*record)},
                                 {"relation", to_json(relation)},
                                 {"text_truncated", truncated},
                                 {"usage", "context_only"}});
        }
        // Ordering comes before the cut, so the resize drops the tail of that order and not
        // arbitrary links.
        order_by_record_recency(items);
        // The comparison guards the unsigned subtraction. With 27 items, 7 are omitted and 20
        // stay; with 5, nothing is omitted.
        const std::size_t omitted = items.size() > context_items ? items.size() - context_items : 0;
        if (omitted) items.resize(context_items);
        catalog.push_back(Json{
            {"category", json_string_or_null(work.category)},
            {"clinical_context", Json{{"items", Json(std::move(items))}, {"omitted", omitted}}},
            {"clinical_links", std::move(links)},
            {"id", work.id},
            {"objective", work.summary ? Json(std::string(take_chars(*work.summary, objective_chars))) : Json(nullptr)},
            {"related_terms", std::move(terms)},
            {"revision", work.revision},
            {"status", work.status},
            {"title", work.title},
        });
    }
    return catalog;
}

std::vector<Json> collect_expert_insight_catalog(Connection& connection) {
    const std::vector<Json> experts = query_json_rows(
        connection, "SELECT id,name,institution,department,revision FROM kol_experts WHERE archived=0 ORDER BY name,id "
                    "LIMIT 201");
    // An insight counts as closed when any proposal that led to it is resolved or deleted, even if
    // another one is still open.
    const std::vector<Json> closed = query_json_rows(
        connection,
        "SELECT DISTINCT o.target_id FROM ai_proposal_outcomes o JOIN ai_proposals p ON p.id=o.proposal_id WHERE "
        "o.kind='kol_insight' AND p.status IN ('resolved','deleted')");
    std::vector<Json> insights = query_kol_insights(connection, std::nullopt);
    // Filters once for all experts. The citation check comes last, so it runs only for insights
    // that passed the cheaper tests.
    std::erase_if(insights, [&](const Json& insight) {
        const Json status = insight.value("status", Json(nullptr));
        if (status.is_string() && status.get<std::string>() == "dismissed") return true;
        const Json id = insight.value("id", Json(nullptr));
        for (const Json& row : closed) {
            if (row.value("target_id", Json(nullptr)) == id) return true;
        }
        return !citations_available(connection, insight);
    });
    std::vector<Json> catalog;
    catalog.reserve(experts.size());
    // Takes a copy of each expert row, which is then extended with its insights and moved into the
    // catalog.
    for (Json expert : experts) {
        const Json expert_id = expert.value("id", Json(nullptr));
        // Starts as an array so that an expert without insights shows an empty list and not null;
        // such experts stay in the catalog.
        Json listed = Json::array();
        std::size_t eligible = 0;
        for (const Json& insight : insights) {
            if (insight.value("expert_id", Json(nullptr)) != expert_id) continue;
            // Counting goes on past the limit so that the number left out is exact: with 23
            // eligible insights, 20 are listed and 3 reported as omitted.
            if (++eligible > catalog_insights) continue;
            const auto member = [&](const char* key) { return insight.value(key, Json(nullptr)); };
            listed.push_back(Json{{"id", member("id")},
                                  {"insight_revision", member("insight_revision")},
                                  {"observation", cut(member("observation"), 1000)},
                                  {"review_note", cut(member("review_note"), 500)},
                                  {"status", member("status")},
                                  {"title", member("title")}});
        }
        expert["insights"] = std::move(listed);
        expert["insights_omitted"] = eligible > catalog_insights ? eligible - catalog_insights : 0;
        catalog.push_back(std::move(expert));
    }
    return catalog;
}

}  // namespace qalo
