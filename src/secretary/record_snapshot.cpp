/*
 * Reads one row of a known kind as JSON and derives a token from its content, so that a caller can
 * tell whether the record has changed. The row is first completed with kind-specific members, then
 * hashed, which makes the token cover those additions too.
 */
#include "secretary/record_snapshot.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/json_rows.hpp"
#include "secretary/json_values.hpp"
#include "util/hash.hpp"
#include "util/json_text.hpp"
#include "works/resume_points.hpp"

namespace qalo {
namespace {

struct SnapshotKind {
    std::string_view kind;
    std::string_view table;
};

// "resume" and "resume_point" read the same table, but the kind is part of the hash, so their
// tokens for one row differ.
constexpr SnapshotKind snapshot_kinds[] = {
    {"work", "works"},           {"task", "tasks"},
    {"waiting", "waiting_items"}, {"calendar", "calendar_events"},
    {"resume", "resume_points"}, {"resume_point", "resume_points"},
    {"inbox", "inbox_items"},    {"kol_note", "kol_notes"},
    {"kol_insight", "kol_insights"},
};

}  // namespace

std::optional<Json> snapshot_entity_json(Connection& connection, std::string_view kind, std::int64_t id) {
    const SnapshotKind* found = nullptr;
    for (const SnapshotKind& entry : snapshot_kinds) {
        if (entry.kind == kind) found = &entry;
    }
    if (found == nullptr) return std::nullopt;
    // A table name cannot be bound as a parameter; it comes from the fixed list above, while the
    // id is bound.
    std::vector<Json> rows =
        query_json_rows(connection, fmt::format("SELECT * FROM {} WHERE id=?1", found->table), {id});
    if (rows.empty()) return std::nullopt;
    Json record = std::move(rows.front());
    if (kind == "calendar") {
        // SQLite has no boolean type, so the stored number becomes true for 1 and false for
        // anything else.
        record["all_day"] = json_int64(record["all_day"]) == std::optional<std::int64_t>(1);
    } else if (kind == "work") {
        // With these members in the record, a new resume point changes the token of the work even
        // if its own row stays the same.
        if (const auto point = get_latest_resume_point(connection, id)) {
            record["current_state"] = point->current_state;
            record["next_step"] = point->next_step;
            record["remember"] = point->remember;
        }
    } else if (kind == "kol_insight") {
        const Json categories = record["categories_json"].is_string()
                                    ? parse_json_or_null(record["categories_json"].get<std::string>())
                                    : parse_json_or_null("[]");
        // Text that is missing or does not parse gives an empty array; `categories_json` itself
        // remains in the record.
        record["categories"] = categories.is_null() ? Json::array() : categories;
    }
    // Hashes the canonical text, so equal content gives an equal token.
    const std::string token = sha256_hex(fmt::format("{}:{}:{}", kind, id, canonical_json_text(record)));
    Json out = Json::object();
    out["record"] = with_sorted_keys(record);
    out["token"] = token;
    return out;
}

}  // namespace qalo
