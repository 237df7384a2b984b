#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "works/works.hpp"

namespace qalo {

class Connection;

// The clinical link of one task, waiting item, calendar event or inbox item to a
// clinical-research work. A cleared link keeps its row with no clinical work.
struct ProjectRelation {
    std::int64_t id = 0;
    std::string entity_kind;
    std::int64_t entity_id = 0;
    std::optional<std::int64_t> clinical_work_id;
    std::int64_t revision = 1;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

Json to_json(const ProjectRelation& relation);

// "task" → tasks, "waiting" → waiting_items, "calendar" → calendar_events,
// "inbox" → inbox_items; none for any other kind.
std::optional<std::string_view> relation_entity_table(std::string_view kind);

// Sets a work's category ("clinical", "non_clinical" or none) against its revision.
// Opens its own BEGIN IMMEDIATE transaction unless the connection is inside one.
Work set_work_category(Connection& connection, std::int64_t work_id, const std::optional<std::string>& category,
                       std::int64_t expected_revision);
// Insert and category in one transaction: an invalid category leaves no work behind.
Work create_work_with_category(Connection& connection, std::string_view title, std::string_view status,
                               const std::optional<std::string>& category);

// Refusals as DbError (migration / not_found); runs in the caller's transaction.
void validate_clinical_link(Connection& connection, std::string_view kind, std::int64_t entity_id,
                            std::optional<std::int64_t> clinical_work_id);

std::optional<ProjectRelation> get_project_relation(Connection& connection, std::string_view kind,
                                                    std::int64_t entity_id);
// The relations whose clinical work is the work, most recently updated first.
std::vector<ProjectRelation> query_project_relations_for_work(Connection& connection, std::int64_t work_id);
std::vector<ProjectRelation> query_all_project_relations(Connection& connection);
// Relations with a clinical work whose item belongs to this work.
std::int64_t count_clinically_linked_items_of_work(Connection& connection, std::int64_t work_id);

// Sets or clears an item's clinical link; `expected_revision` is 0 when the item
// has no relation row. Opens its own transaction unless inside one.
std::optional<ProjectRelation> upsert_clinical_link(Connection& connection, std::string_view kind,
                                                    std::int64_t entity_id,
                                                    std::optional<std::int64_t> clinical_work_id,
                                                    std::int64_t expected_revision);

// Passes a converted inbox item's study link on to the new task, waiting item or
// calendar event, inside the conversion's transaction.
void carry_inbox_clinical_link(Connection& connection, std::int64_t inbox_id, std::string_view new_kind,
                               std::int64_t new_id);

}  // namespace qalo
