#include "search/global_search.hpp"

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "util/utf8.hpp"
#include "works/work_file_refs.hpp"

namespace qalo {
namespace {

constexpr std::int64_t leg_limit = 8;

Json to_json(const SearchFileHit& hit) {
    return Json{{"path", hit.path},
                {"label", hit.label ? Json(*hit.label) : Json(nullptr)},
                {"work_id", hit.work_id ? Json(*hit.work_id) : Json(nullptr)}};
}

template <typename T>
Json list_json(const std::vector<T>& items) {
    Json out = Json::array();
    for (const T& item : items) out.push_back(to_json(item));
    return out;
}

}  // namespace

Json to_json(const SearchResults& results) {
    return Json{{"works", list_json(results.works)},
                {"files", list_json(results.files)},
                {"tasks", list_json(results.tasks)},
                {"waiting", list_json(results.waiting)},
                {"calendar", list_json(results.calendar)},
                {"inbox", list_json(results.inbox)},
                {"resume_points", list_json(results.resume_points)},
                {"activity", list_json(results.activity)}};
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
    SearchResults out;
    out.works = search_works(connection, pattern, leg_limit);
    out.tasks = search_tasks(connection, pattern, leg_limit);
    out.waiting = search_waiting_items(connection, pattern, leg_limit);
    out.calendar = search_calendar_events(connection, pattern, leg_limit);
    out.inbox = search_inbox_items(connection, pattern, leg_limit);
    out.resume_points = search_resume_points(connection, pattern, leg_limit);
    out.activity = search_activity_events(connection, pattern, leg_limit);

    std::unordered_set<std::string> seen;
    for (const WorkFileRef& ref : search_work_file_refs(connection, pattern, leg_limit)) {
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
