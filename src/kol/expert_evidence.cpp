/*
 * Gathers what is known about one expert, or about all of them, into an evidence pack. User
 * verdicts go in first, followed by expert, note, follow-up and insight rows, then material
 * segments and related works. Rows left out by a cap are added to the omitted count. The finished
 * pack is trimmed, and only then are its locations filled in.
 */
#include "kol/expert_evidence.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "knowledge/deleted_sources.hpp"
#include "knowledge/source_location.hpp"
#include "kol/drafts.hpp"
#include "kol/experts.hpp"
#include "kol/insights.hpp"
#include "kol/row_values.hpp"
#include "kol/notes.hpp"
#include "materials/segments.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "works/works.hpp"
#include "util/coded_error.hpp"

namespace qalo {
namespace {

// Applies to each group separately: of 200 notes, 160 become sources and 40 are added to omitted.
constexpr std::size_t group_cap = 160;

// The first rows of a group become sources; the rest count as omitted.
void add_group(EvidencePack& pack, const std::vector<Json>& rows, std::string_view kind, std::string_view trust) {
    const std::size_t taken = std::min(rows.size(), group_cap);
    for (std::size_t i = 0; i < taken; ++i) pack.sources.push_back(make_knowledge_source(kind, rows[i], trust, ""));
    pack.omitted += rows.size() - taken;
}

// A status alone is not enough; the user must also have written a note that is more than white
// space.
bool is_verdict(const Json& insight) {
    const std::string status = row_text(insight, "status");
    return (status == "reviewed" || status == "revised" || status == "dismissed") &&
           !trim_white_space(row_text(insight, "review_note")).empty();
}

}  // namespace

EvidencePack build_expert_evidence_pack(Connection& connection, std::optional<std::int64_t> expert_id,
                                        bool interaction_required, const RetrievalQuery& query) {
    const std::vector<Json> notes = query_kol_notes(connection, expert_id);
    std::vector<Json> experts = query_kol_experts(connection);
    // After this filter an unknown expert id leaves the list empty and ends in the same not-found
    // error as having no experts at all.
    if (expert_id) std::erase_if(experts, [&](const Json& row) { return row_int(row, "id") != expert_id; });
    if (experts.empty()) throw DbError::not_found("请先建立专家档案");
    const std::vector<Json> followups = query_kol_followups(connection, expert_id, unix_now());
    std::vector<Json> insights = query_kol_insights(connection, expert_id);
    // Insights whose citations are no longer available are dropped here, before the verdicts and
    // the insight group are built from the list.
    std::erase_if(insights, [&](const Json& row) { return !citations_available(connection, row); });

    EvidencePack pack;
    pack.as_of = unix_now();
    // These insights appear again in the group below, with a different trust. Here they carry the
    // user's judgement, with the note cut to 1200 characters, and the group cap does not apply.
    for (const Json& insight : insights) {
        if (!is_verdict(insight)) continue;
        const Json verdict{{"expert_id", insight["expert_id"]},
                           {"id", insight["id"]},
                           {"review_note", std::string(take_chars(row_text(insight, "review_note"), 1200))},
                           {"status", insight["status"]},
                           {"title", insight["title"]},
                           {"updated_at", insight["updated_at"]}};
        pack.sources.push_back(make_knowledge_source("kol_insight", verdict, "user_decision", ""));
    }

    // The works the expert's notes and links touch.
    std::set<std::string> scopes;
    for (const Json& note : notes) {
        // Notes without a work add nothing; the set merges a work reached by both a note and a
        // link into one "work:7".
        if (const auto work = row_int(note, "work_id")) scopes.insert(fmt::format("work:{}", *work));
    }
    for (const Json& expert : experts) {
        const auto id = row_int(expert, "id");
        if (!id) continue;
        Statement links = connection.query("SELECT work_id FROM kol_projects WHERE expert_id=?1", *id);
        while (links.step()) {
            if (!links.is_null(0)) scopes.insert(fmt::format("work:{}", links.get_int(0)));
        }
    }

    // Counts the full lists, before the cap, so they can exceed the number of sources in the pack.
    pack.counts["kol_note"] = notes.size();
    pack.counts["expert"] = experts.size();
    add_group(pack, experts, "expert", "record");
    add_group(pack, notes, "kol_note", "user_record");
    add_group(pack, followups, "kol_followup", "record");
    add_group(pack, insights, "kol_insight", "reviewed_hypothesis");

    // A question chooses among all of the expert's segments, so an old material's passage is in reach.
    std::vector<Evidence> segments = select_material_segment_sources(connection, expert_id, {}, query);
    // With 500 usable segments and 60 selected, 440 are omitted. The comparison guards the
    // unsigned subtraction against wrapping around.
    const auto usable = static_cast<std::uint64_t>(count_usable_material_segments(connection, expert_id, {}));
    if (usable > segments.size()) pack.omitted += usable - segments.size();
    pack.counts["kol_material"] = usable;
    for (Evidence& segment : segments) pack.sources.push_back(std::move(segment));

    // Expert profiles, follow-ups and insights do not satisfy this; at least one note or material
    // segment must be present.
    if (interaction_required &&
        std::none_of(pack.sources.begin(), pack.sources.end(),
                     [](const Evidence& s) { return s.kind == "kol_note" || s.kind == "kol_material"; })) {
        throw Refusal("kol.evidence_required", "请先记录交流或上传可读取的专家资料，AI 将根据已有证据整理");
    }

    for (const Work& work : query_works(connection, std::nullopt)) {
        // With an expert, only works in scopes are added; without one, every work the query
        // returns goes in.
        if (expert_id && scopes.count(fmt::format("work:{}", work.id)) == 0) continue;
        const Json row{{"id", work.id}, {"status", work.status}, {"title", work.title}};
        pack.sources.push_back(make_knowledge_source("work", row, "record", ""));
    }

    // Trimming comes first, so that locations are looked up for the pack as it will be returned.
    trim_evidence_pack(pack, query, 400, 75000);
    refresh_evidence_locations(connection, pack);
    pack.notes.push_back("专家观点是交流记录，不代表已证实的医学结论。请按原始交流来源去重。");
    return pack;
}

EvidencePack get_kol_analysis_context(Connection& connection, std::optional<std::int64_t> expert_id) {
    // An analysis has to rest on recorded exchanges or materials, so it is refused when there are
    // none; no question is passed to steer the selection.
    return build_expert_evidence_pack(connection, expert_id, true);
}

}  // namespace qalo
