/*
 * Narrows a collected snapshot to the scopes of the given tickets, then adds what those scopes
 * already have behind them: earlier proposals, work digests and user directions. The ticket scopes
 * form one eligible set, against which facts, documents, references and expert items are tested by
 * work, by workspace or through a scope lookup in the database. Records whose scope cannot be
 * resolved are left out. The order of steps matters: old counters and references go before new
 * ones are written, and the hash is renewed last.
 */
#include "analysis/round_history.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analysis/collect.hpp"
#include "analysis/coverage.hpp"
#include "analysis/directions.hpp"
#include "cognition/digest.hpp"
#include "db/connection.hpp"
#include "kol/expert_evidence_list.hpp"
#include "secretary/json_values.hpp"
#include "secretary/scopes.hpp"
#include "util/utf8.hpp"
#include "workspace/workspace_store.hpp"

namespace qalo {
namespace {

// Counters that describe lists the restriction replaces or empties.
constexpr const char* stale_counters[] = {"cognition_scopes", "expert_context_at_least", "expert_note_text"};

bool scope_in(const ScopeSet& eligible, const std::optional<std::string>& scope) {
    return scope && eligible.contains(*scope);
}

// A failed lookup gives no scope, so one unresolvable record is left out instead of ending the
// run.
std::optional<std::string> lookup_scope(Connection& connection, std::string_view kind, std::int64_t id) {
    try {
        return entity_round_scope(connection, kind, id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A fact's own work decides without a database lookup, even when its entity could be looked up
// too. A fact with neither a work nor an entity cannot be placed and is dropped.
bool keep_fact(Connection& connection, const ScopeSet& eligible, const BriefFact& fact) {
    if (fact.work_id) return eligible.contains(scope_key("work:", *fact.work_id));
    if (fact.entity_id) return scope_in(eligible, lookup_scope(connection, fact.type, *fact.entity_id));
    return false;
}

// Zero removes the entry instead of storing it, because snapshot_is_complete takes any member of
// `truncated` as a cut.
void set_counter(CounterMap& counters, const std::string& name, std::size_t n) {
    if (n > 0) {
        counters[name] = static_cast<std::uint32_t>(n);
    } else {
        counters.erase(name);
    }
}

// A workspace is eligible through its own scope or through a single eligible work inside it, so
// its documents stay available to that work's ticket.
std::set<std::int64_t> eligible_workspaces(Connection& connection, const ScopeSet& eligible) {
    std::set<std::int64_t> out;
    for (const Workspace& workspace : query_workspaces(connection)) {
        if (eligible.contains(scope_key("workspace:", workspace.id))) {
            out.insert(workspace.id);
            continue;
        }
        for (const std::int64_t work : query_workspace_work_ids(connection, workspace.id)) {
            if (eligible.contains(scope_key("work:", work))) {
                out.insert(workspace.id);
                break;
            }
        }
    }
    return out;
}

// The newest 30 proposals of the scope that are still pending or confirmed. The stored payload is
// shortened to arrangement_chars characters.
std::vector<Json> open_opinions(Connection& connection, const std::string& scope) {
    std::vector<Json> out;
    Statement row = connection.query(
        "SELECT p.id,p.kind,p.title,p.status,p.payload_json FROM ai_proposals p JOIN secretary_proposal_scopes s ON "
        "s.proposal_id=p.id WHERE s.scope=?1 AND p.status IN ('pending','confirmed') ORDER BY p.id DESC LIMIT 30",
        scope);
    while (row.step()) {
        out.push_back(Json{{"id", row.get_int(0)},
                           {"kind", row.get_text(1)},
                           {"previous_arrangement", std::string(take_chars(row.get_text_view(4), arrangement_chars))},
                           {"status", row.get_text(3)},
                           {"title", row.get_text(2)}});
    }
    return out;
}

// The newest 200 finished proposals of the scope. The left join keeps a proposal that has no
// outcome row, with null as its kind and target.
std::vector<Json> closed_opinions(Connection& connection, const std::string& scope) {
    std::vector<Json> out;
    Statement row = connection.query(
        "SELECT p.id,p.title,p.status,o.kind,o.target_id FROM ai_proposals p JOIN secretary_proposal_scopes s ON "
        "s.proposal_id=p.id LEFT JOIN ai_proposal_outcomes o ON o.proposal_id=p.id WHERE s.scope=?1 AND p.status IN "
        "('resolved','deleted','completed','rejected') ORDER BY p.id DESC LIMIT 200",
        scope);
    while (row.step()) {
        out.push_back(Json{{"id", row.get_int(0)},
                           {"kind", json_or_null(row.get_opt_text(3))},
                           {"status", row.get_text(2)},
                           {"target_id", json_or_null(row.get_opt_int(4))},
                           {"title", row.get_text(1)}});
    }
    return out;
}

// The outcome kind a brief fact's record would carry.
std::string_view record_kind(std::string_view fact_type) {
    // Facts name open and completed tasks as two types, while outcomes are matched under the one
    // kind `task`; without this mapping a closed task would stay in the brief.
    if (fact_type == "task_open" || fact_type == "task_completed") return "task";
    return fact_type;
}

}  // namespace

// Removes items whose proposal outcome was resolved or deleted, so they are not put before the
// model again. Completed and rejected proposals do not count here, and the query covers all
// scopes, not just those of the tickets.
void drop_closed_items_from_context(Connection& connection, AnalysisSnapshot& snapshot) {
    std::set<std::pair<std::string, std::int64_t>> closed;
    Statement row = connection.prepare(
        "SELECT o.kind,o.target_id FROM ai_proposal_outcomes o JOIN ai_proposals p ON p.id=o.proposal_id WHERE "
        "p.status IN ('resolved','deleted')");
    while (row.step()) {
        // An outcome without a target names no record that could be removed.
        if (!row.is_null(1)) closed.emplace(row.get_text(0), row.get_int(1));
    }
    if (closed.empty()) return;
    const auto is_closed = [&](std::string_view kind, std::optional<std::int64_t> id) {
        return id && closed.contains({std::string(kind), *id});
    };
    for (const BriefList& list : brief_lists()) {
        std::erase_if(snapshot.brief.*list.list,
                      [&](const BriefFact& f) { return is_closed(record_kind(f.type), f.entity_id); });
    }
    std::erase_if(snapshot.expert_context, [&](const Json& item) {
        // Notes and insights are matched under separate kinds, so closing note 5 does not remove
        // insight 5.
        const bool insight = text_member(item, "source_type") == std::optional<std::string>("kol_insight");
        return is_closed(insight ? "kol_insight" : "kol_note", int64_member(item, "id"));
    });
}

// Takes the snapshot by value and returns the amended copy. `digests` and `read_directions` are
// optional: a caller that already has a digest pass or the directions can hand them in, otherwise
// both are obtained here.
AnalysisSnapshot attach_round_history(Connection& connection, AnalysisSnapshot s,
                                      const std::vector<RoundTicket>& tickets, CognitionPass* digests,
                                      const std::vector<ScopedDirection>* read_directions) {
    ScopeSet eligible;
    for (const RoundTicket& ticket : tickets) eligible.insert(ticket.scope);

    // Catalog entries of other works stay listed but lose their clinical context.
    for (Json& entry : s.project_catalog) {
        const auto id = int64_member(entry, "id");
        if (id && eligible.contains(scope_key("work:", *id))) continue;
        if (entry.is_object()) entry.erase("clinical_context");
    }

    const std::set<std::int64_t> workspaces = eligible_workspaces(connection, eligible);

    const auto keep = [&](const BriefFact& fact) { return keep_fact(connection, eligible, fact); };
    for (const BriefList& list : brief_lists()) std::erase_if(s.brief.*list.list, [&](const BriefFact& f) { return !keep(f); });
    // Whole-workbench cuts count only the facts this restriction would have kept, so
    // that a mature workbench does not look cut off for ever.
    for (auto& [counter, facts] : s.cut_facts) {
        // If 12 facts were cut and 3 of them are eligible, both counters become 3; if none is, the
        // counter disappears from both maps.
        std::erase_if(facts, [&](const BriefFact& f) { return !keep(f); });
        set_counter(s.brief.truncated, counter, facts.size());
        set_counter(s.truncated, counter, facts.size());
    }
    // Must come before the expert items are handled below, where these counters may be set again
    // for the new list.
    for (const char* counter : stale_counters) s.truncated.erase(counter);

    std::erase_if(s.documents, [&](const AnalysisDocument& d) { return !workspaces.contains(d.workspace_id); });

    std::erase_if(s.source_refs, [&](const AnalysisSourceRef& ref) {
        // A workspace id settles the matter before the entity is looked at; a reference with
        // neither cannot be placed and is dropped.
        if (ref.workspace_id) return !workspaces.contains(*ref.workspace_id);
        if (ref.entity_id) return !scope_in(eligible, lookup_scope(connection, ref.source_type, *ref.entity_id));
        return true;
    });

    // Must run before the ticket digests are added further down: they carry the form `work-5`,
    // which is not the `work:5` of a ticket scope, and would be dropped again.
    std::erase_if(s.project_cognition, [&](const Json& entry) {
        const auto scope = text_member(entry, "scope");
        return !scope_in(eligible, scope);
    });

    std::erase_if(s.capture_contexts, [&](const Json& entry) {
        const auto inbox = int64_member(entry, "inbox_id");
        if (!inbox) return true;
        try {
            return !eligible.contains(inbox_round_scope(connection, *inbox));
        } catch (const std::exception&) {
            return true;
        }
    });

    UserDirections directions = read_directions ? take_user_directions(*read_directions, eligible)
                                                : collect_user_directions(connection, eligible);
    s.user_directions = std::move(directions.items);
    if (directions.omitted > 0) s.truncated["user_directions"] = directions.omitted;

    // An item of a work belongs to that work's scope alone, so the statements filter by
    // the eligible works; the others are filed one by one.
    std::vector<std::int64_t> works;
    for (const std::string& scope : eligible) {
        const auto work = parse_scope_id(scope, "work:");
        // Only a scope spelled exactly as scope_key writes it is taken, the same form the other
        // eligibility tests look up.
        if (work && scope_key("work:", *work) == scope) works.push_back(*work);
    }
    ExpertEvidenceHead head = query_expert_evidence_head(
        connection, works,
        [&](const Json& item) {
            try {
                // An item may belong to several scopes, and one eligible scope is enough. An item
                // whose scopes cannot be determined is refused.
                const ScopeSet scopes = source_item_round_scopes(connection, item);
                return std::any_of(scopes.begin(), scopes.end(), [&](const std::string& x) { return eligible.contains(x); });
            } catch (const std::exception&) {
                return false;
            }
        },
        expert_context_cap);
    if (head.left_out > 0) s.truncated["expert_context"] = static_cast<std::uint32_t>(head.left_out);
    std::vector<Json> experts = std::move(head.items);
    // Old note references go first, so that the ones left belong to the expert items chosen here.
    std::erase_if(s.source_refs, [](const AnalysisSourceRef& ref) { return ref.source_type == "kol_note"; });
    for (Json& item : experts) {
        // The value 1 only marks that some text was cut; it does not count the items.
        if (cut_expert_content(item)) s.truncated["expert_note_text"] = 1;
        if (const auto ref = expert_note_ref(item)) s.source_refs.push_back(*ref);
    }
    s.expert_context = std::move(experts);

    Json& counts = s.source_counts;
    if (!counts.is_object()) counts = Json::object();
    // These sizes are taken after the scope restriction and before closed items are dropped.
    counts["works"] = s.brief.works.size();
    counts["tasks"] = s.brief.tasks_open.size() + s.brief.tasks_completed.size();
    counts["waiting"] = s.brief.waiting.size();
    counts["calendar"] = s.brief.calendar.size();
    counts["inbox"] = s.brief.inbox.size();
    counts["documents"] = s.documents.size();
    counts["eligible_scopes"] = Json(std::vector<std::string>(eligible.begin(), eligible.end()));

    std::optional<CognitionPass> own_digests;
    // `own_digests` is filled only when the caller passed no pass, and is declared outside the
    // loop so that the reference stays valid and one pass serves all tickets.
    CognitionPass& pass = digests ? *digests : own_digests.emplace(connection);
    for (const RoundTicket& ticket : tickets) {
        if (const auto work = parse_scope_id(ticket.scope, "work:")) {
            const CognitionEntry digest = pass.persist("work", *work);
            s.project_cognition.push_back(
                Json{{"entry", std::string(take_chars(digest.markdown, work_digest_chars))},
                     {"entry_truncated", char_count(digest.markdown) > work_digest_chars},
                     {"scope", fmt::format("work-{}", *work)},
                     {"version", digest.version}});
        }
        // Added for every ticket, whereas only work scopes get a digest.
        s.round_history.push_back(Json{{"closed_opinions", closed_opinions(connection, ticket.scope)},
                                       {"opinions", open_opinions(connection, ticket.scope)},
                                       {"scope", ticket.scope}});
    }

    for (const BriefList& list : brief_lists()) {
        s.brief.source_counts.*list.count = static_cast<std::uint32_t>((s.brief.*list.list).size());
    }
    drop_closed_items_from_context(connection, s);
    summarize_document_coverage(s);
    // Tickets in the snapshot also switch on the rule in check_against_snapshot that a new record
    // without a work must cite a source.
    s.round_tickets = tickets;
    // Runs last so that it is given the snapshot with all the changes above.
    rehash_amended_snapshot(s);
    return s;
}

}  // namespace qalo
