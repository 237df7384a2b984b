/*
 * Keeps a table of deleted source ids and carries each deletion into stored evidence. A deletion
 * first puts the ids into canonical form and records them, then rewrites the packs of the fixed
 * owners, then the report evidence, and repeats the whole pass with the reports that were hit. The
 * query functions work from that table, and the pack check also reads the "deleted" mark left in
 * the JSON. Both sides have to use the same canonical form, or an alias such as "task_open:12"
 * would miss the recorded "task:12".
 */
#include "knowledge/deleted_sources.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/json_rows.hpp"
#include "util/coded_error.hpp"
#include "util/time.hpp"

namespace qalo {
namespace {

constexpr std::string_view deleted_note = "部分来源已删除，历史内容仅供回顾，不能继续作为分析依据。";

// Missing and non-string members both read as empty text, so the marking loops can compare stored
// JSON without throwing on odd shapes.
std::string text_member(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Marks the pack's sources whose ids are deleted; true when the pack changed.
bool mark_pack(Json& pack, const std::set<std::string>& deleted) {
    if (!pack.is_object()) return false;
    const auto sources = pack.find("sources");
    if (sources == pack.end() || !sources->is_array()) return false;
    bool changed = false;
    for (Json& source : *sources) {
        if (!source.is_object() || deleted.count(canonical_source_id(text_member(source, "id"))) == 0) continue;
        // A source already marked and emptied is no change. Without this test, running the same
        // deletion again would rewrite the pack and append the note a second time.
        if (text_member(source, "trust") == "deleted" && text_member(source, "text").empty()) continue;
        source["trust"] = "deleted";
        source["text"] = "";
        changed = true;
    }
    // One note is added per changing pass, however many sources it marked. A notes member that is
    // absent or not an array is replaced by a fresh array first.
    if (changed) {
        Json& notes = pack["notes"];
        if (!notes.is_array()) notes = Json::array();
        notes.push_back(deleted_note);
    }
    return changed;
}

// The stored packs the cascade rewrites. Its statements are fixed texts: no table
// name is ever spliced into SQL.
struct EvidenceOwner {
    std::string_view kind;
    std::string_view table;
    std::string_view select_sql;
    // Binds the pack text as ?1 and the row id as ?2, while state_sql binds the time as ?1 and the
    // id as ?2. mark_packs relies on this order for every owner.
    std::string_view update_sql;
    std::string_view state_sql;  // what a deleted source does to the owner's state
};

// The status condition sits inside the state statements, so a finished turn or a decided draft
// gets its pack marked but keeps its status. A new entry here is picked up by both the cascade and
// the table lookup.
constexpr EvidenceOwner evidence_owners[] = {
    {"qa_turn", "qa_turns", "SELECT id,evidence_json,status FROM qa_turns WHERE evidence_json IS NOT NULL",
     "UPDATE qa_turns SET evidence_json=?1 WHERE id=?2",
     "UPDATE qa_turns SET status='failed',error='分析来源已删除，请重新提问',finished_at=?1 WHERE id=?2 AND "
     "status IN ('pending','running')"},
    {"kol_draft", "kol_drafts", "SELECT id,evidence_json,status FROM kol_drafts WHERE evidence_json IS NOT NULL",
     "UPDATE kol_drafts SET evidence_json=?1 WHERE id=?2",
     "UPDATE kol_drafts SET status='rejected',revision=revision+1,decided_at=?1 WHERE id=?2 AND status='pending'"},
};

// The result refers to the static array, so it and the views inside it stay valid for the life of
// the program.
const EvidenceOwner& evidence_owner(std::string_view kind) {
    for (const EvidenceOwner& owner : evidence_owners) {
        if (owner.kind == kind) return owner;
    }
    throw Refusal("knowledge.evidence_owner_invalid", "证据归属无效");
}

void mark_packs(Connection& connection, std::string_view kind, const std::set<std::string>& deleted, std::int64_t now) {
    const EvidenceOwner& owner = evidence_owner(kind);
    const auto rows = query_json_rows(connection, owner.select_sql);
    for (const Json& row : rows) {
        const Json& text = row["evidence_json"];
        if (!text.is_string()) continue;
        Json pack = Json::parse(text.get<std::string>(), nullptr, false);
        // Text that does not parse yields a discarded value instead of an exception and is left as
        // stored. An unchanged pack is skipped too, so an owner's state is touched only when its
        // evidence really lost a source.
        if (pack.is_discarded() || !mark_pack(pack, deleted)) continue;
        const std::int64_t id = row["id"].get<std::int64_t>();
        connection.execute(owner.update_sql, pack.dump(), id);
        connection.execute(owner.state_sql, now, id);
    }
}

// Gives 0 for an id that is missing, not an integer or too large for a signed 64-bit value. For
// example, 9223372036854775808 is held as unsigned and is caught before the conversion could turn
// it negative.
std::int64_t entity_id_of(const Json& source) {
    const auto found = source.find("entity_id");
    if (found == source.end() || !found->is_number_integer()) return 0;
    if (found->is_number_unsigned() && found->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    return found->get<std::int64_t>();
}

// Marks report evidence; answers the ids of the reports that lost a source.
std::vector<std::string> mark_reports(Connection& connection, const std::set<std::string>& deleted) {
    std::vector<std::string> lost;
    const auto rows = query_json_rows(connection, "SELECT id,evidence_json FROM reports WHERE evidence_json IS NOT NULL");
    for (const Json& row : rows) {
        const Json& text = row["evidence_json"];
        if (!text.is_string()) continue;
        Json evidence = Json::parse(text.get<std::string>(), nullptr, false);
        if (evidence.is_discarded() || !evidence.is_object()) continue;
        const auto sources = evidence.find("sources");
        if (sources == evidence.end() || !sources->is_array()) continue;
        bool changed = false;
        for (Json& source : *sources) {
            if (!source.is_object()) continue;
            // Report sources are matched by type and entity id, not by an id member: source_type
            // "weekly_report" with entity_id 7 gives "weekly_report:7", which becomes "report:7"
            // in canonical form.
            const std::string key = fmt::format("{}:{}", text_member(source, "source_type"), entity_id_of(source));
            // Skipping sources already marked is also what ends the recursion in
            // mark_knowledge_sources_deleted, since a report is returned only when a source was
            // newly marked.
            if (deleted.count(canonical_source_id(key)) == 0 || text_member(source, "trust") == "deleted") continue;
            source["trust"] = "deleted";
            Json& location = source["location"];
            // A location that is not an object cannot say anything more than this.
            if (!location.is_object()) location = Json::object();
            location["available"] = false;
            changed = true;
        }
        if (!changed) continue;
        const std::int64_t id = row["id"].get<std::int64_t>();
        lost.push_back(fmt::format("report:{}", id));
        connection.execute("UPDATE reports SET evidence_json=?1 WHERE id=?2", evidence.dump(), id);
    }
    return lost;
}

}  // namespace

std::string canonical_source_id(std::string_view id) {
    struct Alias {
        std::string_view from, to;
    };
    // The prefix has to match a whole alias. No target is itself an alias, so applying the
    // function twice gives the same result as once: "resume_point:4" becomes "resume:4" and stays
    // so.
    static constexpr Alias aliases[] = {{"kol_expert", "expert"}, {"weekly_report", "report"},
                                        {"progress", "resume"},   {"resume_point", "resume"},
                                        {"task_open", "task"},    {"task_completed", "task"}};
    const std::size_t colon = id.find(':');
    if (colon == std::string_view::npos) return std::string(id);
    const std::string_view kind = id.substr(0, colon);
    for (const Alias& alias : aliases) {
        if (kind == alias.from) return std::string(alias.to) + std::string(id.substr(colon));
    }
    return std::string(id);
}

// Deletion spreads through reports. If "task:12" is deleted and report 7 used it, report 7 is
// returned as "report:7" and the next call marks whatever used that report. The empty list stops
// the chain. Reports that cite each other also come to an end, because each further round needs at
// least one source that was not yet marked.
void mark_knowledge_sources_deleted(Connection& connection, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    const std::int64_t now = unix_now();
    std::set<std::string> deleted;
    // All ids are gathered before any marking, so a pack that loses several of them is rewritten
    // once in this round.
    for (const std::string& id : ids) {
        const std::string canonical = canonical_source_id(id);
        connection.execute("INSERT OR IGNORE INTO knowledge_deleted_sources VALUES(?1,?2)", canonical, now);
        deleted.insert(canonical);
    }
    for (const EvidenceOwner& owner : evidence_owners) mark_packs(connection, owner.kind, deleted, now);
    const std::vector<std::string> reports = mark_reports(connection, deleted);
    mark_knowledge_sources_deleted(connection, reports);
}

std::string_view evidence_owner_table(std::string_view kind) { return evidence_owner(kind).table; }

bool is_knowledge_source_deleted(Connection& connection, std::string_view id) {
    return connection
               .query_int("SELECT EXISTS(SELECT 1 FROM knowledge_deleted_sources WHERE source_id=?1 OR source_id=?2)", id,
                          canonical_source_id(id))
               .value_or(0) != 0;
}

void ensure_sources_not_deleted(Connection& connection, const Json& pack) {
    const auto sources = pack.find("sources");
    if (sources == pack.end() || !sources->is_array()) return;
    for (const Json& source : *sources) {
        if (!source.is_object()) continue;
        // The mark is tested first, which spares a query for packs the cascade has already
        // rewritten. A pack without a sources array has nothing to refuse and passes.
        if (text_member(source, "trust") == "deleted" ||
            is_knowledge_source_deleted(connection, text_member(source, "id"))) {
            throw Refusal("knowledge.evidence_deleted", "分析依据已被删除，请根据当前资料重新分析");
        }
    }
}

bool citations_available(Connection& connection, const Json& row) noexcept {
    try {
        const auto member = row.find("citations_json");
        // A row without citation text is treated as having no citations and so counts as
        // available, while text that is present but is not a JSON array does not.
        const std::string text = member != row.end() && member->is_string() ? member->get<std::string>() : "[]";
        const Json citations = Json::parse(text, nullptr, false);
        if (!citations.is_array()) return false;
        for (const Json& citation : citations) {
            const std::string id = citation.is_object() ? text_member(citation, "source_id") : std::string();
            // The query asks for absence, so 1 means usable. A query without a value falls back to
            // 0 and counts as unavailable, the opposite default to is_knowledge_source_deleted.
            if (connection.query_int("SELECT NOT EXISTS(SELECT 1 FROM knowledge_deleted_sources WHERE source_id=?1)", id)
                    .value_or(0) == 0) {
                return false;
            }
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace qalo
