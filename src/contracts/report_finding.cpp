/*
 * Converts one report finding between JSON and `Finding`. Reading is strict about the set of
 * members and the types but does not judge what the texts say, and evidence references pass
 * through unchanged in both directions.
 */
#include "contracts/report_finding.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace qalo {
namespace {

// The order fixes the indexes `m[0]` to `m[8]` in `read_finding` and the positions in the array
// form, so a new or moved name must be matched there.
constexpr std::array<std::string_view, 9> finding_fields = {"category",    "project_id", "headline",
                                                            "change",      "impact",     "next_action",
                                                            "certainty",   "horizon",    "evidence_refs"};

}  // namespace

Finding read_finding(const Json& value, const JsonDocument* document) {
    const auto m = RecordReader{document, RecordMode::strict}.fields(value, finding_fields);
    Finding f;
    f.category = json_text(m[0], "category");
    f.project_id = json_opt_int64(m[1], "project_id");
    f.headline = json_text(m[2], "headline");
    f.change = json_text(m[3], "change");
    f.impact = json_text(m[4], "impact");
    f.next_action = json_text(m[5], "next_action");
    f.certainty = json_text(m[6], "certainty");
    f.horizon = json_text(m[7], "horizon");
    const Json& refs = json_array(m[8], "evidence_refs");
    // The references are copied out of the parsed value, so the finding does not depend on its
    // lifetime.
    f.evidence_refs.assign(refs.begin(), refs.end());
    return f;
}

// An absent project is written as an explicit null, not left out, so the output has the same nine
// members either way.
Json to_json(const Finding& f) {
    return Json{{"category", f.category},
                {"certainty", f.certainty},
                {"change", f.change},
                {"evidence_refs", f.evidence_refs},
                {"headline", f.headline},
                {"horizon", f.horizon},
                {"impact", f.impact},
                {"next_action", f.next_action},
                {"project_id", f.project_id ? Json(*f.project_id) : Json(nullptr)}};
}

}  // namespace qalo
