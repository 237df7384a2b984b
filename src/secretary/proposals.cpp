/*
 * Stores the proposals a model produced and reads them back for the lists. A new proposal is
 * identified twice: the dedupe key says what it is about, the input signature says which payload
 * and evidence it rests on. save_model_proposal uses both to decide between dropping it, returning
 * the pending one and inserting a new row. Reads share one column list and one row reader, so
 * their order must stay in step.
 */
#include "secretary/proposals.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "secretary/json_values.hpp"
#include "util/clock.hpp"
#include "util/hash.hpp"
#include "util/json_text.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

// Column positions are the indexes used in read_ai_proposal_row, so a new column means changing
// both. The outcome comes from subqueries, which leave a proposal without outcome in the result
// with two nulls. The trailing space separates the text from the filter appended to it.
constexpr std::string_view proposal_columns =
    "SELECT p.id,p.analysis_run_id,p.kind,p.suggested_kind,p.operation,p.target_id,p.work_id,p.suggested_work_id,"
    "p.workspace_id,p.dedupe_key,p.title,p.payload_json,p.reason,p.source_refs_json,p.confidence,p.user_edited,"
    "p.status,p.created_at,p.updated_at,p.decided_at,p.deferred_at,"
    "(SELECT o.kind FROM ai_proposal_outcomes o WHERE o.proposal_id=p.id),"
    "(SELECT o.target_id FROM ai_proposal_outcomes o WHERE o.proposal_id=p.id) FROM ai_proposals p ";

AiProposal read_ai_proposal_row(const Statement& row) {
    AiProposal p;
    p.id = row.get_int(0);
    p.analysis_run_id = row.get_opt_int(1);
    p.kind = row.get_text(2);
    p.suggested_kind = row.get_text(3);
    p.operation = row.get_text(4);
    p.target_id = row.get_opt_int(5);
    p.work_id = row.get_opt_int(6);
    p.suggested_work_id = row.get_opt_int(7);
    p.workspace_id = row.get_opt_int(8);
    p.dedupe_key = row.get_text(9);
    p.title = row.get_text(10);
    p.payload_json = row.get_text(11);
    p.reason = row.get_text(12);
    p.source_refs_json = row.get_text(13);
    if (!row.is_null(14)) {
        const double confidence = row.get_double(14);
        // JSON has no notation for infinity or NaN, so such a confidence is read as absent.
        if (std::isfinite(confidence)) p.confidence = confidence;
    }
    p.user_edited = row.get_int(15) != 0;
    p.status = row.get_text(16);
    p.created_at = row.get_int(17);
    p.updated_at = row.get_int(18);
    p.decided_at = row.get_opt_int(19);
    p.deferred_at = row.get_opt_int(20);
    p.applied_kind = row.get_opt_text(21);
    p.applied_id = row.get_opt_int(22);
    return p;
}

// The filter becomes part of the SQL text, so it must be a fixed string; values belong in `args`,
// which are bound as parameters.
template <typename... Args>
std::vector<AiProposal> read_proposals(Connection& connection, std::string_view filter, const Args&... args) {
    Statement statement = connection.query(fmt::format("{}{}", proposal_columns, filter), args...);
    std::vector<AiProposal> out;
    while (statement.step()) out.push_back(read_ai_proposal_row(statement));
    return out;
}

std::int64_t clamp_limit(std::uint64_t limit, std::uint64_t max) {
    // Clamped while still unsigned: a huge limit cast first could turn negative, and SQLite takes
    // a negative LIMIT as no limit. With a maximum of 500, 0 gives 1 and 9999 gives 500.
    return static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, max));
}

// Keeps the key in the object with a null value, so readers find the same set of members for every
// proposal.
template <typename T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json to_json(const AiProposal& p) {
    Json j = Json::object();
    j["id"] = p.id;
    j["analysis_run_id"] = or_null(p.analysis_run_id);
    j["kind"] = p.kind;
    j["suggested_kind"] = p.suggested_kind;
    j["operation"] = p.operation;
    j["target_id"] = or_null(p.target_id);
    j["work_id"] = or_null(p.work_id);
    j["suggested_work_id"] = or_null(p.suggested_work_id);
    j["workspace_id"] = or_null(p.workspace_id);
    j["dedupe_key"] = p.dedupe_key;
    j["title"] = p.title;
    // Passed on as text, like `source_refs_json` below, so a stored payload that does not parse
    // cannot make the conversion fail.
    j["payload_json"] = p.payload_json;
    j["reason"] = p.reason;
    j["source_refs_json"] = p.source_refs_json;
    j["confidence"] = or_null(p.confidence);
    j["user_edited"] = p.user_edited;
    j["status"] = p.status;
    j["created_at"] = p.created_at;
    j["updated_at"] = p.updated_at;
    j["decided_at"] = or_null(p.decided_at);
    j["deferred_at"] = or_null(p.deferred_at);
    j["applied_kind"] = or_null(p.applied_kind);
    j["applied_id"] = or_null(p.applied_id);
    return j;
}

std::string proposal_dedupe_key(const Json& payload, std::string_view kind, std::string_view operation,
                                std::optional<std::int64_t> target_id, std::string_view title,
                                std::optional<std::int64_t> work_id, std::optional<std::int64_t> workspace_id) {
    Json identity = Json::object();
    // Checked first because reading a missing key of a const object is undefined in nlohmann json.
    // A payload without the member and one with an explicit null get the same key.
    const bool has_expert = payload.is_object() && payload.contains("expert_id");
    identity["expert_id"] = has_expert ? payload["expert_id"] : Json(nullptr);
    identity["kind"] = kind;
    identity["operation"] = operation;
    identity["target_id"] = or_null(target_id);
    // Case and outer blanks do not count, so " Call Back" and "call back" share a key; any other
    // change to the title makes a new one.
    identity["title"] = lowercase(trim_white_space(title));
    identity["work_id"] = or_null(work_id);
    identity["workspace_id"] = or_null(workspace_id);
    return "ai:" + sha256_hex(canonical_json_text(identity));
}

std::string proposal_input_signature(std::string_view payload_json, std::string_view source_refs_json) {
    const Json payload = parse_json_or_null(payload_json);
    const Json refs = parse_json_or_null(source_refs_json);
    std::vector<std::string> ref_texts;
    // References that are not an array, or do not parse, count as none.
    if (refs.is_array()) {
        for (const Json& ref : refs) ref_texts.push_back(canonical_json_text(ref));
    }
    // Sorting the canonical texts makes the order irrelevant: references b, a and a, b both join
    // to "a|b". A repeated reference is kept and does change the digest.
    std::sort(ref_texts.begin(), ref_texts.end());
    std::string joined;
    for (std::size_t i = 0; i < ref_texts.size(); ++i) {
        if (i > 0) joined += '|';
        joined += ref_texts[i];
    }
    return sha256_hex(canonical_json_text(payload) + "|" + joined);
}

std::optional<AiProposal> save_model_proposal(Connection& connection, const ModelProposal& m, Clock& clock) {
    const std::int64_t now = std::max<std::int64_t>(clock.now(), 0);
    const std::string signature = proposal_input_signature(m.payload_json, m.source_refs_json);
    // Asked before looking for a pending row, so content the user has closed yields nothing even
    // if the key has one. The same key with a new payload or new evidence has another signature
    // and passes. Proposals with status "resolved" or "deleted" do not block.
    if (connection.query_int("SELECT EXISTS(SELECT 1 FROM ai_proposals WHERE dedupe_key=?1 AND status IN "
                             "('confirmed','rejected','superseded') AND input_signature=?2)",
                             m.dedupe_key, signature) == 1) {
        return std::nullopt;
    }
    if (auto pending = read_proposals(connection, "WHERE p.dedupe_key=?1 AND p.status='pending'", m.dedupe_key);
        !pending.empty()) {
        // The new content is not written over the pending row, so edits the user made there
        // survive another model run.
        return std::move(pending.front());
    }
    // Kind and work are each bound once and written to both the current and the suggested column,
    // so they start out equal; a later reclassification changes only the current one.
    connection.execute(
        "INSERT INTO ai_proposals(analysis_run_id,kind,suggested_kind,operation,target_id,work_id,suggested_work_id,"
        "workspace_id,dedupe_key,title,payload_json,reason,source_refs_json,confidence,status,created_at,updated_at) "
        "VALUES(?1,?2,?2,?3,?4,?5,?5,?6,?7,?8,?9,?10,?11,?12,'pending',?13,?13)",
        m.run_id, m.kind, m.operation, m.target_id, m.work_id, m.workspace_id, m.dedupe_key, m.title, m.payload_json,
        m.reason, m.source_refs_json, m.confidence, now);
    // Read right after the insert, as a further insert on this connection would replace it.
    const std::int64_t id = connection.last_insert_rowid();
    connection.execute("UPDATE ai_proposals SET input_signature=?1 WHERE id=?2", signature, id);
    return get_ai_proposal(connection, id);
}

// Returns deleted rows too; callers that must not act on them check the status.
std::optional<AiProposal> get_ai_proposal(Connection& connection, std::int64_t id) {
    auto rows = read_proposals(connection, "WHERE p.id=?1", id);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::vector<AiProposal> query_ai_proposals(Connection& connection, const std::optional<std::string>& status,
                                           std::uint64_t limit) {
    // A null status switches the filter off. Asking for "deleted" gives an empty list, as both
    // conditions apply.
    return read_proposals(connection,
                          "WHERE p.status<>'deleted' AND (?1 IS NULL OR p.status=?1) "
                          "ORDER BY p.updated_at DESC,p.id DESC LIMIT ?2",
                          status, clamp_limit(limit, proposal_list_max));
}

std::vector<AiProposal> query_recent_ai_proposals(Connection& connection, std::int64_t cutoff,
                                                  const std::optional<std::string>& status, std::uint64_t limit) {
    // Sorted by creation rather than by last change, so an edit does not move a proposal within
    // this list.
    return read_proposals(connection,
                          "WHERE p.created_at>=?1 AND p.status<>'deleted' AND (?2 IS NULL OR p.status=?2) "
                          "ORDER BY p.created_at DESC,p.id DESC LIMIT ?3",
                          cutoff, status, clamp_limit(limit, recent_proposal_list_max));
}

std::vector<AiProposal> query_latest_analysis_proposals(Connection& connection, std::uint64_t limit) {
    // The subquery repeats the open conditions so that a run with nothing left open is passed
    // over: if run 8 is fully decided and run 7 has one open proposal, run 7 is listed. A run
    // without finish time is ranked by its start. `confidence IS NULL` sorts first as 0 or 1,
    // which puts proposals without a confidence last.
    return read_proposals(
        connection,
        "WHERE p.status='pending' AND p.deferred_at IS NULL AND p.analysis_run_id=(SELECT r.id FROM analysis_runs r "
        "WHERE r.status='completed' AND EXISTS(SELECT 1 FROM ai_proposals q WHERE q.analysis_run_id=r.id AND "
        "q.status='pending' AND q.deferred_at IS NULL) ORDER BY COALESCE(r.finished_at,r.started_at) DESC,r.id DESC "
        "LIMIT 1) ORDER BY p.confidence IS NULL,p.confidence DESC,p.updated_at DESC,p.id DESC LIMIT ?1",
        clamp_limit(limit, latest_proposal_list_max));
}

}  // namespace qalo
