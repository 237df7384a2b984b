/*
 * Gathers user statements from three database queries as JSON objects, attaches scopes to them and
 * hands out a bounded selection. Reading and selecting are separate steps: the selection leaves
 * the read list untouched and copies what it takes, so one list can serve several filters. The
 * order set by the reader carries into the queues and so decides which statements survive the cap.
 */
#include "analysis/directions.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

constexpr std::size_t user_text_chars = 1200;

// Keeps the key with a JSON null when the column is null, so objects of one type have the same
// keys.
template <typename T>
Json opt(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// A missing text becomes an empty string, not null. Length is counted in characters, not bytes:
// 1,300 characters keep the first 1,200 and set the flag, exactly 1,200 leave it false.
void put_user_text(Json& direction, const std::optional<std::string>& text) {
    const std::string whole = text.value_or("");
    direction["content"] = std::string(take_chars(whole, user_text_chars));
    direction["content_truncated"] = char_count(whole) > user_text_chars;
}

std::vector<Json> read_directions(Connection& connection) {
    std::vector<Json> captures, others;
    {
        Statement row = connection.prepare(
            "SELECT c.inbox_id,c.work_id,c.entity_kind,c.entity_id,i.content,i.created_at,i.processed_at FROM "
            "capture_context c JOIN inbox_items i ON i.id=c.inbox_id ORDER BY c.inbox_id DESC");
        while (row.step()) {
            Json d{{"type", "user_capture"},
                   {"inbox_id", row.get_int(0)},
                   {"work_id", opt(row.get_opt_int(1))},
                   {"entity_kind", opt(row.get_opt_text(2))},
                   {"entity_id", opt(row.get_opt_int(3))}};
            put_user_text(d, row.get_opt_text(4));
            d["created_at"] = row.get_int(5);
            d["processed"] = !row.is_null(6);
            captures.push_back(std::move(d));
        }
    }
    {
        Statement row = connection.prepare(
            "SELECT d.id,p.work_id,p.title,d.reason_code,d.note,d.created_at,p.id FROM review_decisions d JOIN "
            "ai_proposals p ON p.id=d.proposal_id ORDER BY d.id DESC");
        while (row.step()) {
            Json d{{"type", "review_correction"},  {"decision_id", row.get_int(0)},
                   {"proposal_id", row.get_int(6)}, {"work_id", opt(row.get_opt_int(1))},
                   {"proposal_title", row.get_text(2)}, {"reason_code", row.get_text(3)}};
            put_user_text(d, row.get_opt_text(4));
            d["created_at"] = row.get_int(5);
            others.push_back(std::move(d));
        }
    }
    {
        // The left join keeps an insight whose expert has no project; its work_id is then null.
        Statement row = connection.prepare(
            "SELECT i.id,k.work_id,i.expert_id,i.title,i.status,i.review_note,i.updated_at,i.citations_json FROM "
            "kol_insights i LEFT JOIN kol_projects k ON k.expert_id=i.expert_id WHERE i.status IN "
            "('reviewed','revised','dismissed') ORDER BY i.updated_at DESC,i.id DESC");
        while (row.step()) {
            Json d{{"type", "expert_insight_review"}, {"insight_id", row.get_int(0)},
                   {"work_id", opt(row.get_opt_int(1))},  {"expert_id", opt(row.get_opt_int(2))},
                   {"insight_title", row.get_text(3)},    {"status", row.get_text(4)}};
            put_user_text(d, row.get_opt_text(5));
            d["created_at"] = row.get_int(6);
            d["citations_json"] = opt(row.get_opt_text(7));
            others.push_back(std::move(d));
        }
    }
    // Decisions and assessments ahead of captures, each group in its reading order.
    others.insert(others.end(), std::make_move_iterator(captures.begin()), std::make_move_iterator(captures.end()));
    return others;
}

}  // namespace

std::vector<ScopedDirection> read_user_directions(Connection& connection) {
    std::vector<ScopedDirection> out;
    for (Json& direction : read_directions(connection)) {
        // The scopes are worked out before the direction is moved into the list; afterwards the
        // object would be emptied.
        ScopeSet scopes = source_item_round_scopes(connection, direction);
        out.push_back({std::move(direction), std::move(scopes)});
    }
    return out;
}

UserDirections collect_user_directions(Connection& connection, const std::optional<ScopeSet>& filter) {
    return take_user_directions(read_user_directions(connection), filter);
}

UserDirections take_user_directions(const std::vector<ScopedDirection>& read, const std::optional<ScopeSet>& filter) {
    const auto kept = [&](const std::string& scope) { return !filter || filter->contains(scope); };
    // Queued by reference: only the directions taken are copied.
    std::map<std::string_view, std::deque<const ScopedDirection*>> queues;
    std::size_t queued = 0;
    for (const ScopedDirection& entry : read) {
        // A direction without a scope that passes the filter is left out here and does not count
        // as omitted.
        const auto first = std::find_if(entry.scopes.begin(), entry.scopes.end(), kept);
        if (first == entry.scopes.end()) continue;
        // A direction enters one queue even when several of its scopes pass, so it cannot be taken
        // twice. Keys and pointers refer into `read`, which must stay unchanged while the queues
        // live.
        queues[*first].push_back(&entry);
        ++queued;
    }
    UserDirections out;
    bool moved = true;
    // A round takes the front of each non-empty queue in key order: with a1, a2, a3 under one
    // scope and b1 under the next, the result is a1, b1, a2, a3. A round that takes nothing ends
    // the loop.
    while (moved && out.items.size() < max_user_directions) {
        moved = false;
        for (auto& [scope, queue] : queues) {
            if (queue.empty()) continue;
            const ScopedDirection& entry = *queue.front();
            queue.pop_front();
            std::vector<std::string> scopes;
            // The copy lists every scope that passes the filter, not just the one it was queued
            // under.
            std::copy_if(entry.scopes.begin(), entry.scopes.end(), std::back_inserter(scopes), kept);
            Json direction = entry.direction;
            direction["scopes"] = Json(std::move(scopes));
            out.items.push_back(std::move(direction));
            moved = true;
            // The cap can fall in the middle of a round; the scopes later in key order then get
            // nothing from it.
            if (out.items.size() >= max_user_directions) break;
        }
    }
    // With 300 queued and 280 taken this gives 20.
    out.omitted = static_cast<std::uint32_t>(queued - out.items.size());
    return out;
}

}  // namespace qalo
