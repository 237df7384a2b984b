/*
 * Writes one confirmed insight into kol_drafts and kol_insights, plus a kol_projects link when the
 * proposal names a work. Refusals come before the first write: cite_user_records fills a
 * CitedSources, and apply_insight_proposal merges that with what an existing insight already
 * holds. Citations are what the insight shows, while the evidence pack is kept on the draft row
 * the insight points to. No transaction is begun or committed here, so keeping the writes together
 * is up to the caller.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "confirmation/apply_proposal.hpp"
#include "contracts/proposal_payload.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/json_rows.hpp"
#include "kol/insights.hpp"
#include "knowledge/deleted_sources.hpp"
#include "knowledge/evidence_pack.hpp"
#include "knowledge/source_location.hpp"
#include "secretary/json_values.hpp"
#include "secretary/proposals.hpp"
#include "util/coded_error.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"
#include "works/works.hpp"

// A confirmed kol_insight proposal: the expert and the insight re-checked against the
// revisions the analysis saw, the cited user records turned into citations and
// evidence, one confirmed "organize" draft keeping that evidence, then the insight.
namespace qalo {
namespace {

// Gives the first row as a JSON object, or nothing when the query matches no row.
std::optional<Json> first_row(Connection& c, std::string_view sql, const std::vector<SqlParam>& params) {
    auto rows = query_json_rows(c, sql, params);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// The same records in two forms. On an update, citations already holds the stored ones before
// cite_user_records adds to it, while sources starts empty.
struct CitedSources {
    std::vector<Evidence> sources;
    Json citations = Json::array();
};

// The user records behind the proposal: notes of this expert and inbox items.
void cite_user_records(Connection& c, const AiProposal& proposal, std::int64_t expert, CitedSources& cited) {
    const Json refs = parse_json_or_null(proposal.source_refs_json);
    if (!refs.is_array()) throw Refusal("confirmation.insight_sources_invalid", "原话来源记录无效");
    for (const Json& ref : refs) {
        const auto type = text_member(ref, "source_type");
        const auto id = int64_member(ref, "entity_id");
        // References of other types, or without a type or id, are skipped rather than refused; the
        // check after the loop catches the case where none were usable.
        if (!type || !id || (*type != "kol_note" && *type != "inbox")) continue;
        const bool note = *type == "kol_note";
        // The deletion key joins type and id, so note 12 is looked up as "kol_note:12". This is
        // asked apart from the row lookup below, which catches a record whose row is gone.
        if (is_knowledge_source_deleted(c, fmt::format("{}:{}", *type, *id))) throw Refusal("confirmation.insight_source_deleted", "引用的原话已删除，请重新整理");
        const auto row = first_row(c, note ? "SELECT * FROM kol_notes WHERE id=?1" : "SELECT * FROM inbox_items WHERE id=?1", {*id});
        if (!row) throw Refusal("confirmation.insight_source_deleted", "引用的原话已删除，请重新整理");
        // A note without an expert_id also fails here, since an empty optional never equals a
        // number.
        if (note && int64_member(*row, "expert_id") != expert) throw Refusal("confirmation.insight_source_other_expert", "引用的交流记录属于其他专家，请先核对");
        Evidence source = make_knowledge_source(*type, *row, "user_record", "");
        Json citation = Json::object();
        citation["basis"] = "fact";
        citation["location"] = locate_knowledge_source(c, *type, *id);
        citation["quote"] = std::string(take_chars(text_member(*row, "content").value_or(""), 1'200));
        citation["source_id"] = source.id;
        bool repeated = false;
        // The whole citation is compared, not just its source_id, so the same record is cited
        // again if its quote or location differs from the stored citation.
        for (const Json& existing : cited.citations) repeated = repeated || json_equal_strict(existing, citation);
        if (!repeated) cited.citations.push_back(std::move(citation));
        cited.sources.push_back(std::move(source));
    }
    // Tests sources and not citations: on an update, citations may already hold old entries, which
    // would hide that this proposal brought no usable record.
    if (cited.sources.empty()) throw Refusal("confirmation.insight_source_required", "专家洞察需要保留有效原话来源");
}

// Text in the payload wins, then the stored insight's, then an empty string. A create has no
// current row and goes straight from the first to the last.
std::string field_value(const Json& payload, const std::optional<Json>& current, std::string_view key) {
    if (auto text = text_member(payload, key)) return *text;
    if (current) return text_member(*current, key).value_or("");
    return "";
}

}  // namespace

// Returns the id of the insight, new or updated, and not that of the draft. The draft is inserted
// first because the insight row refers to it.
std::int64_t apply_insight_proposal(Connection& c, const AiProposal& proposal, const Json& p, std::int64_t now) {
    if (auto fault = validate_insight_fields(p)) throw Refusal("confirmation.insight_fields_invalid", *fault, {{"detail", *fault}});
    const auto expert = payload_int(p, "expert_id");
    // One query covers existence, archiving and revision. An id or revision missing from the
    // payload is bound as NULL and matches nothing, so expert can be dereferenced once this check
    // has passed.
    if (c.query_int("SELECT EXISTS(SELECT 1 FROM kol_experts WHERE id=?1 AND archived=0 AND revision=?2)", expert,
                    payload_int(p, "expert_revision"))
            .value_or(0) == 0) {
        throw Refusal("confirmation.insight_expert_changed", "专家资料已变更或已删除，请刷新后重新选择专家");
    }
    check_item_work_target(c, "task", proposal.work_id);
    const bool update = proposal.operation == "update";
    std::optional<Json> current;
    CitedSources cited;
    if (update) {
        if (proposal.target_id) {
            // The expert is part of the condition, so an insight of another expert counts as
            // unavailable, just like a dismissed one.
            current = first_row(c, "SELECT * FROM kol_insights WHERE id=?1 AND expert_id=?2 AND status!='dismissed'",
                                {*proposal.target_id, *expert});
        }
        if (!current) throw Refusal("confirmation.insight_unavailable", "洞察已删除、搁置或属于其他专家，请刷新");
        const auto given = text_member(p, "insight_revision");
        if (!given || *given != insight_revision_token(*current)) throw Refusal("confirmation.insight_changed", "洞察已被修改，请刷新后重新审阅，未覆盖现有内容");
        // Stored citations go in first, so the new ones are appended after them and compared
        // against them.
        const Json stored = parse_json_or_null(text_member(*current, "citations_json").value_or(""));
        if (stored.is_array()) cited.citations = stored;
    }
    cite_user_records(c, proposal, *expert, cited);
    EvidencePack pack;
    if (proposal.work_id) pack.scope_ids.push_back(*proposal.work_id);
    pack.as_of = now;
    pack.sources = cited.sources;
    if (current) {
        if (const auto draft = int64_member(*current, "draft_id")) {
            const auto text = c.query_text("SELECT evidence_json FROM kol_drafts WHERE id=?1", *draft);
            if (!text) throw DbError::not_found("kol_draft");
            EvidencePack previous;
            try {
                previous = read_evidence_pack(*text);
            } catch (const JsonReadError&) {
                throw Refusal("confirmation.insight_evidence_unreadable", "原洞察的依据无法读取，未修改现有内容");
            }
            // Earlier evidence is kept unless this run cites the same id, in which case the fresh
            // copy wins. Old a, b with new b, c gives b, c, a.
            for (Evidence& source : previous.sources) {
                const bool again = std::any_of(cited.sources.begin(), cited.sources.end(),
                                               [&](const Evidence& s) { return s.id == source.id; });
                if (!again) pack.sources.push_back(std::move(source));
            }
            pack.notes = std::move(previous.notes);
            pack.omitted = previous.omitted;
        }
    }
    // Counted after the merge, so the figures cover both new and carried-over sources; the earlier
    // pack's own counts are not reused.
    for (const Evidence& source : pack.sources) ++pack.counts[source.kind];
    const std::string observation = field_value(p, current, "observation");
    // Checks the merged text, so an update may leave the observation out as long as the stored one
    // is not blank.
    if (trim_white_space(observation).empty()) throw Refusal("confirmation.insight_observation_required", "请保留洞察的观察内容");
    std::string categories;
    if (const Json* given = member_ptr(p, "categories")) {
        categories = given->dump();
    } else if (current && text_member(*current, "categories_json")) {
        categories = parse_json_or_null(*text_member(*current, "categories_json")).dump();
    } else {
        throw Refusal("confirmation.insight_category_required", "请选择洞察类别");
    }
    Json draft_payload = Json::object();
    draft_payload["summary"] = "根据用户原话更新专家洞察";
    draft_payload["insights"] = Json::array();
    draft_payload["actions"] = Json::array();
    draft_payload["citations"] = cited.citations;
    // The draft is inserted already confirmed, so ?4 serves as both its creation and its decision
    // time.
    c.execute(
        "INSERT INTO kol_drafts(expert_id,purpose,status,payload_json,evidence_json,created_at,decided_at) "
        "VALUES(?1,'organize','confirmed',?2,?3,?4,?4)",
        *expert, draft_payload.dump(), evidence_pack_text(pack), now);
    // Must be read before the next insert on this connection, which would replace the value.
    const std::int64_t draft = c.last_insert_rowid();
    const std::string implication = field_value(p, current, "implication");
    const std::string uncertainty = field_value(p, current, "uncertainty");
    const std::string next_question = field_value(p, current, "next_question");
    const std::string citations = cited.citations.dump();
    std::int64_t insight = 0;
    if (update) {
        insight = *int64_member(*current, "id");
        // updated_at rises on every update, even twice in one second or after the clock steps
        // back: a stored 1000 becomes 1001 when now is 1000, and 1005 when now is 1005.
        c.execute("UPDATE kol_insights SET draft_id=?1,title=?2,categories_json=?3,observation=?4,implication=?5,"
                  "uncertainty=?6,next_question=?7,citations_json=?8,updated_at=MAX(updated_at+1,?9) WHERE id=?10",
                  draft, proposal.title, categories, observation, implication, uncertainty, next_question, citations,
                  now, insight);
    } else {
        c.execute(
            "INSERT INTO kol_insights(draft_id,expert_id,title,categories_json,observation,implication,uncertainty,"
            "next_question,citations_json,created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?10)",
            draft, *expert, proposal.title, categories, observation, implication, uncertainty, next_question,
            citations, now);
        insight = c.last_insert_rowid();
    }
    if (proposal.work_id) {
        c.execute("INSERT OR IGNORE INTO kol_projects(expert_id,work_id) VALUES(?1,?2)", *expert, *proposal.work_id);
    }
    return insight;
}

}  // namespace qalo
