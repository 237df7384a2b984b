// The project page's one read: the work and everything shown with it.
#include "works/work_detail.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "activity/events.hpp"
#include "db/connection.hpp"
#include "works/project_relations.hpp"
#include "works/work_file_refs.hpp"
#include "works/works.hpp"

namespace qalo {
namespace {

// The item tables are read here with their own statements; the JSON keys are the
// column names in table order, null for NULL.
enum class Col { Int, Text, Bool };
// Holds no column number: an entry's place in ItemShape::columns is the result column it is read
// from.
struct Column {
    const char* name;
    Col kind;
};

// The select text and the column list have to change together, because item_from_row pairs them by
// position: entry 3 of the list is filled from result column 3. The text ends in a space so that a
// WHERE clause can be appended directly.
struct ItemShape {
    std::string_view select;  // the columns below, FROM the table
    std::vector<Column> columns;
};

const ItemShape resume_shape{
    "SELECT id, work_id, current_state, next_step, remember, source, created_at FROM resume_points ",
    {{"id", Col::Int}, {"work_id", Col::Int}, {"current_state", Col::Text}, {"next_step", Col::Text},
     {"remember", Col::Text}, {"source", Col::Text}, {"created_at", Col::Int}}};

const ItemShape task_shape{
    "SELECT id, work_id, title, status, priority, due_at, scheduled_start, scheduled_end, notes, created_at, "
    "updated_at, completed_at FROM tasks ",
    {{"id", Col::Int}, {"work_id", Col::Int}, {"title", Col::Text}, {"status", Col::Text}, {"priority", Col::Text},
     {"due_at", Col::Int}, {"scheduled_start", Col::Int}, {"scheduled_end", Col::Int}, {"notes", Col::Text},
     {"created_at", Col::Int}, {"updated_at", Col::Int}, {"completed_at", Col::Int}}};

const ItemShape waiting_shape{
    "SELECT id, work_id, title, waiting_for, started_at, follow_up_at, status, notes, created_at, updated_at, "
    "resolved_at FROM waiting_items ",
    {{"id", Col::Int}, {"work_id", Col::Int}, {"title", Col::Text}, {"waiting_for", Col::Text},
     {"started_at", Col::Int}, {"follow_up_at", Col::Int}, {"status", Col::Text}, {"notes", Col::Text},
     {"created_at", Col::Int}, {"updated_at", Col::Int}, {"resolved_at", Col::Int}}};

// all_day is the one Bool among these shapes; its integer reaches the page as true or false.
const ItemShape calendar_shape{
    "SELECT id, work_id, title, start_at, end_at, all_day, location, notes, kind, created_at, updated_at FROM "
    "calendar_events ",
    {{"id", Col::Int}, {"work_id", Col::Int}, {"title", Col::Text}, {"start_at", Col::Int}, {"end_at", Col::Int},
     {"all_day", Col::Bool}, {"location", Col::Text}, {"notes", Col::Text}, {"kind", Col::Text},
     {"created_at", Col::Int}, {"updated_at", Col::Int}}};

// There is no work_id here, so the "WHERE work_id" clauses used with the other shapes cannot be
// applied. Inbox rows are fetched by id through the project's relations instead.
const ItemShape inbox_shape{
    "SELECT id, content, created_at, processed_at, converted_to_type, converted_to_id FROM inbox_items ",
    {{"id", Col::Int}, {"content", Col::Text}, {"created_at", Col::Int}, {"processed_at", Col::Int},
     {"converted_to_type", Col::Text}, {"converted_to_id", Col::Int}}};

Json item_from_row(const ItemShape& shape, const Statement& row) {
    Json item = Json::object();
    for (int i = 0; i < static_cast<int>(shape.columns.size()); ++i) {
        const Column& column = shape.columns[i];
        // Tested before the kind, so that an unset due_at becomes null instead of a number and the
        // key is still present in the object.
        if (row.is_null(i)) {
            item[column.name] = nullptr;
            continue;
        }
        switch (column.kind) {
            case Col::Int: item[column.name] = row.get_int(i); break;
            case Col::Text: item[column.name] = row.get_text(i); break;
            case Col::Bool: item[column.name] = row.get_int(i) != 0; break;
        }
    }
    return item;
}

// The rest is appended to the select text as it stands, so it must be fixed SQL; the only value
// goes in as the bound ?1.
Json read_items(Connection& connection, const ItemShape& shape, std::string_view rest, std::int64_t parameter) {
    Statement statement = connection.query(std::string(shape.select) + std::string(rest), parameter);
    Json items = Json::array();
    while (statement.step()) items.push_back(item_from_row(shape, statement));
    return items;
}

std::optional<Json> read_item(Connection& connection, const ItemShape& shape, std::int64_t id) {
    Statement statement = connection.query(std::string(shape.select) + "WHERE id = ?1", id);
    if (!statement.step()) return std::nullopt;
    return item_from_row(shape, statement);
}

// Appends a linked item unless the work's own list already holds it.
void append_linked(Connection& connection, const ItemShape& shape, std::int64_t id, Json& list,
                   std::set<std::int64_t>& present) {
    // The lookup comes before the read, so an item already listed costs no statement.
    if (present.count(id) != 0) return;
    // A relation whose item has no row adds nothing to the list, and its id is not recorded
    // either.
    if (auto item = read_item(connection, shape, id)) {
        list.push_back(std::move(*item));
        // Recorded at once, so that later relations to the same item are skipped too. With 4 and 7
        // listed, relations to 7, 9 and 9 append only 9, once.
        present.insert(id);
    }
}

// Every element needs an integer "id", as the shapes select it; a null there would make get throw.
std::set<std::int64_t> ids_of(const Json& list) {
    std::set<std::int64_t> ids;
    for (const Json& item : list) ids.insert(item["id"].get<std::int64_t>());
    return ids;
}

}  // namespace

// Reads the work first and throws NotFound before any other statement, so an existing work with
// nothing attached gives empty lists, not an error.
Json get_work_detail(Connection& connection, std::int64_t id) {
    const auto work = get_work(connection, id);
    if (!work) throw DbError::not_found("work");

    // Uses the same order as the history below, so the latest point is also the history's first
    // entry; the two have to be changed together.
    Json latest = read_items(connection, resume_shape, "WHERE work_id = ?1 ORDER BY created_at DESC, id DESC LIMIT 1", id);
    Json history = read_items(connection, resume_shape, "WHERE work_id = ?1 ORDER BY created_at DESC, id DESC", id);
    Json files = Json::array();
    for (const WorkFileRef& ref : query_work_file_refs(connection, id)) files.push_back(to_json(ref));
    // "due_at IS NULL" sorts as 0 or 1, which puts undated tasks last: due times 200, NULL and 100
    // come out as 100, 200, NULL. The id settles equal dates.
    Json tasks = read_items(connection, task_shape, "WHERE work_id = ?1 ORDER BY due_at IS NULL, due_at, id", id);
    // The comparison with 'resolved' is 0 or 1 as well, so open items come first, and within both
    // groups those without a follow-up time come last.
    Json waiting = read_items(connection, waiting_shape,
                              "WHERE work_id = ?1 ORDER BY (status = 'resolved'), follow_up_at IS NULL, follow_up_at, id",
                              id);
    Json calendar = read_items(connection, calendar_shape, "WHERE work_id = ?1 ORDER BY start_at, id", id);

    const std::vector<ProjectRelation> relations = query_project_relations_for_work(connection, id);
    // Filled from the work's own lists before the relations are followed; append_linked keeps each
    // set in step with its list.
    std::set<std::int64_t> task_ids = ids_of(tasks), waiting_ids = ids_of(waiting), calendar_ids = ids_of(calendar);
    Json clinical_links = Json::array();
    Json linked_inbox = Json::array();
    // Linked items go to the end of their list in relation order and are not sorted into it, so a
    // linked task due earlier still stands after the work's own tasks.
    for (const ProjectRelation& relation : relations) {
        // Added whatever the entity kind and whether or not its item is found, so this list can
        // name items that appear in no other list.
        clinical_links.push_back(to_json(relation));
        if (relation.entity_kind == "task") {
            append_linked(connection, task_shape, relation.entity_id, tasks, task_ids);
        } else if (relation.entity_kind == "waiting") {
            append_linked(connection, waiting_shape, relation.entity_id, waiting, waiting_ids);
        } else if (relation.entity_kind == "calendar") {
            append_linked(connection, calendar_shape, relation.entity_id, calendar, calendar_ids);
        } else if (relation.entity_kind == "inbox") {
            auto item = read_item(connection, inbox_shape, relation.entity_id);
            // Only inbox items not yet processed are shown; a relation to a missing one is passed
            // over.
            if (item && (*item)["processed_at"].is_null()) linked_inbox.push_back(std::move(*item));
        }
    }

    ActivityQuery query;
    query.work_id = id;
    // Caps the activity part of the page, while the history and item lists above have no limit.
    query.limit = 30;
    Json recent = Json::array();
    for (const ActivityEvent& event : query_activity_events(connection, query)) recent.push_back(to_json(event));

    return Json{{"work", to_json(*work)},
                {"latest_resume", latest.empty() ? Json(nullptr) : latest[0]},
                {"resume_history", std::move(history)},
                {"files", std::move(files)},
                {"tasks", std::move(tasks)},
                {"waiting", std::move(waiting)},
                {"calendar", std::move(calendar)},
                {"recent_activity", std::move(recent)},
                {"clinical_links", std::move(clinical_links)},
                {"linked_inbox", std::move(linked_inbox)}};
}

}  // namespace qalo
