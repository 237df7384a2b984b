#include "search/global_search.hpp"

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "search/text_index.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"
#include "works/work_file_refs.hpp"

namespace qalo {
namespace {

constexpr std::int64_t leg_limit = 8;

}  // namespace

// Outside the unnamed namespace so that json_array_of finds it by argument lookup.
static Json to_json(const SearchFileHit& hit) {
    return Json{{"path", hit.path},
                {"label", json_or_null(hit.label)},
                {"work_id", json_or_null(hit.work_id)}};
}

Json to_json(const SearchResults& results) {
    return Json{{"works", json_array_of(results.works)},
                {"files", json_array_of(results.files)},
                {"tasks", json_array_of(results.tasks)},
                {"waiting", json_array_of(results.waiting)},
                {"calendar", json_array_of(results.calendar)},
                {"inbox", json_array_of(results.inbox)},
                {"resume_points", json_array_of(results.resume_points)},
                {"activity", json_array_of(results.activity)}};
}

std::string like_contains_pattern(std::string_view query) {
    std::string out = "%";
    for (const char ch : query) {
        if (ch == '\\' || ch == '%' || ch == '_') out += '\\';
        out += ch;
    }
    out += '%';
    return out;
}

SearchResults global_search(Connection& connection, std::string_view query) {
    const std::string pattern = like_contains_pattern(query);
    // A text of one or two characters is looked up among each index's terms, a cursor
    // opened per term: a leg answered from its first rows never needs it.
    const bool short_text = char_count(query) < 3;
    const auto rows = [&](std::string_view index) {
        if (!short_text) return IndexMatch(substring_index_match(connection, index, query));
        return IndexMatch([&connection, index, query] { return substring_index_match(connection, index, query); });
    };
    SearchResults out;
    out.works = search_works(connection, pattern, leg_limit, rows("works_search"));
    out.tasks = search_tasks(connection, pattern, leg_limit, rows("tasks_search"));
    out.waiting = search_waiting_items(connection, pattern, leg_limit, rows("waiting_items_search"));
    out.calendar = search_calendar_events(connection, pattern, leg_limit, rows("calendar_events_search"));
    out.inbox = search_inbox_items(connection, pattern, leg_limit, rows("inbox_items_search"));
    out.resume_points = search_resume_points(connection, pattern, leg_limit, rows("resume_points_search").text());
    out.activity = search_activity_events(connection, pattern, leg_limit, rows("activity_text_search"));

    std::unordered_set<std::string> seen;
    const IndexMatch refs = rows("work_file_refs_search");
    for (const WorkFileRef& ref : search_work_file_refs(connection, pattern, leg_limit, refs.text())) {
        if (seen.insert(ref.path).second) out.files.push_back({ref.path, ref.label, ref.work_id});
    }
    // LIKE folds ASCII case only; a path named by an event counts when it holds the
    // query in full Unicode lower case.
    const std::string lowered_query = lowercase(query);
    for (const ActivityEvent& event : out.activity) {
        if (!event.path || lowercase(*event.path).find(lowered_query) == std::string::npos) continue;
        if (seen.insert(*event.path).second) out.files.push_back({*event.path, std::nullopt, event.work_id});
    }
    return out;
}

}  // namespace qalo
