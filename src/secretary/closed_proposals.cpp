/*
 * Decides whether a proposal from the model repeats something already closed. The checks run in
 * order and the first match answers true: the related proposal, then the record to be updated,
 * then the titles of closed proposals. Titles are compared in a normalized form, and for proposals
 * without a work a title counts only when the scopes of both also meet.
 */
#include "secretary/closed_proposals.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "db/connection.hpp"
#include "secretary/json_values.hpp"
#include "secretary/proposals.hpp"
#include "secretary/scopes.hpp"
#include "util/utf8.hpp"

namespace qalo {

// Walks the UTF-8 text one code point at a time and copies the original bytes of those kept. "Fix:
// Login #2" and "fix login 2" both become "fixlogin2".
std::string normalized_proposal_title(std::string_view title) {
    std::string kept;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(title.data());
    const auto length = static_cast<std::int32_t>(title.size());
    for (std::int32_t offset = 0; offset < length;) {
        const std::int32_t start = offset;
        UChar32 c = 0;
        U8_NEXT(bytes, offset, length, c);
        // U8_NEXT gives a negative value for ill-formed bytes and has already moved the offset on,
        // so they are dropped and the loop still ends.
        if (c < 0) continue;
        // The numeric type covers more than decimal digits: a character such as "½" is kept as
        // well.
        if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE) {
            kept.append(title.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
        }
    }
    return lowercase(kept);
}

bool check_against_closed_proposals(Connection& c, const ModelProposal& p) {
    if (p.related_proposal_id) {
        // IS rather than = lets a proposal without a work match a related one without a work,
        // since NULL = NULL is not true in SQL.
        const auto alive = c.query_int(
            "SELECT EXISTS(SELECT 1 FROM ai_proposals WHERE id=?1 AND status IN ('pending','confirmed') AND work_id IS "
            "?2)",
            *p.related_proposal_id, p.work_id);
        if (alive.value_or(0) == 0) return true;
    }
    // An update of a work skips these record checks and is judged by its title below.
    if (p.target_id && p.operation == "update" && p.kind != "work") {
        if (c.query_int("SELECT EXISTS(SELECT 1 FROM ai_proposal_outcomes o JOIN ai_proposals a ON a.id=o.proposal_id "
                        "WHERE o.kind=?1 AND o.target_id=?2 AND a.status IN ('resolved','deleted'))",
                        p.kind, *p.target_id)
                .value_or(0) == 1) {
            return true;
        }
        if (p.kind == "task" &&
            c.query_int("SELECT EXISTS(SELECT 1 FROM tasks WHERE id=?1 AND status='done')", *p.target_id).value_or(0)) {
            return true;
        }
        if (p.kind == "waiting" &&
            c.query_int("SELECT EXISTS(SELECT 1 FROM waiting_items WHERE id=?1 AND status='resolved')", *p.target_id)
                .value_or(0)) {
            return true;
        }
    }
    struct Closed {
        std::string title;
        std::int64_t id;
    };
    // Collected first, so the statement is finished before the loop runs its own scope queries.
    std::vector<Closed> closed;
    {
        Statement rows = c.query(
            "SELECT title,id FROM ai_proposals WHERE work_id IS ?1 AND status IN ('resolved','deleted')", p.work_id);
        while (rows.step()) closed.push_back({rows.get_text(0), rows.get_int(1)});
    }
    if (closed.empty()) return false;
    const Json refs = parse_json_or_null(p.source_refs_json);
    const ScopeSet scopes = proposal_round_scopes(c, p.kind, p.target_id, p.work_id, refs.is_array() ? refs : Json::array());
    const std::string title = normalized_proposal_title(p.title);
    for (const Closed& row : closed) {
        // With a work set, the query above has already kept to that work, so scopes are not
        // compared.
        if (!p.work_id) {
            Json item = Json::object();
            item["proposal_id"] = row.id;
            const ScopeSet theirs = source_item_round_scopes(c, item);
            const bool share = std::any_of(scopes.begin(), scopes.end(), [&](const std::string& s) { return theirs.contains(s); });
            // Two proposals that both have no scope count as sharing one; if one side alone is
            // empty, the row is passed over.
            if (!share && !(scopes.empty() && theirs.empty())) continue;
        }
        if (normalized_proposal_title(row.title) == title) return true;
    }
    return false;
}

}  // namespace qalo
